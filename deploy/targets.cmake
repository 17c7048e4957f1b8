# The program a person runs: build/Quillmote.
add_executable(Quillmote ${CMAKE_SOURCE_DIR}/deploy/quillmote_main.cpp)
target_link_libraries(Quillmote PRIVATE ${QM_LIB})
set_target_properties(Quillmote PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
