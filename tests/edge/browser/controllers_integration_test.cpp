// The same pages driven through CefControl (with the real quillmote-shell)
// and through BrowserControl, both on headless Chromium: clicks land at the
// mapped pixel, the key script forwards Escape from a cross-origin frame
// (and from nowhere else), zoom clamps at 0.5 and 2.5.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>

#include "edge/browser/browser_control.h"
#include "edge/browser/cef_control.h"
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

// The content frame comes from the other origin; a second frame tries to
// pass itself off as the content frame.
std::string wrapper_page(const edge::testing::HttpServer& s) {
  // Each raw string ends at the first )" it meets, so src=" closes one literal and the next begins
  // with the quote that ends the attribute. Both frames stay within the top left 100x170 pixels. A
  // click at 0.25/0.75 of an 800x600 viewport is pixel 200/450, outside them, so it reaches the
  // top document's listener; a click inside a frame would not bubble up to it. The timer reports
  // zoom only when it differs from the last value seen, so quick steps between two ticks may go
  // unreported.
  return R"(<html><body style="margin:0;height:100vh">
<iframe id="contentFrame" src=")" +
         s.url("/frame.html", "localhost") +
         R"(" style="position:absolute;left:0;top:0;width:100px;height:100px;border:0"></iframe>
<iframe id="other" src=")" +
         s.url("/frame.html#intruder", "localhost") +
         R"(" style="position:absolute;left:0;top:120px;width:50px;height:50px;border:0"></iframe>
<script>
addEventListener('click', e => fetch('/clicked/' + e.clientX + '/' + e.clientY));
let z = null;
setInterval(() => {
  const v = document.documentElement.style.zoom;
  if (v !== z) { z = v; fetch('/zoom/' + (v || 'none')); }
}, 20);
</script></body></html>)";
}

// Both frames load this one page. The hash is never sent to the server, so one registered path
// serves both, and only the frame opened with #intruder posts the message. Its fields have the
// shape of a key message, which leaves the sending frame as the thing that tells it apart.
const char* const kFramePage = R"(<html><body>frame<script>
if (location.hash === '#intruder') {
  window.top.postMessage({type: 'qm-key', key: 'Escape', code: 'Escape'}, '*');
}
</script></body></html>)";

// Each test creates its controller as a local, so the controller is destroyed before the fixture's
// io_context, temp folder and server.
class Controllers : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_CHROMIUM();
    // The wrapper holds the server's own URLs, so it can only be built once the server exists.
    server.page("/wrapper.html", wrapper_page(server));
    server.page("/frame.html", kFramePage);
    server.page("/ui/kiosk.html", "<html><body>manager</body></html>");
  }
  // Runs the io_context for the given time instead of sleeping, because the controller's
  // coroutines and event handlers only make progress while io runs.
  void settle(int ms) { edge::testing::run_for(io, std::chrono::milliseconds(ms)); }
  // Alternates a 1 ms look at the server with 10 ms of io work until the line turns up or the time
  // is over. Waiting on the server alone would stall the controller whose work is meant to cause
  // the request. The line must match method and path, as in "GET /zoom/2.5".
  bool request(const std::string& line, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (server.wait_for_request(line, std::chrono::milliseconds(1))) return true;
      settle(10);
    }
    return false;
  }
  // Waits the whole time before looking, since a request that comes late must still count. Call it
  // before the step that causes the same request legitimately: drive() checks for the kiosk exit
  // before either test sends its own Escape.
  bool no_request(const std::string& line, int ms) {
    settle(ms);
    for (const auto& r : server.requests()) {
      if (r == line) return false;
    }
    return true;
  }

  // The shared script of both controllers.
  void drive(edge::WindowController& c) {
    // The expected pixel is worked out from the viewport the controller reports, so the check
    // holds for any window size.
    auto [w, h] = c.viewport();
    run_coro(io, c.click(0.25, 0.75));
    // Fractions are cut, not rounded: 0.75 of a height of 602 is 451.5 and must arrive as 451.
    std::string pixel = "GET /clicked/" + std::to_string(static_cast<int>(std::trunc(0.25 * w))) +
                        "/" + std::to_string(static_cast<int>(std::trunc(0.75 * h)));
    EXPECT_TRUE(request(pixel)) << pixel;
    // The intruder frame's message is not taken for a key of the content.
    EXPECT_TRUE(no_request("POST /api/kiosk/exit", 300));
    double z = 1.0;
    // Only the last returned value is kept, and EXPECT_EQ on a double wants exactly 2.5. A sum
    // that drifted to 2.5000000000000004 would fail here, and the page would also report another
    // path than /zoom/2.5.
    for (int i = 0; i < 16; ++i) z = run_coro(io, c.zoom_in());
    EXPECT_EQ(z, 2.5);
    EXPECT_TRUE(request("GET /zoom/2.5"));
    // Starts from the upper limit left by the loop above, so these 25 steps have to cover the
    // whole range of 2.0 down to 0.5.
    for (int i = 0; i < 25; ++i) z = run_coro(io, c.zoom_out());
    EXPECT_EQ(z, 0.5);
    EXPECT_TRUE(request("GET /zoom/0.5"));
  }

  edge::testing::HttpServer server;
  edge::testing::TempFolder tmp;
  asio::io_context io;
};

