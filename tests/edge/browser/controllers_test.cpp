// The setting that names each window's controller.
#include "edge/browser/controllers.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "edge/browser/browser_control.h"
#include "edge/browser/cef_control.h"
#include "tests/testing/temp_folder.h"

namespace {

std::shared_ptr<edge::EdgeConfig> config(const std::string& controller) {
  edge::ojson raw = edge::ojson::parse(R"({"browser": {"controller": ")" + controller +
                                       R"(", "chromium_path": ""}})");
  return edge::EdgeConfig::from_json(raw);
}

TEST(ControllerSetting, AutoShellChromiumAndRefusal) {
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto automatic = edge::make_window_controller(ex, *config("auto"), "content_profile");
  EXPECT_NE(dynamic_cast<edge::BrowserControl*>(automatic.get()), nullptr);
  auto shell = edge::make_window_controller(ex, *config("shell"), "content_profile");
  auto* cef = dynamic_cast<edge::CefControl*>(shell.get());
  ASSERT_NE(cef, nullptr);
  edge::StartArgs a;
  a.content_url = "http://x";
  EXPECT_EQ(cef->command_line(a)[0],
            (edge::paths().PROJECT_ROOT / "build/shell/quillmote-shell").string());
  EXPECT_NE(dynamic_cast<edge::BrowserControl*>(
                edge::make_window_controller(ex, *config("chromium"), "p").get()),
            nullptr);
  EXPECT_EQ(edge::testing::error_of([&] { edge::make_window_controller(ex, *config("cef"), "p"); }),
            "browser.controller must be 'auto', 'shell' or 'chromium', found 'cef'");
  auto missing = edge::EdgeConfig::from_json(edge::ojson::parse(R"({"browser": {}})"));
  EXPECT_EQ(edge::testing::error_of([&] { edge::make_window_controller(ex, *missing, "p"); }),
            "browser.controller is missing");
}

}  // namespace
