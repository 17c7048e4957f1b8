// The DevTools connection against a scripted peer on an in-process pipe pair.
#include "cdp/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cdp/errors.h"
#include "process/async.h"
#include "tests/testing/asio_run.h"

namespace {

namespace asio = boost::asio;
using cdp::json;
using edge::testing::run_coro;

// The browser's side: reads our commands and writes what the test scripts.
struct Peer {
  // Two pipes form the link: the connection writes to to_w and reads from from_r, and the peer
  // holds the opposite ends. Messages in both directions end with a zero byte.
  explicit Peer(asio::io_context& io) : io(io) {
    auto [to_r, to_w] = process::make_pipe(io.get_executor());
    auto [from_r, from_w] = process::make_pipe(io.get_executor());
    commands = std::make_unique<process::RecordReader>(to_r, '\0');
    out = from_w;
    conn = cdp::Connection::open(io.get_executor(), to_w, from_r);
  }
  // Runs the loop until a whole command has arrived; the end of the pipe becomes an exception, so
  // a test cannot go on with an empty command.
  json next_command() {
    auto rec = run_coro(io, commands->next());
    if (!rec) throw std::runtime_error("no command");
    return json::parse(*rec);
  }
  // Text goes out unchecked, which lets tests send malformed messages too.
  void write(const std::string& text) { run_coro(io, out->write_all(text + std::string(1, '\0'))); }
  void reply(long long id, const json& result) {
    write(json{{"id", id}, {"result", result}}.dump());
  }

  asio::io_context& io;
  std::unique_ptr<process::RecordReader> commands;
  std::shared_ptr<process::Stream> out;
  std::shared_ptr<cdp::Connection> conn;
};

// Starts `coro` and lets it run until it waits; the result lands in `slot`.
template <typename T>
void start(asio::io_context& io, asio::awaitable<T> coro, std::optional<T>& value,
           std::string& error) {
  // value and error are captured by reference, so the caller's variables must live until the
  // coroutine finishes, which may be long after start() returns.
  asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T v) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const process::TimeoutError&) {
        // Timeouts get a fixed word so that tests need not depend on the exception's own text.
        error = "timeout";
      } catch (const std::exception& ex) {
        error = ex.what();
      }
    } else {
      value = std::move(v);
    }
  });
  // Five milliseconds of loop time are enough for a command to be written and its coroutine to
  // wait for the reply.
  edge::testing::run_for(io, std::chrono::milliseconds(5));
}

// Both commands are in flight together, so replies can be matched by id and not by order.
TEST(Connection, CommandsCarryGrowingIdsAndRepliesMatchById) {
  asio::io_context io;
  Peer peer(io);
  std::optional<json> a, b;
  std::string ea, eb;
  start(io, peer.conn->send("Browser.getVersion"), a, ea);
  start(io, peer.conn->send("Page.navigate", json{{"url", "x"}}, "S1"), b, eb);
  json c1 = peer.next_command();
  json c2 = peer.next_command();
  // Comparing the dumped text also fixes the details: ids start at 1, params is an empty object
  // when none are given, and sessionId is absent without a session.
  EXPECT_EQ(c1.dump(), R"({"id":1,"method":"Browser.getVersion","params":{}})");
  EXPECT_EQ(c2.dump(),
            R"({"id":2,"method":"Page.navigate","params":{"url":"x"},"sessionId":"S1"})");
  // Replies in the other order still find their commands.
  peer.reply(2, json{{"frameId", "F"}});
  peer.reply(1, json{{"product", "Chrome"}});
  edge::testing::run_for(io, std::chrono::milliseconds(5));
  ASSERT_TRUE(a && b) << ea << eb;
  EXPECT_EQ((*a)["product"], "Chrome");
  EXPECT_EQ((*b)["frameId"], "F");
}

// The first command fails by an error reply and the second by its own 20 ms limit, side by side on
// one connection.
TEST(Connection, ErrorReplyTimeoutAndLateReply) {
  asio::io_context io;
  Peer peer(io);
  std::optional<json> r1, r2;
  std::string e1, e2;
  start(io, peer.conn->send("Runtime.evaluate"), r1, e1);
  start(io, peer.conn->send("Page.reload", json::object(), "", std::chrono::milliseconds(20)), r2,
        e2);
  peer.write(R"({"id":1,"error":{"code":-32000,"message":"Cannot find context"}})");
  // 60 ms passes the second command's limit with room to spare, while the first is settled by its
  // reply.
  edge::testing::run_for(io, std::chrono::milliseconds(60));
  // The message is prefixed with the method, so a failure tells which command caused it.
  EXPECT_EQ(e1, "Runtime.evaluate: Cannot find context");
  EXPECT_EQ(e2, "timeout");
  // The late reply finds no waiter and changes nothing.
  peer.reply(2, json::object());
  edge::testing::run_for(io, std::chrono::milliseconds(5));
  EXPECT_FALSE(r2.has_value());
}

