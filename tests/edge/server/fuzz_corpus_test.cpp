// The fuzz target's corpus (fuzz/corpus/http_request) replayed through the
// same harness in every test run, input by input as the libFuzzer target
// reads it: the first byte picks the raw request path or a gate route's JSON
// body. Run under AddressSanitizer and UndefinedBehaviorSanitizer it is the
// bounded fuzz run of the CI's sanitizer step.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/testing/http_fuzz_harness.h"

namespace edge {
namespace {

TEST(HttpFuzzCorpus, EveryCorpusInputKeepsEveryInvariant) {
  const std::filesystem::path corpus =
      std::filesystem::path(QM_SOURCE_DIR) / "fuzz" / "corpus" / "http_request";
  web::testing::HttpFuzzHarness harness;
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::string bytes = testing::read_file(entry.path());
    if (bytes.empty()) continue;
    std::string_view rest(bytes.data() + 1, bytes.size() - 1);
    if (static_cast<unsigned char>(bytes[0]) & 0x80) {
      harness.run_auth(rest);
    } else {
      harness.run_http(rest);
    }
    ++inputs;
  }
  EXPECT_GT(inputs, 0) << corpus;
}

}  // namespace
}  // namespace edge
