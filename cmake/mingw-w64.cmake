# Cross-compiling for 64-bit Windows with Debian's mingw-w64 tool chain:
#   cmake -S . -B build-win32 -G Ninja --toolchain cmake/mingw-w64.cmake
# The posix thread model is taken where it is installed: std::thread and
# std::mutex need it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(qm_mingw x86_64-w64-mingw32)
find_program(qm_mingw_cxx NAMES ${qm_mingw}-g++-posix ${qm_mingw}-g++ REQUIRED)
find_program(qm_mingw_cc NAMES ${qm_mingw}-gcc-posix ${qm_mingw}-gcc REQUIRED)
find_program(qm_mingw_windres NAMES ${qm_mingw}-windres REQUIRED)
set(CMAKE_CXX_COMPILER ${qm_mingw_cxx})
set(CMAKE_C_COMPILER ${qm_mingw_cc})
set(CMAKE_RC_COMPILER ${qm_mingw_windres})

# Libraries and packages come from the mingw tree only; the host's libraries
# are for Linux.
set(CMAKE_FIND_ROOT_PATH /usr/${qm_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Windows programs built here run under Wine when it is installed
# (Debian's wine64 puts its loader outside PATH).
find_program(qm_wine NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(qm_wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${qm_wine})
endif()
