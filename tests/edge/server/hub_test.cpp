// The WebSocket hub on the whole application: the two greetings before any
// broadcast, the diagnostics subscription, fan-out with a failing client
// dropped, the pipeline's hand-off of messages to the loop, an unsent
// "pointer_fast" replaced by the newer one, and a client that stops reading,
// which holds back nobody and is closed.
#include "edge/server/hub.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "tests/edge/server/server_fixture.h"

namespace edge {
namespace {

using testing::ServerUnderTest;
using web::testing::WsClient;

// Turns a missing message into a JSON null, which callers must check before they use a field. Text
// that isn't JSON makes parse throw and fails the test.
ojson next_json(WsClient& ws) {
  auto text = ws.read();
  if (!text) return nullptr;
  return ojson::parse(*text);
}

// Polls up to 300 times with 10 ms between, so it gives up after about three seconds plus the time
// the condition itself takes. The condition runs on the calling thread, so one that looks at the
// hub has to go through the loop itself.
bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 300; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Hub, GreetsWithStatusThenTimingConfigBeforeAnyBroadcast) {
  ServerUnderTest s([](ojson& d) { d["kiosk_content_url"] = "https://example.invalid/é"; });
  s.start();
  WsClient ws(s.port());
  auto raw_status = ws.read();
  ASSERT_TRUE(raw_status);
  // The whole text is compared, so the order of the keys, the spaces and forms such as 0.0 count
  // too. The timestamp is the fixture's fixed wall clock.
  EXPECT_EQ(*raw_status,
            "{\"type\": \"status\", \"ts\": 1700000000123, \"payload\": {\"runtime\": "
            "{\"camera_ok\": false, \"lighting_ok\": false, \"ptz_connected\": false, "
            "\"vision_fps\": 0.0, \"pointer_engaged\": false, \"pointer_visible\": false, "
            "\"last_gesture\": \"None\", \"last_conf\": 0.0, \"last_hand\": \"None\"}, \"kiosk\": "
            "{\"content_url\": \"https://example.invalid/\\u00e9\", \"visual_theme\": \"default\", "
            "\"audio_enabled\": true, \"audio_volume\": 0.8, \"intro_animation_enabled\": true}}}");
  EXPECT_EQ(ws.read().value_or(""),
            "{\"type\": \"timing_config\", \"ts\": 1700000000123, \"payload\": "
            "{\"tracking_degraded_threshold_ms\": 300, \"hand_dropout_tolerance_ms\": 1000, "
            "\"ui_stale_threshold_ms\": 500, \"ui_freeze_threshold_ms\": 120, "
            "\"ui_teleport_threshold_ms\": 800, \"ui_render_stabilization_ms\": 200, "
            "\"log_level\": \"INFO\"}}");
  // The count is read on the loop. Waiting for it makes sure the client is registered before the
  // broadcast, which would otherwise have nobody to go to.
  ASSERT_TRUE(wait_for([&] { return s.on_loop([&] { return s.ctx->hub->client_count(); }) == 1; }));
  // A message from a pipeline thread reaches the client through the loop.
  s.pipeline()->callbacks.on_broadcast(
      ojson{{"type", "pointer_fast"}, {"ts", 1}, {"payload", {{"x", 0.5}}}});
  EXPECT_EQ(ws.read().value_or(""),
            "{\"type\": \"pointer_fast\", \"ts\": 1, \"payload\": {\"x\": 0.5}}");
}

TEST(Hub, SubscriptionFollowsTheTruthOfDiagnostics) {
  ServerUnderTest s;
  s.start();
  WsClient ws(s.port());
  ws.read();
  ws.read();
  // Called straight from the test's thread, not through the loop, the way a pipeline thread would
  // ask.
  auto wants = [&] { return s.pipeline()->callbacks.wants_diagnostics(); };
  EXPECT_FALSE(wants());
  // The cases build on each other, as one connection keeps its state from case to case. An absent
  // field, 0 and an empty object count as false; the text "false", a list holding 0 and the number
  // 2 count as true. The case with 2 leaves the state true, so the last three show that a message
  // of another kind or shape doesn't clear it.
  struct Case {
    std::string message;
    bool expected;
  } cases[] = {{R"({"type": "subscribe", "diagnostics": true})", true},
               {R"({"type": "subscribe"})", false},
               {R"({"type": "subscribe", "diagnostics": "false"})", true},
               {R"({"type": "subscribe", "diagnostics": 0})", false},
               {R"({"type": "subscribe", "diagnostics": [0]})", true},
               {R"({"type": "subscribe", "diagnostics": {}})", false},
               {R"({"type": "subscribe", "diagnostics": 2})", true},
               {R"(["subscribe"])", true},  // not an object: nothing changes
               {R"({"type": "other", "diagnostics": false})", true},
               {"not json at all", true}};
  for (const auto& c : cases) {
    ws.send(c.message);
    EXPECT_TRUE(wait_for([&] { return wants() == c.expected; })) << c.message;
    // The next message proves the previous one was handled.
    ws.send(R"({"type": "noop"})");
  }
  // The subscription sent after the binary frame must still work, so such a frame may not end the
  // connection.
  ws.send_binary("\x01\x02");
  ws.send(R"({"type": "subscribe", "diagnostics": true})");
  EXPECT_TRUE(wait_for(wants));
  // The client is subscribed at this point, so the predicate can turn false only because the
  // connection went away.
  ws.close();
  EXPECT_TRUE(wait_for([&] { return !wants(); }));
  EXPECT_TRUE(wait_for([&] { return s.on_loop([&] { return s.ctx->hub->client_count(); }) == 0; }));
}

TEST(Hub, FanOutDropsAFailingClientAndKeepsOrderForTheOthers) {
  ServerUnderTest s;
  s.start();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WsClient>(s.port()));
    // These two reads take the greetings, so that the next message each client sees is a
    // broadcast.
    clients.back()->read();
    clients.back()->read();
  }
  ASSERT_TRUE(wait_for([&] { return s.on_loop([&] { return s.ctx->hub->client_count(); }) == 3; }));
  // The middle client's connection breaks without a close handshake.
  boost::system::error_code ec;
  // Shutting down the TCP socket beneath the WebSocket stream skips the close frame. Errors go
  // into ec and are ignored, since the connection is meant to break.
  boost::beast::get_lowest_layer(clients[1]->stream())
      .socket()
      .shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  boost::beast::get_lowest_layer(clients[1]->stream()).socket().close(ec);
  for (int i = 0; i < 50; ++i) {
    // Sent from the test's thread; ts runs from 0 to 49 so that a lost or swapped message shows up
    // below.
    s.pipeline()->callbacks.on_broadcast(
        ojson{{"type", "semantic_slow"}, {"ts", i}, {"payload", ojson::object()}});
  }
  for (int c : {0, 2}) {
    for (int i = 0; i < 50; ++i) {
      auto m = next_json(*clients[c]);
      ASSERT_FALSE(m.is_null()) << "client " << c << " message " << i;
      EXPECT_EQ(m["ts"], i);
    }
  }
  // The count falls from 3 to 2 only if the hub removes the broken client by itself.
  EXPECT_TRUE(wait_for([&] { return s.on_loop([&] { return s.ctx->hub->client_count(); }) == 2; }));
}

