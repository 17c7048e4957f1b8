// quillmote-shell for real: the built program, headless Chromium, pages
// served by the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "tests/shell/shell_runner.h"
#include "tests/testing/chromium.h"
#include "tests/testing/http_server.h"
#include "tests/testing/temp_folder.h"

namespace {

using shell_testing::json;
using shell_testing::ShellRunner;

// Records what reaches the page, so a test can read real input events back through eval. Its own
// script sends no request to the server, so the kiosk exit call seen after Escape does not come
// from this text.
const char* const kContentPage = R"(<html><body style="margin:0">
<div style="width:100%;height:100%">content</div>
<script>
window.clicks = []; window.moves = []; window.keys = [];
addEventListener('click', e => clicks.push([e.clientX, e.clientY]));
addEventListener('mousemove', e => moves.push([e.clientX, e.clientY]));
addEventListener('keydown', e => keys.push(e.key));
console.log('content ready');
</script></body></html>)";

// A wrapper whose content frame offers page turning.
const char* const kWrapperPage = R"(<html><body style="margin:0">
<iframe id="contentFrame" src="/viewer.html" style="width:100%;height:100%;border:0"></iframe>
</body></html>)";
// Holds turns apart from keys, so a test sees whether a gesture called the page functions or
// arrived as a key press.
const char* const kViewerPage = R"(<html><body><script>
window.turns = []; window.keys = [];
window.nextPage = () => turns.push('next');
window.prevPage = () => turns.push('prev');
addEventListener('keydown', e => keys.push(e.key));
</script></body></html>)";

class ShellIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_CHROMIUM();
    // The pages are in place before a test starts the shell, so its first load finds them.
    server.page("/content.html", kContentPage);
    server.page("/wrapper.html", kWrapperPage);
    server.page("/viewer.html", kViewerPage);
  }
  std::vector<std::string> args(const std::string& url, std::vector<std::string> more = {}) {
    // The cache lies in the fixture's own folder, and gtest builds a new fixture for each test, so
    // browser data does not pass from one test to the next.
    std::vector<std::string> a = {"--mode=window", "--url=" + url,
                                  "--cache=" + (tmp / "cache").string()};
    for (auto& m : more) a.push_back(m);
    return a;
  }
  // The shell runner is a local of the test body, so it is gone before the server and the folder
  // it uses are taken down.
  edge::testing::HttpServer server;
  edge::testing::TempFolder tmp;
};

TEST_F(ShellIntegration, ReadyPointerKeysEvalAndQuit) {
  ShellRunner sh(args(server.url("/content.html"), {"--width=800", "--height=600"}));
  json started = sh.wait_event("started");
  EXPECT_EQ(started["mode"], "window");
  EXPECT_EQ(started["url"], server.url("/content.html"));
  EXPECT_EQ(started["pid"], sh.proc->pid());
  EXPECT_FALSE(started.contains("app_id"));
  json ready = sh.wait_event("ready");
  EXPECT_EQ(ready["width"], 800);
  EXPECT_EQ(ready["height"], 600);
  EXPECT_EQ(ready["url"], server.url("/content.html"));
  json console = sh.console("content ready");
  EXPECT_EQ(console["source"], server.url("/content.html"));
  EXPECT_EQ(sh.wait_event("capabilities")["pdf"], false);
  EXPECT_TRUE(sh.wait_event("gpu")["renderer"].is_string());

  // 0.25 * 800 = 200 and 0.75 * 600 = 450; the page must later report the same point.
  EXPECT_EQ(sh.call(json{{"id", 1}, {"op", "click"}, {"x", 0.25}, {"y", 0.75}}).dump(),
            R"({"id":1,"ok":true,"x":200,"y":450})");
  EXPECT_EQ(sh.call(json{{"id", 2}, {"op", "move"}, {"x", 1.0}, {"y", 0.0}})["x"], 799);
  EXPECT_EQ(sh.call(json{{"id", 3}, {"op", "gesture"}, {"action", "dial_up"}})["via"], "key");
  EXPECT_EQ(sh.call(json{{"id", 4}, {"op", "gesture"}, {"action", "escape"}})["via"], "key");
  EXPECT_EQ(
      sh.call(json{{"id", 5},
                   {"op", "eval"},
                   {"js", "console.log('values ' + JSON.stringify([clicks, moves.at(-1), keys]))"}})
          .dump(),
      R"({"id":5,"ok":true})");
  // The keys came from the two gestures, and 1.0 across 800 pixels is pixel 799, the last one
  // inside the view.
  EXPECT_EQ(sh.console("values ")["text"], R"(values [[[200,450]],[799,0],["ArrowUp","Escape"]])");
  // Escape on a content page asks the server to close the content.
  EXPECT_TRUE(server.wait_for_request("POST /api/kiosk/exit", std::chrono::seconds(5)));
  EXPECT_EQ(sh.call(json{{"id", 6}, {"op", "ping"}})["loaded"], true);
  json bounds = sh.call(json{{"id", 7}, {"op", "bounds"}});
  EXPECT_EQ(bounds["windowState"], "normal");
  EXPECT_EQ(sh.call(json{{"id", 8}, {"op", "quit"}}).dump(), R"({"id":8,"ok":true})");
  EXPECT_EQ(sh.wait_exit(), 0);
  EXPECT_EQ(sh.count_events("closed"), 0);
}

