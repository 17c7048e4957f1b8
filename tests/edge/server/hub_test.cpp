// The WebSocket hub on the whole application: the two greetings before any
// broadcast, the diagnostics subscription, fan-out with a failing client
// dropped, and the pipeline's hand-off of messages to the loop.
#include <gtest/gtest.h>

#include "tests/edge/server/server_fixture.h"

namespace edge {
namespace {

using testing::ServerUnderTest;
using web::testing::WsClient;

ojson next_json(WsClient& ws) {
  auto text = ws.read();
  if (!text) return nullptr;
  return ojson::parse(*text);
}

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
  auto wants = [&] { return s.pipeline()->callbacks.wants_diagnostics(); };
  EXPECT_FALSE(wants());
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
  ws.send_binary("\x01\x02");
  ws.send(R"({"type": "subscribe", "diagnostics": true})");
  EXPECT_TRUE(wait_for(wants));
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
    clients.back()->read();
    clients.back()->read();
  }
  ASSERT_TRUE(wait_for([&] { return s.on_loop([&] { return s.ctx->hub->client_count(); }) == 3; }));
  // The middle client's connection breaks without a close handshake.
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(clients[1]->stream())
      .socket()
      .shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  boost::beast::get_lowest_layer(clients[1]->stream()).socket().close(ec);
  for (int i = 0; i < 50; ++i) {
    s.pipeline()->callbacks.on_broadcast(
        ojson{{"type", "pointer_fast"}, {"ts", i}, {"payload", ojson::object()}});
  }
  for (int c : {0, 2}) {
    for (int i = 0; i < 50; ++i) {
      auto m = next_json(*clients[c]);
      ASSERT_FALSE(m.is_null()) << "client " << c << " message " << i;
      EXPECT_EQ(m["ts"], i);
    }
  }
  EXPECT_TRUE(wait_for([&] { return s.on_loop([&] { return s.ctx->hub->client_count(); }) == 2; }));
}

TEST(Hub, BroadcastWithNobodyConnectedReturnsAtOnceAndMissingSettingsRefuseTheGreeting) {
  ServerUnderTest s([](ojson& d) { d.erase(std::string("kiosk_visual_theme")); });
  s.start();
  auto broadcast_alone = [](std::shared_ptr<AppContext> ctx) -> web::Task<int> {
    ojson message = ojson::object();
    message["type"] = "x";
    co_await ctx->hub->broadcast(std::move(message));
    co_return 0;
  };
  s.run_task(broadcast_alone(s.ctx));
  WsClient ws(s.port());
  EXPECT_FALSE(ws.read());
  EXPECT_EQ(s.on_loop([&] { return s.ctx->hub->client_count(); }), 0u);
}

}  // namespace
}  // namespace edge