TEST_F(Controllers, CefControlWithTheRealShell) {
  // The capture is set up before the controller starts, otherwise the start line checked below
  // would be missed.
  edge::testing::LogCapture log("edge.cef_control");
  edge::ShellSetup setup;
  setup.shell_exe = fs::path(QM_BINARY_DIR) / "shell" / "quillmote-shell";
  setup.shell_cache = tmp / "cache";
  setup.project_root = tmp.path();
  edge::CefControl c(io.get_executor(), "content_profile", setup);
  edge::StartArgs a;
  a.content_url = server.url("/wrapper.html");
  a.kiosk_mode = false;
  a.window_size = std::make_pair(800, 600);
  run_coro(io, c.start(a));
  EXPECT_EQ(c.viewport(), std::make_pair(800, 600));
  EXPECT_TRUE(log.has("INFO Shell started (window): " + a.content_url + " (viewport 800x600)"));
  drive(c);
  EXPECT_TRUE(run_coro(io, c.is_healthy()));
  // The shell's probe focused the content frame: Escape reaches its
  // document and comes back to the top page as a key message.
  run_coro(io, c.execute_gesture_action("escape"));
  EXPECT_TRUE(request("POST /api/kiosk/exit"));
  EXPECT_TRUE(log.has("INFO Gesture action: escape"));
  auto bounds = run_coro(io, c.window_bounds());
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ((*bounds)["windowState"], "normal");
  // On the Kiosk Manager Escape minimises the manager's window.
  EXPECT_TRUE(run_coro(io, c.navigate(server.url("/ui/kiosk.html"))));
  run_coro(io, c.execute_gesture_action("escape"));
  EXPECT_TRUE(request("POST /api/browser/minimize"));
  // The pid is read while the shell still runs, so the process can be looked up after stop().
  int pid = c.pid();
  run_coro(io, c.stop());
  EXPECT_FALSE(c.is_running());
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody has waited for still exists, so stop() has to reap the shell as well as end it.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(Controllers, BrowserControlOverDevTools) {
  edge::testing::LogCapture log("edge.browser_control");
  edge::BrowserSetup setup;
  setup.project_root = tmp.path();
  setup.headless = true;
  edge::BrowserControl c(io.get_executor(), "content_profile", setup);
  int closes = 0;
  c.set_user_close_handler([&] { ++closes; });
  edge::StartArgs a;
  a.content_url = server.url("/wrapper.html");
  a.window_size = std::make_pair(800, 600);
  run_coro(io, c.start(a));
  // An ASSERT, because the rest of the test calls c.page() and needs a running browser.
  ASSERT_TRUE(c.is_running());
  // The size is read back from the controller rather than taken as the 800x600 asked for; the log
  // line has to agree with what the controller reports.
  auto [w, h] = c.viewport();
  EXPECT_TRUE(log.has("INFO Browser started: " + a.content_url + " (viewport " + std::to_string(w) +
                      "x" + std::to_string(h) + ")"));
  drive(c);
  // Escape typed inside the cross-origin content frame.
  run_coro(io, c.page()->evaluate("document.getElementById('contentFrame').focus()"));
  run_coro(io, c.execute_gesture_action("escape"));
  EXPECT_TRUE(request("POST /api/kiosk/exit"));
  EXPECT_TRUE(log.has("INFO Key press: Escape (close content)"));
  // No page-turn functions: the key follows, labelled as the page turn.
  run_coro(io, c.execute_gesture_action("navigate_forward"));
  EXPECT_TRUE(log.has("INFO Key press: ArrowRight (NEXT page)"));
  auto bounds = run_coro(io, c.window_bounds());
  ASSERT_TRUE(bounds.has_value());
  for (const char* k : {"left", "top", "width", "height", "windowState"}) {
    EXPECT_TRUE(bounds->contains(k)) << k;
  }
  run_coro(io, c.minimize());
  // The bounds are fetched again after minimize(), so the state comes from a new query and not
  // from the copy above.
  EXPECT_EQ((*run_coro(io, c.window_bounds()))["windowState"], "minimized");
  EXPECT_TRUE(log.has("INFO Browser minimized"));
  EXPECT_FALSE(run_coro(io, c.minimize_os_window()));  // no screens module off Windows
  EXPECT_FALSE(run_coro(io, c.window_monitor()).has_value());
  auto pid = run_coro(io, c.browser_pid());
  ASSERT_TRUE(pid.has_value());
  EXPECT_GT(*pid, 0);
  // Nothing listens on the dead port, so navigate() has to report the failure as false without
  // throwing, and the browser must survive it for the steps below.
  EXPECT_FALSE(run_coro(
      io, c.navigate("http://127.0.0.1:" + std::to_string(edge::testing::dead_port()) + "/x")));
  EXPECT_TRUE(c.is_running());
  EXPECT_TRUE(run_coro(io, c.navigate(server.url("/ui/kiosk.html"))));
  run_coro(io, c.execute_gesture_action("escape"));
  EXPECT_TRUE(request("POST /api/browser/minimize"));
  run_coro(io, c.zoom_in());
  // Zoom is read from the manager's document itself, since the return value of zoom_in() would not
  // show what the page received.
  EXPECT_EQ(run_coro(io, c.page()->evaluate("document.documentElement.style.zoom")), "");
  // The window closed from outside counts as the user's, once.
  run_coro(io, c.page()->close());
  // The close is noticed by a handler on io, so io has to run before the state and the counter can
  // change.
  settle(200);
  EXPECT_FALSE(c.is_running());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(log.count("INFO Browser window closed by operator - shutting down"), 1);
  // Stopping after the user's close still logs the stop but must not call the close handler a
  // second time.
  run_coro(io, c.stop());
  EXPECT_TRUE(log.has("INFO Browser stopped"));
  EXPECT_EQ(closes, 1);
}

// One controller is started twice: first without the theme folder, which must fail and leave it
// neither running nor in kiosk mode, then with it. A failed start therefore must not spoil the
// next one.
TEST_F(Controllers, BrowserControlAppWindowNeedsTheTheme) {
  edge::testing::LogCapture log("edge.browser_control");
  edge::BrowserSetup setup;
  setup.project_root = tmp.path();
  setup.headless = true;
  edge::BrowserControl c(io.get_executor(), "dashboard_profile", setup);
  edge::StartArgs a;
  a.content_url = server.url("/ui/kiosk.html");
  a.kiosk_mode = false;
  try {
    run_coro(io, c.start(a));
    FAIL() << "started without the theme";
  } catch (const std::exception& e) {
    // The theme is looked for below project_root, which is the test's empty temp folder at this
    // point.
    std::string theme = (tmp / "ui" / "chrome_theme").string();
    EXPECT_EQ(std::string(e.what()),
              "Title bar theme missing: " + theme +
                  ". It is listed in deploy/windows/manifest.txt; a package without it opens with "
                  "a grey title bar.");
    EXPECT_TRUE(log.has("ERROR Browser start failed: " + std::string(e.what())));
  }
  EXPECT_FALSE(c.is_running());
  EXPECT_FALSE(c.is_kiosk());
  edge::testing::write_file(tmp / "ui" / "chrome_theme" / "manifest.json",
                            R"({"manifest_version": 3, "name": "t", "version": "1", "theme": {}})");
  run_coro(io, c.start(a));
  EXPECT_TRUE(c.is_running());
  // The profile name given to the constructor becomes the folder name under data in the project
  // root.
  EXPECT_TRUE(fs::is_directory(tmp / "data" / "dashboard_profile"));
  EXPECT_TRUE(log.has("WARNING GPU info query failed: skip GPU probe on the app-window path"));
  int closes = 0;
  c.set_user_close_handler([&] { ++closes; });
  run_coro(io, c.stop());
  // A close that the program asks for through stop() is not the user's, so the handler stays
  // silent, unlike the page close in the test before.
  EXPECT_EQ(closes, 0);
}

}  // namespace
