// CefControl against a scripted shell (command lines, ids, replies, events,
// time-outs, the close handling) and against the real quillmote-shell.
#include "edge/browser/cef_control.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "edge/core/errors.h"
#include "tests/testing/asio_run.h"
#include "tests/testing/chromium.h"
#include "tests/testing/http_server.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/temp_folder.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using edge::ojson;
using edge::testing::run_coro;

std::string error_of(asio::io_context& io, asio::awaitable<void> coro) {
  try {
    run_coro(io, std::move(coro));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class FakeShell : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp / "shell"); }
  void scenario(const ojson& sc) {
    edge::testing::write_file(tmp / "shell" / "scenario.json", sc.dump());
    fs::copy_file(fs::path(QM_SOURCE_DIR) / "tests/edge/browser/fake_shell.py", exe(),
                  fs::copy_options::overwrite_existing);
    fs::permissions(exe(), fs::perms::owner_all, fs::perm_options::add);
  }
  fs::path exe() const { return tmp / "shell" / "quillmote-shell"; }
  edge::ShellSetup setup() const {
    edge::ShellSetup s;
    s.shell_exe = exe();
    s.shell_cache = tmp / "cache";
    s.project_root = tmp.path();
    return s;
  }
  // Roomy waits: the fake is a Python script, and the machine may be busy.
  std::unique_ptr<edge::CefControl> make(const std::string& profile = "browser_profile",
                                         double ready_s = 5) {
    edge::CefTimings t;
    t.ready = ready_s;
    t.reply = 1.5;
    t.stop = 1;
    t.ping = 0.3;
    t.front_pause = 0.05;
    return std::make_unique<edge::CefControl>(io.get_executor(), profile, setup(), t);
  }
  // The command lines the fake received, in order.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    std::ifstream in(tmp / "shell" / "received.txt");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ARGS ", 0) != 0) out.push_back(line);
    }
    return out;
  }
  edge::StartArgs args(bool kiosk = false) {
    edge::StartArgs a;
    a.content_url = "u";
    a.kiosk_mode = kiosk;
    return a;
  }
  void settle(int ms = 50) { edge::testing::run_for(io, std::chrono::milliseconds(ms)); }

  edge::testing::TempFolder tmp;
  asio::io_context io;
  edge::testing::LogCapture log{"edge.cef_control"};
};

TEST_F(FakeShell, CommandLineRows) {
  auto c = make();
  auto cmd = c->command_line(args(true));
  ASSERT_EQ(cmd.size(), 11u);
  EXPECT_EQ(cmd[0], exe().string());
  EXPECT_EQ(cmd[1], "--mode=kiosk");
  EXPECT_EQ(cmd[2], "--url=u");
  EXPECT_EQ(cmd[3], "--cache=" + (tmp / "cache" / "browser_profile").string());
  EXPECT_EQ(cmd[4], "--width=1920");
  EXPECT_EQ(cmd[5], "--height=1080");
  EXPECT_EQ(cmd[6], "--parent-pid=" + std::to_string(::getpid()));
  EXPECT_EQ(cmd[7], "--app-id=HalveryInteractive.Quillmote");
  EXPECT_EQ(cmd[8], "--relaunch-cmd=\"" + (tmp / "build/deploy/Quillmote.exe").string() + "\"");
  EXPECT_EQ(cmd[9], "--relaunch-name=Quillmote Desktop");
  EXPECT_EQ(cmd[10], "--relaunch-icon=" + (tmp / "deploy/windows/icon.ico").string() + ",0");

  edge::StartArgs a = args();
  a.screen_position = std::make_pair(0, 0);
  a.placement = std::array<int, 4>{100, 50, 1280, 720};
  a.device_scale = 0.0;
  a.window_state = "maximized";
  a.window_size = std::make_pair(800, 600);
  cmd = c->command_line(a);
  std::vector<std::string> middle(cmd.begin() + 4, cmd.begin() + 12);
  EXPECT_EQ(middle, (std::vector<std::string>{"--width=800", "--height=600",
                                              "--parent-pid=" + std::to_string(::getpid()), "--x=0",
                                              "--y=0", "--placement=100,50,1280,720", "--scale=0.0",
                                              "--state=maximized"}));
  a.window_state = "normal";
  cmd = c->command_line(a);
  EXPECT_EQ(std::count_if(cmd.begin(), cmd.end(),
                          [](const std::string& s) { return s.rfind("--state=", 0) == 0; }),
            0);
}

