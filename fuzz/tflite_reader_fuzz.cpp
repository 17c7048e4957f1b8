// libFuzzer target for the TFLite model reader: any byte string either loads
// (and then runs once) or fails with ModelError; nothing else may happen.
//
// The build links this target against the uninstrumented `vision_tflite`
// library, so the reader's sources are compiled into this file to get
// coverage and sanitizer checks for them (the library's copies are then not
// pulled in; the kernels still come from the library). This is why names in
// the anonymous namespaces of those sources differ from file to file.
//
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQM_FUZZ=ON -DQM_WERROR=OFF
//   cmake --build build-fuzz --target tflite_reader_fuzz
//   build-fuzz/fuzz/tflite_reader_fuzz -rss_limit_mb=4096 -max_len=4096 \
//       /tmp/tflite_corpus fuzz/corpus/tflite_reader
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vision/tflite/builder.cpp"
#include "vision/tflite/float_buffer.cpp"
#include "vision/tflite/fold.cpp"
#include "vision/tflite/fusion.cpp"
#include "vision/tflite/graph.cpp"
#include "vision/tflite/interpreter.cpp"
#include "vision/tflite/memory_plan.cpp"
#include "vision/tflite/model.cpp"
#include "vision/tflite/ops.cpp"
#include "vision/tflite/ops_conv.cpp"
#include "vision/tflite/ops_elementwise.cpp"
#include "vision/tflite/ops_fold.cpp"
#include "vision/tflite/ops_layout.cpp"
#include "vision/tflite/ops_pool.cpp"
#include "vision/tflite/ops_reduce.cpp"
#include "vision/tflite/ops_resize.cpp"
#include "vision/tflite/options.cpp"
#include "vision/tflite/schema.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto m = vision::tflite::Interpreter::from_buffer(std::vector<uint8_t>(data, data + size), 1,
                                                      "fuzz");
    m->invoke();
  } catch (const vision::tflite::ModelError&) {
  }
  return 0;
}
