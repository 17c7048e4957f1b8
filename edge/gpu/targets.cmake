# Outside libraries of the GPU backend: libcurl for the GPU stack and model
# downloads, libzip for the package archives. ONNX Runtime is optional: its
# wrapper (edge/gpu/ort/) is compiled in only when its headers and library are
# found, and it is loaded at run time from the activated GPU stack first.
target_link_libraries(${QM_LIB} PUBLIC CURL::libcurl PkgConfig::LIBZIP OpenSSL::Crypto
                      ${OpenCV_LIBS} ${CMAKE_DL_LIBS})

option(QM_ONNXRUNTIME "Build the ONNX Runtime wrapper of the GPU backend when it is found" ON)
if(QM_ONNXRUNTIME)
  find_path(QM_ORT_INCLUDE_DIR onnxruntime_cxx_api.h PATH_SUFFIXES onnxruntime
            onnxruntime/core/session)
  find_library(QM_ORT_LIBRARY NAMES onnxruntime)
  if(QM_ORT_INCLUDE_DIR AND QM_ORT_LIBRARY)
    message(STATUS "GPU backend: ONNX Runtime found (${QM_ORT_INCLUDE_DIR})")
    file(GLOB qm_ort_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ort/*.cpp)
    target_sources(${QM_LIB} PRIVATE ${qm_ort_sources})
    target_include_directories(${QM_LIB} PRIVATE ${QM_ORT_INCLUDE_DIR})
    target_compile_definitions(${QM_LIB} PUBLIC QM_HAVE_ONNXRUNTIME=1)
  else()
    message(STATUS "GPU backend: ONNX Runtime not found; the backend refuses to load")
  endif()
endif()
