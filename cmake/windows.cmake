# The Windows configuration of the build: the outside libraries on Windows,
# the system libraries each folder links, the resource scripts of the three
# programs, and GoogleTest for the tests that run there.
#
# On a Windows build machine every outside library is found as a package.
# Cross-compiling here, most have no Windows build (Debian ships none of
# OpenCV, libjpeg, OpenSSL, libsodium, libzip, libcurl, spdlog or XNNPACK for mingw):
# with QM_WIN32_HOST_HEADERS each such library is stood in for by the build
# machine's own headers of it, so that every source compiles to an object,
# and what would link its binaries is left out of the default build.

option(QM_WIN32_HOST_HEADERS
       "Compile against the build machine's headers of the libraries that have no Windows build"
       ${CMAKE_CROSSCOMPILING})
set(QM_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest's sources, built for Windows when no GoogleTest package is found")

# Windows 10 and later; the W functions are called by name, so UNICODE is not
# needed, and <windows.h> neither brings the old winsock nor min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# The coroutine sources have more sections than the object format's default
# 32,767.
add_compile_options(-Wa,-mbig-obj)
enable_language(RC)

# Libraries that stand in by their headers alone; a program that needs one
# of them links only on a machine that has the library.
set(QM_WIN32_HEADERS_ONLY "")
set(qm_host_include "${CMAKE_BINARY_DIR}/host-include")

# qm_host_headers(<target> <library> <entry=path>...): an interface target
# carrying a folder that holds links to the build machine's headers of one
# library only, so that no header of the build machine's C library is ever
# found in their place.
function(qm_host_headers target library)
  set(dir "${qm_host_include}/${library}")
  file(MAKE_DIRECTORY "${dir}")
  foreach(entry ${ARGN})
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
    if(NOT EXISTS "${CMAKE_MATCH_2}")
      message(FATAL_ERROR "${library}: ${CMAKE_MATCH_2} is missing (run scripts/setup)")
    endif()
    file(CREATE_LINK "${CMAKE_MATCH_2}" "${dir}/${CMAKE_MATCH_1}" SYMBOLIC)
  endforeach()
  if(NOT TARGET ${target})
    add_library(${target} INTERFACE IMPORTED GLOBAL)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${dir}")
endfunction()

# qm_win32_missing(<library> <binaries-needed>): the library was not found;
# its host headers are to stand in, or the configuration stops. A library
# used by its headers alone (nlohmann_json, Boost) stands in completely.
macro(qm_win32_missing library binaries)
  if(NOT QM_WIN32_HOST_HEADERS)
    message(FATAL_ERROR "${library} for Windows was not found; see the README's Windows section")
  endif()
  if(${binaries})
    list(APPEND QM_WIN32_HEADERS_ONLY ${library})
  endif()
endmacro()

set(qm_arch /usr/include/x86_64-linux-gnu)

find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs videoio calib3d)
if(NOT OpenCV_FOUND)
  qm_win32_missing(OpenCV TRUE)
  qm_host_headers(qm_opencv opencv opencv2=/usr/include/opencv4/opencv2)
  set(OpenCV_LIBS qm_opencv)
endif()

# The content camera stream's encoder calls libjpeg itself.
find_package(JPEG QUIET)
if(NOT JPEG_FOUND)
  qm_win32_missing(JPEG TRUE)
  qm_host_headers(JPEG::JPEG libjpeg jpeglib.h=/usr/include/jpeglib.h
                  jerror.h=/usr/include/jerror.h jmorecfg.h=/usr/include/jmorecfg.h
                  jconfig.h=${qm_arch}/jconfig.h)
endif()

find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  qm_win32_missing(nlohmann_json FALSE)
  qm_host_headers(nlohmann_json::nlohmann_json nlohmann nlohmann=/usr/include/nlohmann)
endif()

# The program's logging library is compiled, as on Linux, against an
# outside format library.
find_package(spdlog QUIET)
if(NOT spdlog_FOUND)
  qm_win32_missing(spdlog TRUE)
  qm_host_headers(spdlog::spdlog spdlog spdlog=/usr/include/spdlog fmt=/usr/include/fmt)
  set_property(TARGET spdlog::spdlog PROPERTY INTERFACE_COMPILE_DEFINITIONS SPDLOG_COMPILED_LIB
                                              SPDLOG_FMT_EXTERNAL)
endif()

find_package(OpenSSL QUIET)
if(NOT OpenSSL_FOUND)
  qm_win32_missing(OpenSSL TRUE)
  # The configuration headers lie in the multiarch folder, beside the rest.
  qm_host_headers(OpenSSL::Crypto openssl openssl=/usr/include/openssl)
  qm_host_headers(OpenSSL::Crypto openssl-arch openssl=${qm_arch}/openssl)
endif()

# Boost is used header-only (Beast, Asio, URL); Asio needs Winsock.
find_package(Boost 1.81 QUIET)
if(NOT Boost_FOUND)
  qm_win32_missing(Boost FALSE)
  qm_host_headers(Boost::boost boost boost=/usr/include/boost)
endif()
set_property(TARGET Boost::boost APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)

find_package(CURL QUIET)
if(NOT CURL_FOUND)
  qm_win32_missing(CURL TRUE)
  qm_host_headers(CURL::libcurl curl curl=${qm_arch}/curl)
endif()

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(SODIUM QUIET IMPORTED_TARGET libsodium)
  pkg_check_modules(LIBZIP QUIET IMPORTED_TARGET libzip)
endif()
if(NOT SODIUM_FOUND)
  qm_win32_missing(libsodium TRUE)
  qm_host_headers(PkgConfig::SODIUM sodium sodium=/usr/include/sodium sodium.h=/usr/include/sodium.h)
