# The outside libraries of the operations layer, and the updater program.
find_package(CURL REQUIRED)
target_link_libraries(${QM_LIB} PUBLIC CURL::libcurl OpenSSL::Crypto)

# QuillmoteUpdater: a program of its own, beside the main program's
# executable in the build folder. On Windows a GUI-subsystem program (no
# console window).
add_executable(QuillmoteUpdater ${CMAKE_SOURCE_DIR}/deploy/quillmote_updater_main.cpp)
target_link_libraries(QuillmoteUpdater PRIVATE ${QM_LIB})
set_target_properties(QuillmoteUpdater PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(WIN32)
  set_target_properties(QuillmoteUpdater PROPERTIES WIN32_EXECUTABLE ON)
  if(MSVC)
    target_link_options(QuillmoteUpdater PRIVATE /ENTRY:mainCRTStartup)
  endif()
endif()

# The operations tests run the real updater program.
function(qm_ops_tests_need_updater)
  if(TARGET edge_ops_tests)
    add_dependencies(edge_ops_tests QuillmoteUpdater)
    target_compile_definitions(edge_ops_tests PRIVATE
                               QM_UPDATER_EXE="$<TARGET_FILE:QuillmoteUpdater>")
  endif()
endfunction()
cmake_language(DEFER CALL qm_ops_tests_need_updater)
