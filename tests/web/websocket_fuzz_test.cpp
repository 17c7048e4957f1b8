// A bounded random driver over the WebSocket frame reader: mutations of
// well-formed client frames (lengths that lie, unmasked and fragmented
// frames, control frames, compressed frames with broken deflate data, text
// that is not UTF-8) sent over real connections, with a fixed seed so every
// run tries the same inputs. The server must keep serving; run it under
// AddressSanitizer and UndefinedBehaviorSanitizer for memory errors too.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <random>

#include "tests/testing/web_client.h"
#include "web/websocket.h"

namespace web {
namespace {

using testing::HttpClient;
using testing::TestServer;
using tcp = boost::asio::ip::tcp;

std::shared_ptr<App> echo_app() {
  auto app = std::make_shared<App>();
  app->add_get("/ws", [](Request& req) -> Task<Response> {
    auto ws = co_await WebSocket::accept(req, {.max_message = 65536});
    for (;;) {
      auto message = co_await ws->receive();
      if (!message) break;
      auto text = std::make_shared<const std::string>(std::to_string(message->data.size()));
      co_await ws->send_text(text);
    }
    co_return Response::text(200, "");
  });
  app->add_get("/ok", [](Request&) -> Task<Response> { co_return Response::text(200, "ok"); });
  return app;
}

// One client frame: FIN, RSV and opcode bits, the payload masked with `key`
// when `masked`, and the length in the form its size needs.
std::string frame(unsigned char first, const std::string& payload, bool masked = true,
                  std::uint32_t key = 0x37fa213d) {
  std::string f(1, static_cast<char>(first));
  const unsigned char mask_bit = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(mask_bit | n);
  } else if (n < 65536) {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
  }
  unsigned char k[4] = {static_cast<unsigned char>(key >> 24),
                        static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 8),
                        static_cast<unsigned char>(key)};
  if (masked) f.append(reinterpret_cast<const char*>(k), 4);
  for (std::size_t i = 0; i < n; ++i) {
    f += static_cast<char>(masked ? payload[i] ^ static_cast<char>(k[i % 4]) : payload[i]);
  }
  return f;
}

// Well-formed sequences of frames the mutations start from.
std::vector<std::string> seeds() {
  return {
      frame(0x81, "hello"),
      frame(0x81, std::string(300, 'x')),
      frame(0x82, std::string(70000, '\x01')),
      frame(0x01, "frag") + frame(0x80, "ment"),
      frame(0x01, "a") + frame(0x89, "ping") + frame(0x80, "b"),
      frame(0x89, "") + frame(0x8a, "pong"),
      frame(0x88, std::string("\x03\xe8", 2) + "bye"),
      frame(0xc1, std::string("\xf2\x48\xcd\xc9\xc9\x07\x00", 7)),  // "hello", compressed
      frame(0x81, "\xc3\x28 not utf-8"),
      frame(0x81, "one") + frame(0x81, "two") + frame(0x81, "three"),
  };
}

std::string mutate(std::string s, std::mt19937& rng) {
  int rounds = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < rounds && !s.empty(); ++i) {
    std::size_t pos = rng() % s.size();
    switch (rng() % 7) {
      case 0:  // a bit of the header or payload flipped
        s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8)));
        break;
      case 1:  // a lying length: one of the length bytes replaced
        if (s.size() > 1) s[1] = static_cast<char>(rng() & 0xff);
        break;
      case 2:
        s.insert(pos, 1, static_cast<char>(rng() & 0xff));
        break;
      case 3:
        s.erase(pos, 1 + rng() % 16);
        break;
      case 4:  // cut short
        s.resize(pos);
        break;
      case 5:  // a frame of random bytes appended
        for (int n = static_cast<int>(rng() % 24); n > 0; --n) s += static_cast<char>(rng() & 0xff);
        break;
      default:  // the opcode or RSV bits of the first frame replaced
        s[0] = static_cast<char>((s[0] & 0x80) | (rng() & 0x7f));
    }
  }
  return s;
}

// Opens a WebSocket on /ws (offering deflate when asked), sends `bytes`,
// ends its side and reads until the server has closed. False when the
// upgrade was not answered with 101.
bool send_frames(unsigned short port, const std::string& bytes, bool deflate) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval limit{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string hello =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (deflate) hello += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  hello += "\r\n";
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(hello), ec);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos &&
         socket.read_some(boost::asio::buffer(&c, 1), ec)) {
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) return false;
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char sink[65536];
  while (!ec) socket.read_some(boost::asio::buffer(sink), ec);
  return true;
}

TEST(WebSocketFuzz, MutatedFramesNeverBreakTheServer) {
  TestServer server(echo_app());
  std::mt19937 rng(4021);
  const auto base = seeds();
  int upgraded = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string bytes = base[rng() % base.size()];
    if (i % 8 != 0) bytes = mutate(std::move(bytes), rng);
    upgraded += send_frames(server.port(), bytes, rng() % 2 == 0);
    if (i % 250 == 0) {
      ASSERT_EQ(HttpClient(server.port()).get("/ok").body, "ok") << i;
    }
  }
  EXPECT_EQ(upgraded, 1500);
  EXPECT_EQ(HttpClient(server.port()).get("/ok").body, "ok");
}

}  // namespace
}  // namespace web