TEST(Hub, BroadcastWithNobodyConnectedReturnsAtOnceAndMissingSettingsRefuseTheGreeting) {
  // The status greeting contains this setting as visual_theme, so without it the greeting can't be
  // built.
  ServerUnderTest s([](ojson& d) { d.erase(std::string("kiosk_visual_theme")); });
  s.start();
  // The context is a parameter, so the coroutine frame holds its own reference to it while it is
  // suspended. The int result is there because run_task hands a value to its promise and can't
  // take a void task.
  auto broadcast_alone = [](std::shared_ptr<AppContext> ctx) -> web::Task<int> {
    ojson message = ojson::object();
    message["type"] = "x";
    co_await ctx->hub->broadcast(std::move(message));
    co_return 0;
  };
  // Returns only when the broadcast has finished; one that waited for a client would hang the test
  // here.
  s.run_task(broadcast_alone(s.ctx));
  WsClient ws(s.port());
  EXPECT_FALSE(ws.read());
  // A client whose greeting failed must not stay behind in the hub's count.
  EXPECT_EQ(s.on_loop([&] { return s.ctx->hub->client_count(); }), 0u);
}

TEST(Hub, AnUnsentPointerFastIsReplacedByTheNewerOneAndTheRestKeepTheirOrder) {
  ServerUnderTest s;
  s.start();
  WsClient ws(s.port());
  ws.read();
  ws.read();
  ASSERT_TRUE(wait_for([&] { return s.on_loop([&] { return s.ctx->hub->client_count(); }) == 1; }));
  // One turn of the loop: nothing is sent before every message is queued.
  s.on_loop([&] {
    // The messages get ts 1 to 7, with pointer_fast at 2, 4, 5 and 7. Each newer one removes the
    // unsent older one and goes to the back of the queue instead of taking its place, which leaves
    // 1, 3, 6 and 7.
    const char* types[] = {"semantic_slow", "pointer_fast",    "click_event", "pointer_fast",
                           "pointer_fast",  "gesture_command", "pointer_fast"};
    int ts = 0;
    for (const char* type : types) {
      s.ctx->hub->publish(ojson{{"type", type}, {"ts", ++ts}, {"payload", ojson::object()}});
    }
  });
  std::vector<std::pair<std::string, int>> got;
  for (int i = 0; i < 4; ++i) {
    ojson m = next_json(ws);
    ASSERT_FALSE(m.is_null());
    got.emplace_back(m["type"], m["ts"]);
  }
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, int>>{
          {"semantic_slow", 1}, {"click_event", 3}, {"gesture_command", 6}, {"pointer_fast", 7}}));
  // A silence of 200 ms shows that none of the replaced messages is still on its way.
  EXPECT_FALSE(ws.read(std::chrono::milliseconds(200)));
}