// The shell's windows have no zoom keys: "+", "=" and "-" post nothing,
// while Escape pressed after them still reaches the server.
TEST_F(ShellIntegration, ZoomKeysPostNothing) {
  ShellRunner sh(args(server.url("/content.html")));
  sh.wait_event("ready");
  sh.call(json{{"id", 1},
               {"op", "eval"},
               {"js",
                "for (const key of ['+', '=', '-', 'Escape'])"
                "  dispatchEvent(new KeyboardEvent('keydown', {key}));"}});
  // Escape was sent last, so its request is the sign to look through the list, with no fixed wait.
  // It has to be an ASSERT, since an empty list would pass the loop below.
  ASSERT_TRUE(server.wait_for_request("POST /api/kiosk/exit", std::chrono::seconds(5)));
  for (const auto& r : server.requests()) EXPECT_EQ(r.find("/api/zoom"), std::string::npos) << r;
}

TEST_F(ShellIntegration, PageTurningContentFrame) {
  ShellRunner sh(args(server.url("/wrapper.html")));
  sh.wait_event("ready");
  // A report with pdf false is passed over. The event name is tested first because replies have no
  // pdf field, and reading a missing key from a const json object is not allowed.
  json caps = sh.wait_for([](const json& j) {
    return j.value("event", std::string()) == "capabilities" && j["pdf"] == true;
  });
  ASSERT_FALSE(caps.is_null());
  EXPECT_EQ(sh.call(json{{"id", 1}, {"op", "gesture"}, {"action", "navigate_forward"}})["via"],
            "pdf");
  EXPECT_EQ(sh.call(json{{"id", 2}, {"op", "gesture"}, {"action", "navigate_back"}})["via"], "pdf");
  // Keys reach the focused content frame.
  EXPECT_EQ(sh.call(json{{"id", 3}, {"op", "gesture"}, {"action", "next_slide"}})["via"], "key");
  // Frame and wrapper come from one server, so the script may reach into the frame. The two page
  // turns left no keys, and next_slide left only ArrowRight.
  sh.call(json{{"id", 4},
               {"op", "eval"},
               {"js",
                "var w = document.getElementById('contentFrame').contentWindow;"
                "console.log('frame ' + JSON.stringify([w.turns, w.keys]))"}});
  EXPECT_EQ(sh.console("frame ")["text"], R"(frame [["next","prev"],["ArrowRight"]])");
}

