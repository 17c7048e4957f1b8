// The setting that names each window's controller.
#include "edge/browser/controllers.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "edge/browser/browser_control.h"
#include "edge/browser/cef_control.h"
#include "tests/testing/asio_run.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/scoped_env.h"
#include "tests/testing/temp_folder.h"

namespace {

// The name is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
std::shared_ptr<edge::EdgeConfig> config(const std::string& controller) {
  edge::ojson raw = edge::ojson::parse(R"({"browser": {"controller": ")" + controller +
                                       R"(", "chromium_path": ""}})");
  return edge::EdgeConfig::from_json(raw);
}

TEST(ControllerSetting, AutoShellChromiumAndRefusal) {
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto automatic = edge::make_window_controller(ex, *config("auto"), "content_profile");
  // The factory returns the base type, and dynamic_cast on a pointer gives null for any other
  // class, so a non-null result proves which controller was made.
  EXPECT_NE(dynamic_cast<edge::BrowserControl*>(automatic.get()), nullptr);
  auto shell = edge::make_window_controller(ex, *config("shell"), "content_profile");
  // A borrowed pointer into shell, valid only as long as shell lives.
  auto* cef = dynamic_cast<edge::CefControl*>(shell.get());
  ASSERT_NE(cef, nullptr);
  edge::StartArgs a;
  a.content_url = "http://x";
  // The command line can be built without starting anything. Its first element is the program,
  // here resolved against the project root.
  EXPECT_EQ(cef->command_line(a)[0],
            (edge::paths().project_root / "build/shell/quillmote-shell").string());
  EXPECT_NE(dynamic_cast<edge::BrowserControl*>(
                edge::make_window_controller(ex, *config("chromium"), "p").get()),
            nullptr);
  // An unknown name is refused with the accepted ones listed, and does not fall back to a default.
  EXPECT_EQ(edge::testing::error_of([&] { edge::make_window_controller(ex, *config("cef"), "p"); }),
            "browser.controller must be 'auto', 'shell' or 'chromium', found 'cef'");
  // A missing key gets a message of its own and is not treated as "auto".
  auto missing = edge::EdgeConfig::from_json(edge::ojson::parse(R"({"browser": {}})"));
  EXPECT_EQ(edge::testing::error_of([&] { edge::make_window_controller(ex, *missing, "p"); }),
            "browser.controller is missing");
}

}  // namespace

namespace {

// Without a display server Chromium runs headless, and the log says so once
// per window start; with one, or headless asked for, it says nothing.
TEST(BrowserControlStart, SaysSoWhenTheWindowRunsHeadlessForWantOfADisplay) {
  struct Case {
    const char* display;
    const char* wayland;
    // An unset value leaves the choice to the display check; true asks for headless outright.
    std::optional<bool> headless;
    int warnings;
  };
  // Only the first row warns. Either display variable is enough to prevent it, and so is an
  // explicit headless request without any display.
  const Case cases[] = {{"", "", std::nullopt, 1},
                        {":0", "", std::nullopt, 0},
                        {"", "wayland-0", std::nullopt, 0},
                        {"", "", true, 0}};
  for (const auto& c : cases) {
    // Declared inside the loop, so every row gets its own environment, log and controller.
    edge::testing::ScopedEnv display("DISPLAY", c.display);
    edge::testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    edge::testing::LogCapture log("edge.browser_control");
    boost::asio::io_context io;
    edge::BrowserSetup setup;
    setup.project_root = "/nonexistent";
    // No browser can be launched from this path, so start() must throw. The warning is still
    // expected, which means it has to be logged before the launch fails.
    setup.chromium_path = "/nonexistent/chromium";
    setup.headless = c.headless;
    edge::BrowserControl ctrl(io.get_executor(), "content_profile", setup);
    edge::StartArgs args;
    args.content_url = "about:blank";
    EXPECT_THROW(edge::testing::run_coro(io, ctrl.start(args)), std::exception);
    // An exact count, so a warning logged twice in one start fails too.
    EXPECT_EQ(log.count("WARNING No display server (DISPLAY and WAYLAND_DISPLAY are unset): the "
                        "content_profile window runs headless, nobody sees it"),
              c.warnings)
        << c.display << " " << c.wayland;
  }
}

}  // namespace
