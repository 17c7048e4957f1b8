// libFuzzer target for the TFLite model reader: any byte string either loads
// (and then runs once) or fails with ModelError; nothing else may happen.
//
// The build links this target against the uninstrumented `vision` library,
// so the reader's sources are compiled into this file to get coverage and
// sanitizer checks for them (the library's copies are then not pulled in).
//
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQM_FUZZ=ON -DQM_WERROR=OFF
//   cmake --build build-fuzz --target tflite_reader_fuzz
//   build-fuzz/fuzz/tflite_reader_fuzz -rss_limit_mb=4096 -max_len=4096 \
//       /tmp/tflite_corpus fuzz/corpus/tflite_reader
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vision/tflite/fold.cpp"
#include "vision/tflite/graph.cpp"
#include "vision/tflite/interpreter.cpp"
#include "vision/tflite/model.cpp"
#include "vision/tflite/ops.cpp"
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
