// A bounded random driver over the request path and the gate's JSON bodies:
// mutations of well-formed requests, a fixed seed, so every run tries the
// same inputs. The harness aborts on a broken invariant; run this test under
// AddressSanitizer and UndefinedBehaviorSanitizer for memory errors too.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/testing/http_fuzz_harness.h"

namespace edge {
namespace {

// The seeds vary the method, the Host, the body framing and the path, because mutate changes a
// request in only one or two places. Statuses as far apart as 200 and 421 can come up often enough
// only if the starting requests already differ.
const std::vector<std::string> kSeeds = {
    "GET /api/status HTTP/1.1\r\nHost: localhost:8080\r\n\r\n",
    "GET /ui/sub/b.css?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: a=1; b=\"2\"\r\n\r\n",
    "GET /ui/ HTTP/1.0\r\nHost: localhost:8080\r\n\r\n",
    "GET /api/themes/neon/fonts/a%2Fb.woff2 HTTP/1.1\r\nHost: localhost:8080\r\n\r\n",
    "HEAD /ui/a.txt HTTP/1.1\r\nHost: [::1]:8080\r\nRange: bytes=0-\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: localhost:8080\r\nContent-Length: 5\r\n\r\nhello",
    "POST /echo HTTP/1.1\r\nHost: localhost:8080\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3\r\nabc\r\n0\r\n\r\n",
    "POST /api/auth/login HTTP/1.1\r\nHost: localhost:8080\r\nContent-Type: application/json\r\n"
    "Content-Length: 15\r\n\r\n{\"code\": \"AB\"}",
    "GET /ws HTTP/1.1\r\nHost: localhost:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Origin: http://evil\r\n\r\n",
    "GET /kiosk HTTP/1.1\r\nHost: 192.168.1.9:8080\r\nAccept: text/html\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\nHost: localhost:8080\r\n\r\n",
};

// These are fragments with a meaning in a request: line ends, escapes, path steps and whole header
// lines. The first Content-Length is 2 to the 64th, one more than an unsigned 64-bit integer
// holds, and "ffffffff" reads as the chunk size 4294967295.
const std::vector<std::string> kTokens = {"\r\n",
                                          "\r\n\r\n",
                                          "%",
                                          "%00",
                                          "%2e%2e/",
                                          "..",
                                          "/../",
                                          "{a}",
                                          ";",
                                          "=",
                                          "\"",
                                          "\\",
                                          "?",
                                          "#",
                                          "Transfer-Encoding: chunked\r\n",
                                          "Content-Length: 18446744073709551616\r\n",
                                          "Content-Length: -1\r\n",
                                          "Host: evil:8080\r\n",
                                          "Origin: http://localhost:8080\r\n",
                                          "Cookie: quillmote_session=\r\n",
                                          "\xff\xfe",
                                          "\x00",
                                          " ",
                                          "HTTP/1.1",
                                          "ffffffff\r\n"};

// The bodies pair the two field names with values of the wrong type as well as the right one. Some
// are no JSON object at all, and 1e999 is valid JSON syntax but too large for a double.
const std::vector<std::string> kBodies = {"{\"code\": \"ABCDEFGH\"}",
                                          "{\"enabled\": true}",
                                          "{\"enabled\": \"false\"}",
                                          "[1,2]",
                                          "{}",
                                          "{\"code\": 12345678}",
                                          "{\"code\": null}",
                                          "{\"code\": \"\\u0000\"}",
                                          "not json",
                                          "",
                                          "{\"code\": [\"x\"], \"enabled\": {}}",
                                          "{\"code\": 1e999}",
                                          "\"code\"",
                                          "{\"code\": \"  abc  \"}"};

// Takes the string by value, so the shared seeds stay unchanged, and the generator by reference,
// so each call carries on the one random sequence.
std::string mutate(std::string s, std::mt19937& rng) {
  // The engine's output is fixed by the standard, but this distribution's mapping is the library's
  // own. Another standard library may therefore try other inputs and reach other counts.
  std::uniform_int_distribution<int> op(0, 6);
  int rounds = 1 + static_cast<int>(rng() % 2);
  for (int i = 0; i < rounds; ++i) {
    // The position may equal the size, so an insertion can also append: a string of 3 bytes gives
    // 0 to 3. The cases that need an existing byte check for that end position themselves.
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng() & 0xff);
        break;
      case 1:
        s.insert(pos, 1, static_cast<char>(rng() & 0xff));
        break;
      case 2:
        s.insert(pos, kTokens[rng() % kTokens.size()]);
        break;
      case 3:
        // Removes 1 to 8 bytes; erase stops at the end of the string when fewer are left.
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 4:
        // Doubles a piece of 1 to 16 bytes in place. The piece is a copy made by substr, so the
        // insertion doesn't read from the string it is changing.
        if (pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 16));
        break;
      case 5:
        // Cuts the tail off in only a quarter of the draws, since a cut at a random place loses
        // much of the request.
        if (rng() % 4 == 0) s.resize(pos);
        break;
      default:
        s.insert(pos, std::string(rng() % 300, static_cast<char>('a' + rng() % 26)));
    }
  }
  return s;
}

TEST(HttpFuzz, MutatedRequestsKeepEveryInvariant) {
  web::testing::HttpFuzzHarness harness;
  std::mt19937 rng(20240517);
  std::map<int, int> statuses;
  for (int i = 0; i < 30000; ++i) {
    std::string input = mutate(kSeeds[rng() % kSeeds.size()], rng);
    // The byte goes in after the mutation, so it is there whatever mutate did and can take any of
    // the 256 values.
    input.insert(0, 1, static_cast<char>(rng() & 0xff));
    ++statuses[harness.run_http(input)];
  }
  // The mutations reach past the parser to the router, the trees and the gate.
  for (int status : {200, 302, 401, 403, 404, 421}) EXPECT_GT(statuses[status], 20) << status;
  // At most 19999 of the 30000 inputs may come back as 0, so more than 10000 must give some other
  // result.
  EXPECT_LT(statuses[0], 20000);
}

TEST(HttpFuzz, AuthRoutesAnswerEveryBodyWithTheirOwnCodes) {
  web::testing::HttpFuzzHarness harness;
  std::mt19937 rng(77);
  std::map<int, int> statuses;
  for (int i = 0; i < 6000; ++i) {
    std::string body = kBodies[rng() % kBodies.size()];
    // About a quarter of the bodies carry the harness's current access code, which the fixed list
    // can't know. Half of these then stay unmutated, roughly 750 of the 6000.
    if (rng() % 4 == 0) body = "{\"code\": \"" + harness.access_code() + "\"}";
    if (rng() % 2) body = mutate(body, rng);
    body.insert(0, 1, static_cast<char>(rng() & 0xff));
    ++statuses[harness.run_auth(body)];
  }
  // A status that never came up is created here with a count of 0 and fails the check.
  for (int status : {200, 400, 403, 415}) EXPECT_GT(statuses[status], 20) << status;
}

}  // namespace
}  // namespace edge
