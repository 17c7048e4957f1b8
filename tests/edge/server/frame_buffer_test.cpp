// The latest-frame buffer on a loop of its own: newer pictures at once,
// waits that end on set or time out, and no wake-up lost or left over.
#include "edge/server/frame_buffer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "web/async.h"

namespace edge {
namespace {

using Clock = std::chrono::steady_clock;

DiagnosticJPEG::Picture pic(const char* s) { return std::make_shared<const std::string>(s); }

struct Got {
  std::string bytes = "none";
  double ts = -1;
  double waited = 0;
};

// Spawns a reader that records what `get` returned and how long it waited.
void reader(boost::asio::io_context& io, DiagnosticJPEG& b, double last, double timeout, Got& out,
            web::Duration delay = web::Duration::zero()) {
  boost::asio::co_spawn(
      io,
      [&b, last, timeout, &out, delay]() -> web::Task<void> {
        if (delay > web::Duration::zero()) co_await web::sleep(delay);
        auto t0 = Clock::now();
        auto [p, ts] = co_await b.get(last, timeout);
        out.waited = std::chrono::duration<double>(Clock::now() - t0).count();
        out.bytes = p ? *p : "none";
        out.ts = ts;
      },
      boost::asio::detached);
}

void set_later(boost::asio::io_context& io, DiagnosticJPEG& b, web::Duration after, const char* s,
               double ts) {
  boost::asio::co_spawn(
      io,
      [&b, after, s, ts]() -> web::Task<void> {
        co_await web::sleep(after);
        b.set(pic(s), ts);
      },
      boost::asio::detached);
}

TEST(DiagnosticJPEG, EmptyBufferWaitsTheWholeTimeout) {
  boost::asio::io_context io;
  DiagnosticJPEG b(io.get_executor());
  Got g;
  reader(io, b, 0.0, 0.2, g);
  io.run();
  EXPECT_EQ(g.bytes, "none");
  EXPECT_EQ(g.ts, 0.0);
  EXPECT_GE(g.waited, 0.19);
}

TEST(DiagnosticJPEG, NewerPictureAtOnceEqualStampWaits) {
  boost::asio::io_context io;
  DiagnosticJPEG b(io.get_executor());
  b.set(pic("old"), 5.0);
  Got newer, equal;
  reader(io, b, 0.0, 2.0, newer);
  reader(io, b, 5.0, 0.05, equal);
  io.run();
  EXPECT_EQ(newer.bytes, "old");
  EXPECT_LT(newer.waited, 0.01);
  EXPECT_EQ(equal.bytes, "none");
  EXPECT_EQ(equal.ts, 5.0);
}

TEST(DiagnosticJPEG, SetReleasesEveryWaiterWithTheNewestPicture) {
  boost::asio::io_context io;
  DiagnosticJPEG b(io.get_executor());
  b.set(pic("first"), 10.0);
  Got a, c, stale;
  reader(io, b, 10.0, 2.0, a);
  reader(io, b, 10.0, 2.0, c);
  // A set whose stamp is not newer still ends the wait.
  set_later(io, b, std::chrono::milliseconds(20), "older stamp", 9.0);
  io.run();
  EXPECT_EQ(a.bytes, "older stamp");
  EXPECT_EQ(c.bytes, "older stamp");
  EXPECT_EQ(a.ts, 9.0);
  EXPECT_LT(a.waited, 0.5);
  // Asking again with that stamp waits: the left-over wake-up is cleared.
  reader(io, b, 9.0, 0.05, stale);
  io.restart();
  io.run();
  EXPECT_EQ(stale.bytes, "none");
}

TEST(DiagnosticJPEG, BusyReaderGetsOnlyTheLatestOfTwoSets) {
  boost::asio::io_context io;
  DiagnosticJPEG b(io.get_executor());
  b.set(pic("one"), 1.0);
  b.set(pic("two"), 2.0);
  Got g;
  reader(io, b, 0.5, 2.0, g);
  io.run();
  EXPECT_EQ(g.bytes, "two");
  EXPECT_EQ(g.ts, 2.0);
}

TEST(DiagnosticJPEG, ConsumersFollowTheConnectionCount) {
  boost::asio::io_context io;
  DiagnosticJPEG b(io.get_executor());
  EXPECT_FALSE(b.has_consumers());
  b.add_connection();
  EXPECT_TRUE(b.has_consumers());
  b.add_connection();
  b.remove_connection();
  EXPECT_TRUE(b.has_consumers());
  b.remove_connection();
  EXPECT_FALSE(b.has_consumers());
}

}  // namespace
}  // namespace edge
