// The multipart streams over real sockets: the head at once, parts in the
// exact form, the stamp line, counting each connection exactly once on every
// road, the mask mode, and slow readers getting only the newest picture.
#include "edge/server/streams.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/testing/web_client.h"

namespace edge {
namespace {

using web::testing::HttpClient;
using web::testing::StreamReader;
using web::testing::TestServer;

struct StreamServer {
  std::shared_ptr<DiagnosticJPEG> diag, setup, mask;
  std::shared_ptr<MaskMode> mode = std::make_shared<MaskMode>();
  web::Poster poster;
  std::unique_ptr<TestServer> server;

  StreamServer() {
    server = std::make_unique<TestServer>(
        [this](web::Loop& loop) -> web::Task<std::shared_ptr<web::App>> {
          poster = loop.poster();
          diag = std::make_shared<DiagnosticJPEG>(loop.executor());
          setup = std::make_shared<DiagnosticJPEG>(loop.executor());
          mask = std::make_shared<DiagnosticJPEG>(loop.executor());
          auto app = std::make_shared<web::App>();
          app->add_get("/diag", stream_handler(StreamKind::diagnostic, diag));
          app->add_get("/setup", stream_handler(StreamKind::camera_setup, setup));
          app->add_get("/mask", stream_handler(StreamKind::body_mask, mask, mode));
          co_return app;
        });
  }
  void set(const std::shared_ptr<DiagnosticJPEG>& b, std::string bytes, long long ts_ms) {
    auto p = std::make_shared<const std::string>(std::move(bytes));
    poster.post([b, p, ts_ms] { b->set(p, static_cast<double>(ts_ms) / 1000.0); });
  }
  // Waits until the loop has seen `n` connections on `b`.
  bool count_becomes(const std::shared_ptr<DiagnosticJPEG>& b, int n) {
    for (int i = 0; i < 300; ++i) {
      if (b->active_connections() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A stream sees a viewer gone when it writes to it, as pictures keep coming:
  // the first write after the viewer closed may still be taken by the system
  // (the viewer's side answers it with a reset), the next one fails. Sets the
  // same picture again, with later stamps, until the count is n.
  bool count_becomes_as_pictures_come(const std::shared_ptr<DiagnosticJPEG>& b, int n,
                                      const std::string& bytes, long long ts_ms) {
    for (int i = 0; i < 150; ++i) {
      set(b, bytes, ts_ms + i);
      for (int k = 0; k < 2; ++k) {
        if (b->active_connections() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return b->active_connections() == n;
  }
};

TEST(Streams, HeadAtOnceThenPartsInTheExactForm) {
  StreamServer s;
  StreamReader r(s.server->port(), "/setup");
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "multipart/x-mixed-replace; boundary=frame");
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(r.header("Connection").value_or(""), "keep-alive");
  ASSERT_TRUE(s.count_becomes(s.setup, 1));
  EXPECT_TRUE(r.body().empty());
  const std::string first =
      "--frame\r\nContent-Type: image/jpeg\r\nX-Timestamp: 1700000000123\r\n"
      "Content-Length: 11\r\n\r\nJPEG\r\nbytes\r\n";
  const std::string second =
      "--frame\r\nContent-Type: image/jpeg\r\nX-Timestamp: 1700000000456\r\n"
      "Content-Length: 6\r\n\r\nsecond\r\n";
  s.set(s.setup, "JPEG\r\nbytes", 1700000000123);
  ASSERT_TRUE(r.read_until_size(first.size(), std::chrono::seconds(5)));
  s.set(s.setup, "second", 1700000000456);
  ASSERT_TRUE(r.read_until_size(first.size() + second.size(), std::chrono::seconds(5)));
  EXPECT_EQ(r.body(), first + second);
}

TEST(Streams, DiagnosticPartsHaveNoStampAndMaskPartsArePng) {
  EXPECT_EQ(part_head(StreamKind::diagnostic, "abc", 12.5),
            "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(part_head(StreamKind::body_mask, "ab", 1700000000.0005),
            "--frame\r\nContent-Type: image/png\r\nX-Timestamp: 1700000000001\r\n"
            "Content-Length: 2\r\n\r\n");
  EXPECT_EQ(
      part_head(StreamKind::content_camera, "", 1.0),
      "--frame\r\nContent-Type: image/jpeg\r\nX-Timestamp: 1000\r\nContent-Length: 0\r\n\r\n");
}

TEST(Streams, EachConnectionIsCountedOnceAndUncountedOnEveryRoad) {
  StreamServer s;
  {
    // Gone during the stream: seen by the writes that follow.
    StreamReader a(s.server->port(), "/diag");
    StreamReader b(s.server->port(), "/diag");
    ASSERT_TRUE(s.count_becomes(s.diag, 2));
    s.set(s.diag, "p1", 1000);
    ASSERT_TRUE(a.read_until_count("--frame", 1, std::chrono::seconds(5)));
    a.close();
    EXPECT_EQ(s.diag->active_connections(), 2);  // nothing written since
    ASSERT_TRUE(s.count_becomes_as_pictures_come(s.diag, 1, "p2", 2000));
    EXPECT_TRUE(b.read_until_count("--frame", 2, std::chrono::seconds(5)));
  }
  EXPECT_TRUE(s.count_becomes_as_pictures_come(s.diag, 0, "p3", 3000));
  // A new connection after all closed gets the last picture first.
  StreamReader late(s.server->port(), "/diag");
  EXPECT_TRUE(late.read_until_count("Content-Length: 2\r\n\r\np3", 1, std::chrono::seconds(5)));
  late.close();
  EXPECT_TRUE(s.count_becomes_as_pictures_come(s.diag, 0, "p4", 4000));

  // Shut-down with open connections: cancelled, uncounted once.
  StreamReader open1(s.server->port(), "/setup");
  StreamReader open2(s.server->port(), "/setup");
  ASSERT_TRUE(s.count_becomes(s.setup, 2));
  s.server->stop();
  EXPECT_EQ(s.setup->active_connections(), 0);
  EXPECT_EQ(s.diag->active_connections(), 0);
}

TEST(Streams, ClientGoneMidPartIsUncounted) {
  StreamServer s;
  {
    StreamReader r(s.server->port(), "/setup");
    ASSERT_TRUE(s.count_becomes(s.setup, 1));
    // A picture larger than the socket buffers: the client leaves while it is
    // being written.
    s.set(s.setup, std::string(16 << 20, 'x'), 5000);
    ASSERT_TRUE(r.read_until_size(1000, std::chrono::seconds(5)));
    r.close();
  }
  EXPECT_TRUE(s.count_becomes(s.setup, 0));
}

TEST(Streams, MaskModeIsValidatedAndKeptAcrossConnections) {
  StreamServer s;
  struct Case {
    const char* target;
    int status;
    const char* body;
  } refused[] = {{"/mask?mode=RAW", 400, "mode must be clean or raw, not 'RAW'"},
                 {"/mask?mode=", 400, "mode must be clean or raw, not ''"},
                 {"/mask?mode=it's", 400, "mode must be clean or raw, not \"it's\""}};
  for (const auto& c : refused) {
    auto r = HttpClient(s.server->port()).get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_EQ(s.mode->text(), "clean");
  EXPECT_EQ(s.mask->active_connections(), 0);
  StreamReader raw(s.server->port(), "/mask?mode=raw&mode=clean");
  ASSERT_TRUE(s.count_becomes(s.mask, 1));
  EXPECT_EQ(s.mode->text(), "raw");
  StreamReader clean(s.server->port(), "/mask");
  ASSERT_TRUE(s.count_becomes(s.mask, 2));
  EXPECT_EQ(s.mode->text(), "clean");
  s.set(s.mask, "PNG", 7000);
  EXPECT_TRUE(raw.read_until_count("Content-Type: image/png\r\nX-Timestamp: 7000\r\n", 1,
                                   std::chrono::seconds(5)));
}

TEST(Streams, SlowReaderGetsTheNewestAndDoesNotDelayTheFastOne) {
  StreamServer s;
  StreamReader fast(s.server->port(), "/setup");
  StreamReader slow(s.server->port(), "/setup");
  ASSERT_TRUE(s.count_becomes(s.setup, 2));
  std::string big(200000, 'b');
  for (int i = 1; i <= 30; ++i) {
    s.set(s.setup, big, i * 1000);
    ASSERT_TRUE(
        fast.read_until_count("--frame", static_cast<std::size_t>(i), std::chrono::seconds(5)))
        << i;
  }
  // The last part's headers follow its boundary and may come in a later read.
  EXPECT_TRUE(fast.read_until_count("X-Timestamp: 30000", 1, std::chrono::seconds(5)));
  // The slow reader, reading only now, never sees a backlog: it ends with the
  // newest picture and fewer parts than were produced.
  ASSERT_TRUE(slow.read_until_count("X-Timestamp: 30000", 1, std::chrono::seconds(5)));
  EXPECT_LT(slow.occurrences("--frame"), 30u);
}

}  // namespace
}  // namespace edge
