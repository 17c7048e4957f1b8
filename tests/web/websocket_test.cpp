// WebSocket sessions: the upgrade, per-message deflate when offered, the
// 4 MiB incoming limit, automatic pongs, and serialised sends.
#include "web/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tests/testing/web_client.h"
#include "web/async.h"

namespace web {
namespace {

using testing::HttpClient;
using testing::TestServer;
using testing::WsClient;

// Echoes text messages as "<n>:<text>", sends two at once for "burst", and
// reports binary frames by their size.
std::shared_ptr<App> echo_app() {
  auto app = std::make_shared<App>();
  app->add_get("/ws", [](Request& req) -> Task<Response> {
    auto ws = co_await WebSocket::accept(req);
    // Counts text messages on this connection, so the number in a reply shows the order in which
    // they were handled. Neither "burst" nor a binary frame advances it.
    int n = 0;
    for (;;) {
      auto message = co_await ws->receive();
      if (!message) break;
      if (message->text && message->data == "burst") {
        auto executor = co_await boost::asio::this_coro::executor;
        // Two sends in flight at once must not interleave.
        for (int i = 0; i < 2; ++i) {
          // Each send is its own coroutine, so the loop returns to receive() without waiting for
          // either. The session pointer and i are parameters rather than captures because
          // parameters are copied into the coroutine frame, while the temporary closure's captures
          // could be gone before the send finishes.
          boost::asio::co_spawn(
              executor,
              [](std::shared_ptr<WebSocket> s, int i) -> Task<void> {
                co_await s->send_text(
                    std::make_shared<const std::string>(std::string(100000, 'a' + i)));
              }(ws, i),
              boost::asio::detached);
        }
        continue;
      }
      std::string reply = message->text ? std::to_string(++n) + ":" + message->data
                                        : "binary " + std::to_string(message->data.size());
      co_await ws->send_text(std::make_shared<const std::string>(reply));
    }
    Response r(101);
    r.mark_upgraded();
    co_return r;
  });
  return app;
}

TEST(WebSocket, EchoesInOrderAndPlainGetIs400) {
  TestServer server(echo_app());
  WsClient ws(server.port());
  ws.send("hello");
  ws.send("world");
  EXPECT_EQ(ws.read().value_or(""), "1:hello");
  EXPECT_EQ(ws.read().value_or(""), "2:world");
  ws.send_binary(std::string(10, '\0'));
  EXPECT_EQ(ws.read().value_or(""), "binary 10");
  ws.send("burst");
  // One "burst" gives two replies, 100000 times 'a' for i = 0 and then 100000 times 'b' for i = 1.
  // Mixed frames or a swapped order would fail the comparisons below.
  auto a = ws.read(), b = ws.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, std::string(100000, 'a'));
  EXPECT_EQ(*b, std::string(100000, 'b'));
  ws.close();

  auto plain = HttpClient(server.port()).get("/ws");
  EXPECT_EQ(plain.status, 400);
}

TEST(WebSocket, DeflateOnlyWhenOffered) {
  TestServer server(echo_app());
  WsClient plain(server.port());
  EXPECT_EQ(plain.handshake_response().find("Sec-WebSocket-Extensions"),
            plain.handshake_response().end());
  WsClient deflated(server.port(), "/ws", {}, "127.0.0.1", /*deflate=*/true);
  auto ext = deflated.handshake_response().find("Sec-WebSocket-Extensions");
  ASSERT_NE(ext, deflated.handshake_response().end());
  EXPECT_NE(std::string(ext->value()).find("permessage-deflate"), std::string::npos);
  // A new connection starts its own count, hence the "1:" prefix on the text that comes back.
  std::string long_text(50000, 'z');
  deflated.send(long_text);
  EXPECT_EQ(deflated.read().value_or(""), "1:" + long_text);
}

TEST(WebSocket, MessagesOver4MiBCloseTheSessionAndPingsArePonged) {
  TestServer server(echo_app());
  WsClient ws(server.port());
  bool ponged = false;
  ws.stream().control_callback(
      [&](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
        if (kind == boost::beast::websocket::frame_type::pong) ponged = true;
      });
  // Beast runs the control callback only while a read is in progress, so the pong is noticed
  // during ws.read() below and ponged must not be checked earlier.
  ws.stream().ping({});
  // Exactly 4 * 1024 * 1024 bytes, the largest message still accepted. The reply is two bytes
  // longer because of "1:".
  ws.send(std::string(4194304, 'x'));
  auto ok = ws.read();
  EXPECT_TRUE(ponged);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 4194304u + 2);
  // One byte over the limit. The server may close while the client is still writing, so a failed
  // send is tolerated and the read below decides the result.
  try {
    ws.send(std::string(4194305, 'x'));
  } catch (const boost::system::system_error&) {
  }
  EXPECT_FALSE(ws.read());
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(ws.stream().reason().code, 1009);
}

TEST(AsyncPrimitives, EventReleasesCurrentWaitersAndMutexIsFifo) {
  boost::asio::io_context io;
  AsyncEvent event(io.get_executor());
  AsyncMutex mutex(io.get_executor());
  std::vector<std::string> log;
  auto waiter = [&](std::string name, Duration timeout) -> Task<void> {
    bool set = co_await event.wait(timeout);
    log.push_back(name + (set ? " set" : " timeout"));
  };
  auto locker = [&](std::string name) -> Task<void> {
    // The guard lives until the coroutine ends, so the lock is held across the sleep. That
    // suspension lets the other lockers run; without it "in" and "out" would be adjacent even with
    // no mutex.
    auto guard = co_await mutex.lock();
    log.push_back(name + " in");
    co_await sleep(std::chrono::milliseconds(1));
    log.push_back(name + " out");
  };
  boost::asio::co_spawn(io, waiter("a", std::chrono::seconds(5)), boost::asio::detached);
  boost::asio::co_spawn(io, waiter("b", std::chrono::seconds(5)), boost::asio::detached);
  boost::asio::co_spawn(io, waiter("c", std::chrono::milliseconds(1)), boost::asio::detached);
  for (const char* n : {"x", "y", "z"}) boost::asio::co_spawn(io, locker(n), boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // 20 ms falls after the 1 ms timeout of "c" and well before the 5 s of "a" and "b", so one
        // waiter times out and two are released.
        co_await sleep(std::chrono::milliseconds(20));
        event.set();
      },
      boost::asio::detached);
  io.run();
  // Lock and wait lines may interleave in the shared log depending on timing, so each kind is
  // checked for order separately.
  std::vector<std::string> locks, waits;
  for (auto& l : log)
    (l.find(" in") != std::string::npos || l.find(" out") != std::string::npos ? locks : waits)
        .push_back(l);
  EXPECT_EQ(locks, (std::vector<std::string>{"x in", "x out", "y in", "y out", "z in", "z out"}));
  EXPECT_EQ(waits, (std::vector<std::string>{"c timeout", "a set", "b set"}));
  EXPECT_TRUE(event.is_set());
}

}  // namespace
}  // namespace web
