# The request-path fuzz target compiles the gate's sources itself and links
# the settings and the web framework beside the model reader the fuzz targets
# get (not this whole library: the pipeline below it needs a newer clang than
# the fuzzing one); the targets are made after the libraries, hence the
# deferred call.
if(QM_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_link_libraries http_request_fuzz
                 PRIVATE edge_core web)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_compile_definitions
                 http_request_fuzz PRIVATE QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # clang 14's function-type check cannot instrument coroutines ("Cannot
  # represent a difference across sections"); every other check stays on.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_compile_options
                 http_request_fuzz PRIVATE -fno-sanitize=function)
endif()
