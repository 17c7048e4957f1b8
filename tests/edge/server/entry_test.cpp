// The server entry point: the port check naming the holder, the listen
// address, the start-up failure report, and a whole run ended by SIGINT.
#include "edge/server/entry.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <csignal>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "tests/edge/server/server_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ServerUnderTest;
using web::testing::TestServer;

// Turns the outcome of the port check into one string, so a test can compare it directly: "free"
// when the check returns, otherwise the full message of the RuntimeError. An exception of another
// type is not caught and fails the test.
std::string refusal(unsigned short port) {
  try {
    check_port_free(port);
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "free";
}

// The port in the text is fixed at 8080, while the tests probe ports picked by the system; the
// message matches all the same because it does not follow the probed port.
std::string expected(const std::string& holder) {
  return "Quillmote cannot start: port 8080 is already in use by " + holder +
         ".\n\nClose the other Quillmote window (or end its process) and start this one again. "
         "Only one Quillmote app can run at a time.";
}

std::shared_ptr<web::App> answering(int status, std::string body) {
  auto app = std::make_shared<web::App>();
  // Status and body are captured by value because the handler runs after this function has
  // returned.
  app->add_get("/api/version", [status, body](web::Request&) -> web::Task<web::Response> {
    co_return web::Response::json(status, body);
  });
  return app;
}

unsigned short free_port() {
  boost::asio::io_context io;
  // Port 0 lets the system pick an unused port. The acceptor closes on return, which leaves the
  // number unbound for the caller.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(Entry, PortCheckNamesTheHolder) {
  EXPECT_EQ(refusal(free_port()), "free");
  // A holder is named only when it answers 200 with a JSON object; a field that is absent shows as
  // "?", so {"ok": true} gives "(? v?)". An array, text that is not JSON, or a 503 with an
  // otherwise good body all fall back to "another application".
  struct Case {
    int status;
    std::string body, holder;
  } cases[] = {
      {200, R"({"ok": true, "software_id": "QM-D5", "version": "2.4.1", "channel": "stable"})",
       "another Quillmote (QM-D5 v2.4.1)"},
      {200, R"({"ok": true})", "another Quillmote (? v?)"},
      {200, R"(["QM-D5", "2.4.1"])", "another application"},
      {200, "not json", "another application"},
      {503, R"({"software_id": "QM-D5", "version": "2.4.1"})", "another application"},
  };
  for (const auto& c : cases) {
    TestServer holder(answering(c.status, c.body));
    EXPECT_EQ(refusal(holder.port()), expected(c.holder)) << c.body;
  }
}

TEST(Entry, PortCheckGivesUpOnASilentHolderAfterThreeSeconds) {
  boost::asio::io_context io;
  // Listens but never accepts: the system completes the connection from the backlog, so the check
  // connects and then waits for a reply that never comes.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal(silent.local_endpoint().port()), expected("another application"));
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound sits just under three seconds to allow for timer slack; the upper one leaves
  // room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Entry, ListenAddressFollowsRemoteAccess) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20);
  sink->set_pattern("%l %v");
  // The logger is shared by the whole process, so the sink has to come off again before the test
  // ends. pop_back removes the last sink, which is this one as long as nothing else is added in
  // between.
  get_logger("edge.server")->sinks().push_back(sink);
  auto with = [](ojson raw) {
    return [raw] { return std::make_unique<EdgeConfig>(*EdgeConfig::from_json(raw)); };
  };
  EXPECT_EQ(bind_host(with(ojson{{"auth", {{"remote_enabled", true}}}})), "0.0.0.0");
  EXPECT_EQ(bind_host(with(ojson{{"auth", ojson::object()}})), "127.0.0.1");
  EXPECT_EQ(bind_host(with(ojson::object())), "127.0.0.1");
  // Here "auth" is present but not an object, which counts as a failed read and logs a warning; a
  // missing "auth" or a missing flag just means off.
  EXPECT_EQ(bind_host(with(ojson{{"auth", true}})), "127.0.0.1");
  EXPECT_EQ(bind_host([]() -> std::unique_ptr<EdgeConfig> { throw FileError("cannot decrypt"); }),
            "127.0.0.1");
  auto lines = sink->last_formatted();
  get_logger("edge.server")->sinks().pop_back();
  std::vector<std::string> got;
  // Formatted lines keep their line ending, one or two characters depending on the platform, so it
  // is stripped before comparing.
  for (auto l : lines) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    got.push_back(l);
  }
  // Five calls give seven lines, since each of the two failed reads puts a warning before its
  // listening line.
  EXPECT_EQ(
      got, (std::vector<std::string>{"info Listening on 0.0.0.0:8080 (Remote Access ON)",
                                     "info Listening on 127.0.0.1:8080 (Remote Access off)",
                                     "info Listening on 127.0.0.1:8080 (Remote Access off)",
                                     "warning Could not read auth.remote_enabled; binding loopback",
                                     "info Listening on 127.0.0.1:8080 (Remote Access off)",
                                     "warning Could not read auth.remote_enabled; binding loopback",
                                     "info Listening on 127.0.0.1:8080 (Remote Access off)"}));
}

TEST(Entry, ATakenPortStopsStartUpWithTheReportInTheLog) {
  TestServer holder(answering(200, R"({"software_id": "QM-D5", "version": "9.9"})"));
  ServerUnderTest s;
  ServerMainOptions options;
  options.deps = s.deps;
  options.install_root = s.dir.path();
  options.port = holder.port();
  options.handle_signals = false;
  fs::path log = s.dir / "data" / "logs" / "startup_error.log";
  // Existing content shows that the report is appended: the old entry must still open the file,
  // followed by a blank line and the new header.
  testing::write_file(log, "earlier entry\n");
  EXPECT_THROW(server_main(options), RuntimeError);
  std::string text = read_file(log);
  // rfind with position 0 can match only at the start, so this is a prefix test. The text between
  // the two "=====" marks is left unchecked.
  EXPECT_EQ(text.rfind("earlier entry\n\n===== ", 0), 0u) << text;
  EXPECT_NE(text.find(" =====\nQuillmote Server start-up failed\nedge::RuntimeError: " +
                      expected("another Quillmote (QM-D5 v9.9)") + "\n"),
            std::string::npos)
      << text;
}

TEST(Entry, AnInterruptEndsServingThroughTheShutDownHook) {
  ServerUnderTest s;
  ServerMainOptions options;
  options.deps = s.deps;
  options.install_root = s.dir.path();
  options.port = free_port();
  options.handle_signals = true;
  std::promise<void> listening;
  options.on_listening = [&](unsigned short) { listening.set_value(); };
  std::exception_ptr failure;
  // server_main blocks until serving ends, so it gets its own thread. An exception leaving that
  // thread would terminate the process, hence the capture for the check after the join.
  std::thread run([&] {
    try {
      server_main(options);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // The signal must wait until the server is up; without a handler in place SIGINT would end the
  // test process itself.
  listening.get_future().wait();
  EXPECT_EQ(web::testing::HttpClient(options.port).get("/api/status").status, 200);
  ::raise(SIGINT);
  // Joining first makes it safe to read the captured exception and means shut-down has finished
  // before the counters are compared.
  run.join();
  EXPECT_FALSE(failure);
  EXPECT_EQ(s.pipeline()->starts.load(), 1);
  EXPECT_EQ(s.pipeline()->stops.load(), 1);
  EXPECT_FALSE(fs::exists(s.dir / "data" / "logs" / "startup_error.log"));
}

}  // namespace
}  // namespace edge