TEST_F(FakeShell, StartRefusalsKeepZoomAndShape) {
  edge::ShellSetup none = setup();
  none.shell_exe.reset();
  edge::CefControl windows_only(io.get_executor(), "p", none);
  EXPECT_EQ(error_of(io, windows_only.start(args())), "quillmote-shell is Windows only");
  auto c = make();
  edge::StartArgs a = args(false);
  a.zoom_level = 1.256;
  EXPECT_EQ(error_of(io, c->start(a)), "quillmote-shell not found at " + exe().string() +
                                           ". From source, run tools\\build_shell first.");
  EXPECT_DOUBLE_EQ(c->zoom_level(), 1.26);
  EXPECT_FALSE(c->is_kiosk());
  EXPECT_FALSE(c->is_running());
}

TEST_F(FakeShell, IdsLinesRepliesAndStop) {
  scenario({{"ready", {{"width", 1280}, {"height", 720}}}});
  auto c = make();
  run_coro(io, c->start(args()));
  EXPECT_TRUE(c->is_running());
  EXPECT_EQ(c->viewport(), std::make_pair(1280, 720));
  EXPECT_TRUE(log.has("INFO Shell started (window): u (viewport 1280x720)"));
  run_coro(io, c->click(0.5, 0.25));
  EXPECT_TRUE(log.has("INFO Click at (960, 270) [norm: 0.500, 0.250]"));
  ojson pong = run_coro(io, c->send("ping"));
  EXPECT_EQ(pong.dump(), R"({"id":3,"ok":true})");
  run_coro(io, c->stop());
  EXPECT_FALSE(c->is_running());
  EXPECT_EQ(c->pid(), -1);
  EXPECT_TRUE(log.has("INFO Shell stopped"));
  auto lines = received();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 31), R"({"id": 1, "op": "eval", "js": ")");
  EXPECT_EQ(lines[1], R"({"id": 2, "op": "click", "x": 0.5, "y": 0.25})");
  EXPECT_EQ(lines[3], R"({"id": 4, "op": "quit"})");
  // A new shell goes on counting; stop twice only logs.
  run_coro(io, c->start(args()));
  run_coro(io, c->stop());
  run_coro(io, c->stop());
  EXPECT_EQ(received()[4].substr(0, 9), R"({"id": 5,)");
  EXPECT_EQ(log.count("INFO Shell stopped"), 3);
}