// The three handlers differ in their session argument: none hears every session, "A" hears that
// session, and the empty string takes events that carry no sessionId.
TEST(Connection, EventsReachTheirSessionsAndMalformedMessagesAreSkipped) {
  asio::io_context io;
  Peer peer(io);
  std::vector<std::string> seen;
  peer.conn->on("Page.loadEventFired",
                [&](const json&, const std::string& s) { seen.push_back("any:" + s); });
  peer.conn->on(
      "Page.loadEventFired", [&](const json&, const std::string& s) { seen.push_back("A:" + s); },
      "A");
  int browser_only = peer.conn->on(
      "Target.targetCreated",
      [&](const json& p, const std::string&) {
        seen.push_back("browser:" + p["targetInfo"]["targetId"].get<std::string>());
      },
      "");
  // The first line is not JSON at all; the second parses but is an array, not a message object.
  // Both are counted, and the events after them still arrive.
  peer.write("not json");
  peer.write("[1,2]");
  peer.write(R"({"method":"Page.loadEventFired","params":{},"sessionId":"A"})");
  peer.write(R"({"method":"Page.loadEventFired","params":{},"sessionId":"B"})");
  peer.write(R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"T"}}})");
  edge::testing::run_for(io, std::chrono::milliseconds(10));
  // After this the event for target U has no handler, so "browser:U" must not appear in the list.
  peer.conn->off(browser_only);
  peer.write(R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"U"}}})");
  edge::testing::run_for(io, std::chrono::milliseconds(10));
  // Session A's event reaches two handlers, in the order they were registered; session B's reaches
  // the general one.
  EXPECT_EQ(seen, (std::vector<std::string>{"any:A", "A:A", "any:B", "browser:T"}));
  EXPECT_EQ(peer.conn->malformed(), 2);
}

// Closing the peer's writing end is how a browser that went away looks to the connection.
TEST(Connection, EndOfThePipeFailsWaitingCommandsAndRunsCloseHandlers) {
  asio::io_context io;
  Peer peer(io);
  std::optional<json> r;
  std::string e;
  int closes = 0;
  peer.conn->on_close([&] { ++closes; });
  start(io, peer.conn->send("Browser.close"), r, e);
  peer.out->close();
  edge::testing::run_for(io, std::chrono::milliseconds(10));
  // The waiting command must fail instead of hanging, as no reply can come any more.
  EXPECT_EQ(e, "browser connection closed");
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(peer.conn->closed());
  // A command sent after the end is refused with ClosedError and does not wait for a reply.
  EXPECT_THROW(run_coro(io, peer.conn->send("Browser.getVersion")), cdp::ClosedError);
}

TEST(AsyncLock, WaitersTakeTheLockInArrivalOrder) {
  asio::io_context io;
  process::AsyncLock lock(io.get_executor());
  std::vector<int> order;
  // The captures live in the lambda object, not in the coroutine frame, so worker must stay alive
  // until io.run() returns.
  auto worker = [&](int n) -> asio::awaitable<void> {
    auto guard = co_await lock.lock();
    order.push_back(n);
    asio::steady_timer t(io, std::chrono::milliseconds(2));
    // Suspending while the guard is held gives the other workers a chance to cut in; a broken lock
    // would give 1, 2, 3 before -1.
    co_await t.async_wait(asio::use_awaitable);
    order.push_back(-n);
  };
  for (int i = 1; i <= 3; ++i) asio::co_spawn(io, worker(i), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
  EXPECT_FALSE(lock.locked());
}

// The first waiter runs out of time before the event is set; the two later ones wait without a
// limit and must both be woken by a single set().
TEST(Event, WakesEveryWaiterAndTimesOut) {
  asio::io_context io;
  process::Event ev(io.get_executor());
  int woken = 0, timed_out = 0;
  auto waiter = [&](process::Clock::duration t) -> asio::awaitable<void> {
    if (co_await ev.wait(t)) {
      ++woken;
    } else {
      ++timed_out;
    }
  };
  asio::co_spawn(io, waiter(std::chrono::milliseconds(1)), asio::detached);
  // 20 ms is well past the 1 ms limit, so the timeout is counted before the event is set.
  edge::testing::run_for(io, std::chrono::milliseconds(20));
  asio::co_spawn(io, waiter(process::kForever), asio::detached);
  asio::co_spawn(io, waiter(process::kForever), asio::detached);
  edge::testing::run_for(io, std::chrono::milliseconds(2));
  ev.set();
  ev.clear();  // woken waiters still report the wake-up
  // run() returns at once on a stopped context, so the stopped state is cleared before the woken
  // waiters are run.
  io.restart();
  io.run();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(timed_out, 1);
}

// With a limit of 4, the ten letters come out as "abcd", "efgh" and "ij". The empty record between
// two newlines is kept, and "last" is delivered at the end of the pipe though no newline follows
// it.
TEST(RecordReader, SplitsRecordsAndCutsOverlongOnes) {
  asio::io_context io;
  auto [r, w] = process::make_pipe(io.get_executor());
  process::RecordReader reader(r, '\n', 4);
  run_coro(io, w->write_all("ab\n\nabcdefghij\nlast"));
  w->close();
  std::vector<std::string> got;
  while (auto rec = run_coro(io, reader.next())) got.push_back(*rec);
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "", "abcd", "efgh", "ij", "last"}));
}

}  // namespace
