// The reader over every file of the fuzz corpus (fuzz/corpus/tflite_reader):
// each loads and runs, or fails with ModelError. This keeps checking what the
// fuzzer found without clang.
//
// With QM_TFLITE_WRITE_SEEDS=<dir> in the environment, the seed test writes
// the hand-made operator models there as fuzzer seeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/vision/tflite/tflite_test_cases.h"
#include "vision/tflite/interpreter.h"

namespace vision::tflite {
namespace {

namespace fs = std::filesystem;

TEST(TfliteFuzzCorpus, EveryFileLoadsOrFailsCleanly) {
  const fs::path dir = fs::path(QM_SOURCE_DIR) / "fuzz" / "corpus" / "tflite_reader";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus folder " << dir;
  size_t files = 0, loaded = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    ++files;
    try {
      auto m = Interpreter::from_buffer(std::move(bytes), 1, entry.path().filename().string());
      m->invoke();
      ++loaded;
    } catch (const ModelError& e) {
      EXPECT_NE(std::string(e.what()), "") << entry.path();
    }
  }
  EXPECT_GT(files, 0u) << "empty corpus folder " << dir;
  std::cout << "  " << files << " corpus files, " << loaded << " of them load\n";
}

TEST(TfliteFuzzCorpus, WritesSeedsWhenAsked) {
  const char* out = std::getenv("QM_TFLITE_WRITE_SEEDS");
  if (!out) GTEST_SKIP() << "set QM_TFLITE_WRITE_SEEDS=<dir> to write fuzzer seeds";
  fs::create_directories(out);
  for (const auto& c : testing::op_cases()) {
    std::vector<uint8_t> b = c.model.build();
    std::ofstream(fs::path(out) / ("seed_" + c.name), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
}

}  // namespace
}  // namespace vision::tflite