TEST_F(FakeShell, ErrorRepliesAndTimeouts) {
  scenario({{"ready", {{"width", 1920}, {"height", 1080}}},
            {"replies",
             {{"click", {{"ok", false}, {"fields", {{"error", "no browser"}}}}},
              {"gesture", {{"ok", false}}},
              {"move", {{"silent", true}}},
              {"minimize", {{"ok", false}}},
              {"bounds", {{"fields", {{"left", 1}, {"top", 2}, {"width", 3}, {"height", 4}}}}}}}});
  auto c = make();
  run_coro(io, c->start(args()));
  run_coro(io, c->click(0.1, 0.1));
  EXPECT_TRUE(log.has("ERROR Click dispatch error: no browser"));
  EXPECT_EQ(error_of(io,
                     [&]() -> asio::awaitable<void> {
                       ojson f{{"action", "escape"}};
                       co_await c->send("gesture", f);
                     }()),
            "gesture failed");
  run_coro(io, c->execute_gesture_action("escape"));
  EXPECT_TRUE(log.has("ERROR Gesture action error: gesture failed"));
  run_coro(io, c->execute_gesture_action(""));
  EXPECT_TRUE(log.has("WARNING Unknown gesture action: "));
  log.clear();
  run_coro(io, c->move_cursor(0.5, 0.5));  // lost without a line
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(c->pending(), 0u);
  EXPECT_FALSE(run_coro(io, c->minimize_os_window()));
  EXPECT_TRUE(log.has("WARNING Could not minimise the window: minimize failed"));
  EXPECT_FALSE(run_coro(io, c->window_bounds()).has_value());
  EXPECT_TRUE(log.has("DEBUG Could not read window bounds: 'windowState'"));
  run_coro(io, c->stop());
  // Not running: nothing is sent, nothing logged; zoom still moves.
  log.clear();
  std::size_t sent = received().size();
  run_coro(io, c->click(0.5, 0.5));
  EXPECT_FALSE(run_coro(io, c->navigate("x")));
  EXPECT_FALSE(run_coro(io, c->restore_os_window()));
  EXPECT_EQ(run_coro(io, c->zoom_in()), 1.1);
  EXPECT_EQ(received().size(), sent);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FakeShell, ReaderLogsEventsAndSkipsNoise) {
  scenario({{"ready", {{"width", 1280}, {"height", 720}}},
            {"after_ready",
             {"[1044:ERROR:gpu_init.cc] not json",
              "5",
              "",
              "   ",
              {{"event", "console"}, {"level", 1}, {"text", "v"}, {"source", "s"}, {"line", 3}},
              {{"event", "console"}, {"level", 2}, {"text", "i"}, {"source", "s"}, {"line", 4}},
              {{"event", "console"}, {"text", "n"}, {"source", "s"}, {"line", 5}},
              {{"event", "gpu"}, {"renderer", "ANGLE (SwiftShader Device)"}},
              {{"event", "gpu"}, {"renderer", "none"}},
              {{"event", "gpu"}, {"renderer", "NVIDIA RTX"}},
              {{"event", "gpu"}},
              {{"event", "capabilities"}, {"pdf", true}},
              {{"event", "load_error"}, {"code", -102}, {"error", "net::E"}, {"url", "http://x"}},
              {{"event", "ready"}, {"height", 0}},
              {{"event", "stats"}, {"fps", 60}}}}});
  auto c = make("content_profile");
  run_coro(io, c->start(args()));
  settle(200);
  for (const char* line :
       {"DEBUG shell[content_profile]: [1044:ERROR:gpu_init.cc] not json",
        "DEBUG shell[content_profile]: 5", "DEBUG page[content_profile] v (s:3)",
        "WARNING page[content_profile] i (s:4)", "DEBUG page[content_profile] n (s:5)",
        "ERROR GPU renderer (content_profile): ANGLE (SwiftShader Device)",
        "ERROR GPU renderer (content_profile): none",
        "INFO GPU renderer (content_profile): NVIDIA RTX", "INFO GPU renderer (content_profile): ",
        "DEBUG shell[content_profile] page capabilities: pdf=True",
        "ERROR Shell page failed to load: net::E (http://x)"}) {
    EXPECT_TRUE(log.has(line)) << line;
  }
  EXPECT_EQ(c->viewport(), std::make_pair(1280, 720));  // width missing, height 0: kept
  EXPECT_EQ(log.count("DEBUG shell[content_profile]: "), 0);
  // Replies still arrive after the noise.
  EXPECT_EQ(run_coro(io, c->send("ping"))["ok"], true);
  run_coro(io, c->stop());
}

TEST_F(FakeShell, ShellThatExitsAtOnceRunsTheCloseHandlingOnce) {
  scenario({{"exit_at_start", true}});
  auto c = make();
  int calls = 0;
  c->set_user_close_handler([&] { ++calls; });
  EXPECT_EQ(error_of(io, c->start(args())), "quillmote-shell exited while loading u");
  EXPECT_TRUE(log.has("WARNING Shell (browser_profile) exited on its own"));
  EXPECT_TRUE(log.has("DEBUG shell[browser_profile]: bad --mode=x"));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(c->is_running());
}

TEST_F(FakeShell, OperatorCloseWithAndWithoutCallback) {
  // The operator's close arrives while the window runs; the shell then ends.
  scenario({{"ready", {{"width", 800}, {"height", 600}}},
            {"replies", {{"ping", {{"lines", {{{"event", "closed"}}}}, {"exit_after", true}}}}}});
  auto close_window = [&](edge::CefControl& c) {
    run_coro(io, c.send("ping"));
    settle(300);
  };
  {
    auto c = make();
    int calls = 0;
    c->set_user_close_handler([&] {
      ++calls;
      throw std::runtime_error("boom");
    });
    run_coro(io, c->start(args()));
    close_window(*c);
    EXPECT_FALSE(c->is_running());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.count("INFO Window closed by operator - shutting down"), 1);
    EXPECT_TRUE(log.has("ERROR User-close handler failed: boom"));
    run_coro(io, c->stop());
  }
  log.clear();
  auto c = make();
  run_coro(io, c->start(args()));
  close_window(*c);
  EXPECT_TRUE(log.has("INFO Window closed by operator (server keeps running)"));
  EXPECT_FALSE(log.has("WARNING Shell (browser_profile) exited on its own"));
  run_coro(io, c->stop());
}