endif()
if(NOT LIBZIP_FOUND)
  qm_win32_missing(libzip TRUE)
  qm_host_headers(PkgConfig::LIBZIP libzip zip.h=/usr/include/zip.h zipconf.h=/usr/include/zipconf.h)
endif()

find_library(XNNPACK_LIB NAMES XNNPACK)
find_library(PTHREADPOOL_LIB NAMES pthreadpool)
if(NOT XNNPACK_LIB OR NOT PTHREADPOOL_LIB)
  qm_win32_missing(XNNPACK TRUE)
  qm_host_headers(qm_xnnpack xnnpack xnnpack.h=/usr/include/xnnpack.h
                  pthreadpool.h=/usr/include/pthreadpool.h)
  set(XNNPACK_LIB qm_xnnpack)
  set(PTHREADPOOL_LIB "")
endif()

find_package(GTest QUIET)
if(NOT GTest_FOUND)
  if(NOT EXISTS "${QM_GTEST_SOURCE_DIR}/src/gtest-all.cc")
    message(FATAL_ERROR "GoogleTest for Windows was not found, nor its sources in "
                        "${QM_GTEST_SOURCE_DIR} (Debian: the googletest package)")
  endif()
  # Built as the GoogleTest package builds itself: one source with every part.
  add_library(qm_gtest STATIC "${QM_GTEST_SOURCE_DIR}/src/gtest-all.cc")
  target_include_directories(qm_gtest SYSTEM PUBLIC "${QM_GTEST_SOURCE_DIR}/include"
                             PRIVATE "${QM_GTEST_SOURCE_DIR}")
  target_link_libraries(qm_gtest PUBLIC Threads::Threads)
  # GoogleTest's own sources are not held to this project's warnings.
  target_compile_options(qm_gtest PRIVATE -w)
  add_library(qm_gtest_main STATIC "${QM_GTEST_SOURCE_DIR}/src/gtest_main.cc")
  target_link_libraries(qm_gtest_main PUBLIC qm_gtest)
  target_compile_options(qm_gtest_main PRIVATE -w)
  add_library(GTest::gtest ALIAS qm_gtest)
  add_library(GTest::gtest_main ALIAS qm_gtest_main)
endif()

if(QM_WIN32_HEADERS_ONLY)
  message(STATUS "Windows: header stand-ins for ${QM_WIN32_HEADERS_ONLY}; the programs that "
                 "need their binaries compile but are not linked")
endif()

# The system libraries each folder's Windows sources call into.
set(QM_SYSTEM_LIBS_edge/core shell32)
set(QM_SYSTEM_LIBS_edge/camera ole32 oleaut32 cfgmgr32)
set(QM_SYSTEM_LIBS_edge/output ws2_32)
set(QM_SYSTEM_LIBS_edge/browser user32)
set(QM_SYSTEM_LIBS_edge/ops ws2_32)
set(QM_SYSTEM_LIBS_edge/server ws2_32 user32)
set(QM_SYSTEM_LIBS_edge/api shell32)
set(QM_SYSTEM_LIBS_cdp shell32)
set(QM_SYSTEM_LIBS_web ws2_32)
set(QM_SYSTEM_LIBS_shell user32 gdi32 dwmapi shell32 ole32 uuid d3d11)

# The compiler's own run-time libraries go into every program, so that none
# needs their DLLs beside it; a program that must run on nothing but the
# system (the updater, the Windows tests and their stand-in) takes every
# library it links in whole.
add_link_options(-static-libgcc -static-libstdc++)
function(qm_windows_self_contained target)
  target_link_options(${target} PRIVATE -static)
endfunction()

# The paths the Windows tests are given: under Wine the build folder is seen
# through its drive Z:.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(QM_RUN_PATH_PREFIX "Z:")
else()
  set(QM_RUN_PATH_PREFIX "")
endif()

# The version record's numbers, for the programs' version resources.
file(READ "${CMAKE_SOURCE_DIR}/edge/config/version.json" qm_version_json)
string(JSON QM_VERSION GET "${qm_version_json}" version)
string(REGEX MATCHALL "[0-9]+" qm_version_parts "${QM_VERSION}")
list(APPEND qm_version_parts 0 0 0)
list(SUBLIST qm_version_parts 0 3 qm_version_parts)
string(REPLACE ";" "," QM_VERSION_COMMAS "${qm_version_parts}")

# The program icon, drawn by a script of our own.
set(QM_PROGRAM_ICON "${CMAKE_BINARY_DIR}/quillmote.ico")
add_custom_command(OUTPUT "${QM_PROGRAM_ICON}"
                   COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/deploy/windows/make_icon.py"
                           "${QM_PROGRAM_ICON}"
                   DEPENDS "${CMAKE_SOURCE_DIR}/deploy/windows/make_icon.py"
                   COMMENT "Drawing the program icon" VERBATIM)
add_custom_target(qm_program_icon DEPENDS "${QM_PROGRAM_ICON}")

# qm_windows_resources(<target> <description> [<manifest>]): the program's
# resource script (icon 101, the version record, the manifest) compiled into it.
function(qm_windows_resources target description)
  set(QM_RC_NAME "${target}")
  set(QM_RC_DESCRIPTION "${description}")
  set(QM_RC_ICON "${QM_PROGRAM_ICON}")
  if(ARGC GREATER 2)
    set(QM_RC_MANIFEST "1 24 \"${ARGV2}\"")
  else()
    set(QM_RC_MANIFEST "")
  endif()
  set(rc "${CMAKE_BINARY_DIR}/resources/${target}.rc")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/program.rc.in" "${rc}" @ONLY)
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${QM_PROGRAM_ICON};${ARGV2}")
  target_sources(${target} PRIVATE "${rc}")
  add_dependencies(${target} qm_program_icon)
endfunction()