TEST_F(ShellIntegration, LoadErrorForADeadAddress) {
  std::string dead = "http://127.0.0.1:" + std::to_string(edge::testing::dead_port()) + "/gone";
  ShellRunner sh(args(dead));
  json e = sh.wait_event("load_error");
  // Comparing the dumped text also fixes the order of the fields.
  EXPECT_EQ(e.dump(),
            R"({"event":"load_error","code":-102,"error":"net::ERR_CONNECTION_REFUSED","url":")" +
                dead + "\"}");
}

TEST_F(ShellIntegration, OffscreenShotWritesAPngOfThePage) {
  ShellRunner sh({"--mode=offscreen", "--shot", "--width=640", "--height=360",
                  "--url=" + server.url("/content.html"), "--cache=" + (tmp / "cache").string()});
  json ready = sh.wait_event("ready");
  EXPECT_EQ(ready["width"], 640);
  EXPECT_EQ(sh.call(json{{"id", 1}, {"op", "bounds"}})["error"], "no window");
  EXPECT_EQ(sh.call(json{{"id", 2}, {"op", "minimize"}}).dump(), R"({"id":2,"ok":false})");
  std::string path = (tmp / "shot.png").string();
  json r = sh.call(json{{"id", 3}, {"op", "shot"}, {"path", path}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["width"], 640);
  EXPECT_EQ(r["height"], 360);
  std::string png = edge::testing::read_file(path);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The file is read only after the reply, and the equal sizes show that it was complete by then.
  EXPECT_EQ(r["bytes"], png.size());
}

TEST_F(ShellIntegration, ParentExitEndsTheShellWithoutClosed) {
  boost::asio::io_context io;
  process::SpawnOptions parent_opts;
  parent_opts.argv = {"/bin/sleep", "30"};
  auto parent = process::ChildProcess::spawn(io.get_executor(), parent_opts);
  ShellRunner sh(
      args(server.url("/content.html"), {"--parent-pid=" + std::to_string(parent->pid())}));
  // The kill waits for ready, so the parent watch is tested on a running shell and not during its
  // start.
  sh.wait_event("ready");
  parent->kill();
  EXPECT_EQ(sh.wait_exit(), 0);
  EXPECT_TRUE(
      sh.saw_line("parent pid " + std::to_string(parent->pid()) + " exited; shutting down"));
  EXPECT_EQ(sh.count_events("closed"), 0);
}

TEST_F(ShellIntegration, KilledBrowserGivesClosed) {
  ShellRunner sh(args(server.url("/content.html")));
  sh.wait_event("ready");
  int pid = sh.proc->pid();
  // Linux lists the child process ids of a thread here, split by spaces; the first one is taken as
  // the browser.
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  int browser = 0;
  children >> browser;
  // browser keeps 0 if the list is empty or cannot be read, and kill with pid 0 would signal the
  // test's own process group, so this check must stop the test first.
  ASSERT_GT(browser, 0);
  ::kill(browser, SIGKILL);
  // A browser that dies without a quit command is reported as closed, yet the shell still ends
  // with status 0.
  EXPECT_FALSE(sh.wait_event("closed").is_null());
  EXPECT_EQ(sh.wait_exit(), 0);
}

TEST_F(ShellIntegration, BadCommandLinesEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--url=http://a"}, "usage: quillmote-shell.exe --mode=window|kiosk|offscreen"},
      {{"--mode=Kiosk", "--url=u", "--cache=c"}, "bad --mode=Kiosk"},
      {{"--url=u", "--cache=c", "--x=99999999999", "--y=0"}, "bad --x=99999999999"},
  };
  for (const auto& c : cases) {
    ShellRunner sh(c.args);
    EXPECT_EQ(sh.wait_exit(), 1);
    ASSERT_FALSE(sh.raw.empty());
    // rfind with start 0 can match only at the front, so this tests for a prefix, and the usage
    // text may go on after it.
    EXPECT_EQ(sh.raw[0].rfind(c.line, 0), 0u) << sh.raw[0];
    // A refused command line ends the program before the started event, so only plain text has
    // come out.
    EXPECT_TRUE(sh.seen.empty());
  }
}

}  // namespace