TEST_F(FakeShell, NeverReadyStartFailsAndEndsTheShell) {
  scenario({{"replies", {{"quit", {{"silent", true}}}}}, {"exit_on_eof", false}});
  auto c = make("browser_profile", 2);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(io, c->start(args())), "quillmote-shell did not load u within 2s");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(c->is_running());
  EXPECT_EQ(c->pid(), -1);  // quit unanswered, killed after the exit wait
}

TEST_F(FakeShell, StopFailsWaitingCommandsAndHealthCheckTimesOut) {
  scenario({{"ready", {{"width", 800}, {"height", 600}}},
            {"replies", {{"ping", {{"silent", true}}}, {"bounds", {{"silent", true}}}}}});
  auto c = make();
  run_coro(io, c->start(args()));
  std::string waiting;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await c->send("bounds", ojson::object(), 30.0);
        } catch (const std::exception& e) {
          waiting = e.what();
        }
      },
      asio::detached);
  settle(50);
  EXPECT_FALSE(run_coro(io, c->is_healthy()));
  EXPECT_FALSE(c->is_running());
  run_coro(io, c->stop());
  settle(10);
  EXPECT_EQ(waiting, "shell stopped");
}

TEST_F(FakeShell, BringToFrontAttempts) {
  scenario({{"ready", {{"width", 800}, {"height", 600}}},
            {"replies",
             {{"front", ojson::array({{{"fields", {{"front", false}}}},
                                      {{"fields", {{"front", false}}}},
                                      {{"fields", {{"front", true}}}},
                                      {{"ok", false}, {"fields", {{"error", "no window"}}}}})}}}});
  auto c = make();
  run_coro(io, c->start(args()));
  run_coro(io, c->bring_to_front());
  EXPECT_TRUE(log.has("INFO Shell window is in front (attempt 3)"));
  run_coro(io, c->bring_to_front());
  EXPECT_TRUE(log.has("ERROR Could not raise the window: no window"));
  auto lines = received();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("\"front\"") != std::string::npos; }),
      4);
  run_coro(io, c->fullscreen());
  EXPECT_TRUE(
      log.has("WARNING fullscreen() on a titled window is not supported by the shell; "
              "relaunch in kiosk mode instead"));
  EXPECT_FALSE(run_coro(io, c->window_monitor()).has_value());
  run_coro(io, c->stop());
}

TEST_F(FakeShell, RelaunchEndsThePreviousShell) {
  scenario({{"ready", {{"width", 800}, {"height", 600}}}});
  auto c = make();
  run_coro(io, c->start(args()));
  int first = c->pid();
  run_coro(io, c->start(args()));
  EXPECT_NE(c->pid(), first);
  EXPECT_NE(::kill(first, 0), 0);  // reaped, no zombie left
  EXPECT_TRUE(c->is_running());
  run_coro(io, c->stop());
}

TEST(ZoomSteps, ClampAndStayOnHundredths) {
  EXPECT_EQ(edge::zoom_step_in(2.45), 2.5);
  EXPECT_EQ(edge::zoom_step_in(2.5), 2.5);
  EXPECT_EQ(edge::zoom_step_out(0.55), 0.5);
  EXPECT_EQ(edge::zoom_step_out(0.5), 0.5);
  EXPECT_EQ(edge::zoom_step_out(0.7), 0.6);
  double z = 1.0;
  for (int i = 1; i <= 15; ++i) z = edge::zoom_step_in(z);
  EXPECT_EQ(z, 2.5);
  z = 1.0;
  for (int i = 1; i <= 10; ++i) {
    z = edge::zoom_step_in(z);
    EXPECT_EQ(z, std::round((1.0 + 0.1 * i) * 100) / 100);
  }
}

}  // namespace
