# The browser shell program: build/shell/quillmote-shell.
find_package(Boost 1.81 REQUIRED)
target_link_libraries(${QM_LIB} PUBLIC Boost::boost nlohmann_json::nlohmann_json Threads::Threads)
add_executable(quillmote-shell ${CMAKE_CURRENT_LIST_DIR}/quillmote_shell_main.cpp)
target_link_libraries(quillmote-shell PRIVATE ${QM_LIB})
set_target_properties(quillmote-shell PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/shell)
