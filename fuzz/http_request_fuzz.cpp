// libFuzzer target for the server's request path and the remote-access
// gate: the first byte chooses raw HTTP bytes (parser, target decoding,
// cookies, router, static tree, middleware) or a JSON body for one of the
// gate's routes. The harness aborts on an answer that breaks an invariant.
//
// The sources of the request path are compiled into this file so that they
// carry the coverage and sanitizer instrumentation; the rest comes from the
// uninstrumented libraries.
//
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQM_FUZZ=ON -DQM_WERROR=OFF
//   cmake --build build-fuzz --target http_request_fuzz
//   build-fuzz/fuzz/http_request_fuzz -max_len=4096 -timeout=10 /tmp/http_corpus \
//       fuzz/corpus/http_request
#include <cstddef>
#include <cstdint>

#include "edge/server/auth.cpp"
#include "edge/server/json_route.cpp"
#include "tests/testing/http_fuzz_harness.h"
#include "web/app.cpp"
#include "web/http.cpp"
#include "web/request_builder.cpp"
#include "web/router.cpp"
#include "web/static_files.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static web::testing::HttpFuzzHarness* harness = new web::testing::HttpFuzzHarness();
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80) {
    harness->run_auth(bytes);
  } else {
    harness->run_http(bytes);
  }
  return 0;
}
