/*
 * Posts audio settings to a real server on a local port and checks the answer, the saved
 * configuration and the message sent to connected pages. The fixture starts the server with the
 * audio route and a /ws route whose sockets are collected in a list; the route's broadcast walks
 * that list. A fixed clock makes the messages comparable as whole strings. The last test calls the
 * configuration functions directly, without a server.
 */
#include "edge/ops/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/edge/ops/route_fixture.h"
#include "web/websocket.h"

namespace edge {
namespace {

using namespace std::chrono_literals;

// A /ws fan-out standing in for the hub: every connection gets each
// broadcast message before the broadcast returns.
struct Pages {
  std::vector<std::shared_ptr<web::WebSocket>> sockets;  // the loop's own
  // Atomic because the server's handlers count while the test's thread reads.
  std::atomic<int> connected{0}, broadcasts{0};

  void add_routes(web::App& app) {
    app.add_get("/ws", [this](web::Request& r) -> web::Task<web::Response> {
      auto ws = co_await web::WebSocket::accept(r);
      // Listed before it is counted: a test that sees `connected` reach 2 knows that both sockets
      // are in the list.
      sockets.push_back(ws);
      ++connected;
      // Keeps the handler, and with it the connection, open until receive yields nothing more.
      while (co_await ws->receive()) {
      }
      web::Response done;
      done.mark_upgraded();
      co_return done;
    });
  }
  Broadcast broadcast() {
    return [this](ojson message) -> web::Task<void> {
      ++broadcasts;
      // The text is built once and shared by all the sends, which run one after the other. A
      // broadcast is counted even when no page is connected.
      auto text = std::make_shared<const std::string>(dump_wire(message));
      for (auto& ws : sockets) co_await ws->send_text(text);
    };
  }
};

struct AudioRoute : ::testing::Test {
  testing::OpsServer ops;
  Pages pages;

  void SetUp() override {
    ops.start([this](web::App& app, web::Loop&) {
      pages.add_routes(app);
      app.add_routes(
          audio_routes(ops.cfg, pages.broadcast(), [] { return std::int64_t{1700000000123}; }));
    });
  }
  web::testing::Reply post(const std::string& body) {
    web::testing::HttpClient client(ops.port());
    return client.post("/api/audio/settings", body);
  }
};

TEST_F(AudioRoute, EveryPageHearsTheNewSettingsBeforeTheAnswer) {
  web::testing::WsClient manager(ops.port()), public_page(ops.port());
  // Both connections registered before the request.
  for (int i = 0; i < 200 && pages.connected < 2; ++i) std::this_thread::sleep_for(5ms);
  auto reply = post(R"({"audio_volume": 0.35})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok": true})");
  // The body named the volume alone; the payload still carries both settings, with the stored
  // `audio_enabled`.
  const std::string message =
      R"({"type": "audio_settings", "ts": 1700000000123, "payload": {"audio_enabled": true, "audio_volume": 0.35}})";
  EXPECT_EQ(manager.read(2s), message);
  EXPECT_EQ(public_page.read(2s), message);
  EXPECT_EQ(ops.saved()["audio_volume"], 0.35);
  EXPECT_EQ(ops.saved()["audio_enabled"], true);
}

TEST_F(AudioRoute, ValuesAreStoredAsThePartsOfTheBodySay) {
  struct Case {
    std::string body;
    bool enabled;
    double volume;
  };
  // The cases share one server and their order matters, because a key missing from the body keeps
  // its stored value: `{}` gives false and 1.0 since the cases before it left them so. "nan"
  // follows 0.5, so its 1.0 is a new value and not a kept one. `audio_enabled` goes by emptiness,
  // not meaning: "no" is true, while 0, null, "" and [] are false.
  const Case cases[] = {
      {R"({"audio_volume": 1.5})", true, 1.0},
      {R"({"audio_volume": -0.2})", true, 0.0},
      {R"({"audio_volume": " 0.5 "})", true, 0.5},
      {R"({"audio_volume": "nan"})", true, 1.0},
      {R"({"audio_enabled": 0})", false, 1.0},
      {R"({"audio_enabled": "no"})", true, 1.0},
      {R"({"audio_enabled": null})", false, 1.0},
      {R"({"audio_enabled": 1})", true, 1.0},
      {R"({"audio_enabled": ""})", false, 1.0},
      {R"({"audio_enabled": [], "x": 1})", false, 1.0},
      {R"({})", false, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post(c.body).status, 200) << c.body;
    ojson saved = ops.saved();
    EXPECT_EQ(saved["audio_enabled"], c.enabled) << c.body;
    EXPECT_EQ(saved["audio_volume"].get<double>(), c.volume) << c.body;
  }
  // One broadcast for each post, so 11, counting the `{}` that changes nothing.
  EXPECT_EQ(pages.broadcasts.load(), static_cast<int>(std::size(cases)));
}

TEST_F(AudioRoute, BadBodiesAreRefusedWithTheirReasonAndChangeNothing) {
  const ojson before = ops.saved();
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "the request body is empty; a JSON object is expected"},
      {"[1]", "request body must be a JSON object"},
      {R"({"audio_volume": null})",
       "audio_volume must be a number or text that reads as one, got null"},
      {R"({"audio_volume": [1]})",
       "audio_volume must be a number or text that reads as one, got [1]"},
      {R"({"audio_volume": "loud"})", "could not convert string to float: 'loud'"},
      // The switch of a body whose volume is refused is not written either.
      {R"({"audio_enabled": false, "audio_volume": "loud"})",
       "could not convert string to float: 'loud'"},
  };
  for (const Case& c : cases) {
    const auto r = post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, dump_wire(ojson{{"ok", false}, {"error", c.error}})) << c.body;
  }
  EXPECT_EQ(post("not json").status, 400);
  EXPECT_EQ(ops.saved(), before);
  // The configuration in memory must be unchanged too, not just the saved file.
  EXPECT_EQ(get_audio_config(*ops.cfg)["audio_enabled"], true);
  EXPECT_EQ(pages.broadcasts.load(), 0);
  web::testing::HttpClient client(ops.port());
  // The content type is refused although `{}` is a body the route accepts, and this answer has no
  // "ok" key.
  auto plain = client.post("/api/audio/settings", "{}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, R"({"error": "Content-Type must be application/json"})");
}

TEST(AudioConfig, StrictAboutTheTwoKeys) {
  auto cfg = EdgeConfig::from_json({{"audio_volume", 0.5}, {"audio_enabled", false}, {"x", 1}});
  // The extra key "x" is left out. dump() writes no spaces, unlike the wire text compared in the
  // route tests.
  EXPECT_EQ(get_audio_config(*cfg).dump(), R"({"audio_enabled":false,"audio_volume":0.5})");
  auto missing = EdgeConfig::from_json({{"audio_enabled", true}});
  EXPECT_EQ(testing::error_of([&] { get_audio_config(*missing); }), "'audio_volume'");
  EXPECT_EQ(
      audio_settings_message(*cfg, 42).dump(),
      R"({"type":"audio_settings","ts":42,"payload":{"audio_enabled":false,"audio_volume":0.5}})");
}

}  // namespace
}  // namespace edge