// A WebSocket client that completes the handshake and then reads nothing,
// with a small receive buffer so that the server's sends back up soon.
class SilentClient {
 public:
  explicit SilentClient(unsigned short port) : _socket(_io) {
    _socket.open(boost::asio::ip::tcp::v4());
    // Set before connect, because TCP settles its window scaling during the handshake and a later
    // change might not keep the window small.
    _socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    _socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string hello = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    boost::asio::write(_socket, boost::asio::buffer(hello));
    std::string head;
    char c = 0;
    // Reads one byte at a time to stop exactly after the blank line, so whatever the hub sends
    // next stays unread in the socket. A failed read throws.
    while (head.find("\r\n\r\n") == std::string::npos &&
           boost::asio::read(_socket, boost::asio::buffer(&c, 1))) {
      head += c;
    }
    // A search from the back that may only match at position 0 is a test for the beginning of the
    // string.
    switched = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  // Reads everything the server still sends; true once the server has ended
  // the connection (before `seconds` pass).
  bool ended_by_server(double seconds) {
    ::timeval tv{0, 200000};
    ::setsockopt(_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The receive timeout of 200 ms set above lets the loop look at this deadline even when
    // nothing arrives.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<char> sink(1 << 16);
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(_socket.native_handle(), sink.data(), sink.size(), 0);
      // Zero means that the server closed in an orderly way. An error other than the timeout, such
      // as a reset, counts as ended too.
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
    return false;
  }
  bool switched = false;

 private:
  // Declared before the socket, which is built on it and has to be destroyed first.
  boost::asio::io_context _io;
  boost::asio::ip::tcp::socket _socket;
};

TEST(Hub, AClientThatStopsReadingHoldsBackNobodyAndIsClosed) {
  auto cfg = EdgeConfig::from_json({{"kiosk_content_url", ""},
                                    {"kiosk_visual_theme", "default"},
                                    {"audio_enabled", true},
                                    {"audio_volume", 0.5},
                                    {"intro_animation_enabled", true},
                                    {"diagnostics", {{"log_level", "INFO"}}}});
  // The hub's time moves only when the test moves it. It is atomic because the test's thread
  // writes it while the hub reads it from the loop.
  std::atomic<std::int64_t> now_ms{0};
  HubLimits limits;
  // The queue limit of 4 MiB equals 16 of the 256 KiB blobs sent below. The grace of 3 seconds
  // equals 30 messages, as each one moves the clock by 100 ms.
  limits.queue_bytes = 4 << 20;
  limits.stall_grace = std::chrono::seconds(3);
  limits.close_wait = std::chrono::milliseconds(200);
  limits.now = [&now_ms] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load()));
  };
  auto hub = std::make_shared<WebSocketHub>(
      cfg, [] { return std::int64_t{1}; }, limits);
  web::Poster poster;
  web::testing::TestServer server(
      [hub, &poster](web::Loop& loop) -> web::Task<std::shared_ptr<web::App>> {
        // Keeps the loop's poster, the test's only way to run code on the loop, where it makes its
        // calls to the hub.
        poster = loop.poster();
        auto app = std::make_shared<web::App>();
        app->add_get("/ws", [hub](web::Request& r) { return hub->handle(r); });
        co_return app;
      });
  auto on_loop = [&](auto fn) { return testing::call_on_loop(poster, fn); };
  auto clients = [&] { return on_loop([&] { return hub->client_count(); }); };
  auto closed = [&] { return on_loop([&] { return hub->slow_clients_closed(); }); };

  SilentClient silent(server.port());
  ASSERT_TRUE(silent.switched);
  // The reading clients take every message as it comes and check its order;
  // each ends once nothing has come for a while.
  struct Reader {
    explicit Reader(unsigned short port) : ws(port) {
      ws.read();
      ws.read();
      thread = std::jthread([this] {
        while (auto text = ws.read(std::chrono::seconds(2))) {
          const int ts = ojson::parse(*text)["ts"];
          // The first message is accepted with any number, since a late reader starts in the
          // middle; from then on each must be exactly one higher.
          if (last.load() >= 0 && ts != last.load() + 1) in_order = false;
          last = ts;
        }
      });
    }
    WsClient ws;
    std::atomic<int> last{-1};
    std::atomic<bool> in_order{true};
    // Declared last so that it is destroyed first: its destructor joins the thread, which still
    // uses the client and the two atomics. The thread ends only when a read brings nothing for two
    // seconds.
    std::jthread thread;
  };
  {
    Reader early(server.port());
    ASSERT_TRUE(wait_for([&] { return clients() == 2; }));
    std::unique_ptr<Reader> late;
    const std::string blob(256 * 1024, 'x');
    int sent = 0;
    // Ends with the first closed client; 500 messages are the bound for a hub that never closes
    // one.
    for (; sent < 500 && closed() == 0; ++sent) {
      now_ms += 100;
      on_loop([&] {
        hub->publish(ojson{{"type", "body_state"}, {"ts", sent}, {"payload", {{"blob", blob}}}});
      });
      // The readers keep up; the silent client's sends back up behind it.
      ASSERT_TRUE(wait_for([&] { return early.last.load() == sent; })) << sent;
      // Going on only when each reader has the message keeps their own queues short, so that only
      // the silent client can run into the limits.
      if (late) {
        ASSERT_TRUE(wait_for([&] { return late->last.load() == sent; })) << sent;
      }
      if (sent == 40) {
        // By now the silent client's writer is stuck; a client that joins
        // gets every message from then on all the same.
        late = std::make_unique<Reader>(server.port());
        ASSERT_TRUE(wait_for([&] { return clients() == 3; }));
      }
    }
    ASSERT_LT(sent, 500) << "the silent client was never closed";
    // At least message 41 went out, the first one the late reader could get.
    EXPECT_GT(sent, 41);
    EXPECT_EQ(closed(), 1u);
    EXPECT_EQ(clients(), 2u);
    EXPECT_TRUE(silent.ended_by_server(5.0));
    // The loop above has already counted sent up, so these three carry on the numbering without a
    // gap and the readers' order check still holds.
    for (int i = 0; i < 3; ++i, ++sent) {
      on_loop([&] { hub->publish(ojson{{"type", "body_state"}, {"ts", sent}, {"payload", {}}}); });
    }
    EXPECT_TRUE(
        wait_for([&] { return early.last.load() == sent - 1 && late->last.load() == sent - 1; }));
    EXPECT_TRUE(early.in_order);
    EXPECT_TRUE(late->in_order);
  }
  // Leaving the block destroyed both readers, and the hub has to notice that they are gone.
  EXPECT_TRUE(wait_for([&] { return clients() == 0; }));
}

}  // namespace
}  // namespace edge
