// The server's hand-offs from pipeline threads under ThreadSanitizer: frame
// sinks and messages posted onto a running loop (and after it closed), the
// buffers' consumer counts, the hub's diagnostics flag and the mask mode read
// while the loop changes them, and a real hub answering WebSocket clients
// while the messages arrive. Run by scripts/tsan.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>
#include <vector>

#include "edge/server/frame_buffer.h"
#include "edge/server/hub.h"
#include "edge/server/streams.h"
#include "tests/testing/web_client.h"

namespace {

using edge::ojson;

TEST(ServerHandoffRace, PipelineThreadsAgainstTheLoop) {
  auto cfg = edge::EdgeConfig::from_json(ojson{{"kiosk_content_url", ""},
                                               {"kiosk_visual_theme", "default"},
                                               {"audio_enabled", true},
                                               {"audio_volume", 0.5},
                                               {"intro_animation_enabled", true},
                                               {"diagnostics", {{"log_level", "WARNING"}}}});
  std::shared_ptr<edge::DiagnosticJPEG> buffer;
  std::shared_ptr<edge::WebSocketHub> hub;
  auto mode = std::make_shared<edge::MaskMode>();
  web::Poster poster;
  boost::asio::any_io_executor loop_executor;
  std::atomic<int> set_calls{0};
  auto server = std::make_unique<web::testing::TestServer>(
      [&](web::Loop& loop) -> web::Task<std::shared_ptr<web::App>> {
        poster = loop.poster();
        loop_executor = loop.executor();
        buffer = std::make_shared<edge::DiagnosticJPEG>(loop.executor());
        hub = std::make_shared<edge::WebSocketHub>(cfg);
        auto app = std::make_shared<web::App>();
        app->add_get("/ws", [h = hub](web::Request& r) { return h->handle(r); });
        app->add_get("/mask", edge::stream_handler(edge::StreamKind::body_mask, buffer, mode));
        co_return app;
      });
  std::atomic<bool> stop{false};
  std::vector<std::thread> pipeline;
  std::atomic<long> seen{0};
  for (int t = 0; t < 4; ++t) {
    pipeline.emplace_back([&, t] {
      auto picture = std::make_shared<const std::string>(1000, static_cast<char>('a' + t));
      for (long i = 0; !stop; ++i) {
        poster.post([&, picture, i] {
          buffer->set(picture, static_cast<double>(i));
          ++set_calls;
        });
        ojson msg = {{"type", "pointer_fast"}, {"ts", i}, {"payload", {{"t", t}}}};
        poster.post([&, msg]() mutable {
          boost::asio::co_spawn(loop_executor, hub->broadcast(std::move(msg)),
                                boost::asio::detached);
        });
        seen += buffer->has_consumers() + hub->wants_diagnostics() + (mode->text() == "raw");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  (void)seen;
  for (int round = 0; round < 5; ++round) {
    web::testing::WsClient ws(server->port());
    ws.send(R"({"type": "subscribe", "diagnostics": true})");
    web::testing::StreamReader mask(server->port(), round % 2 ? "/mask?mode=raw" : "/mask");
    for (int i = 0; i < 5; ++i) ws.read(std::chrono::milliseconds(500));
    mask.read_until_count("--frame", 2, std::chrono::seconds(2));
  }
  // The loop closes while the threads still post: their calls are dropped.
  server->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& t : pipeline) t.join();
  EXPECT_GT(set_calls.load(), 0);
  EXPECT_FALSE(buffer->has_consumers());
}

}  // namespace
