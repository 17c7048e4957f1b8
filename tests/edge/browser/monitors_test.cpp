// Monitor records, their order, the screen choice and the main-window rule.
#include "edge/browser/monitors.h"

#include <gtest/gtest.h>

#include "edge/browser/browser_control.h"
#include "tests/testing/temp_folder.h"

namespace {

using edge::ojson;
using edge::RawMonitor;

// Hands out a prepared list in the order given, so ordering and choice can be tested without real
// screens.
struct Fixed : edge::MonitorSource {
  std::vector<RawMonitor> monitors;
  std::vector<RawMonitor> enumerate() override { return monitors; }
};

// The four numbers are left, top, right and bottom edges, not sizes: DISPLAY3 is 3000 - 1920 =
// 1080 wide and 1920 high. The primary screen stands second, so a list that merely kept the
// source's order would fail.
Fixed three_screens() {
  Fixed f;
  f.monitors = {{"\\\\.\\DISPLAY2", -1920, 0, 0, 1080, false},
                {"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true},
                {"\\\\.\\DISPLAY3", 1920, 0, 3000, 1920, false}};
  return f;
}

TEST(Monitors, RecordsPrimaryFirstAndOrientation) {
  Fixed f = three_screens();
  ojson list = edge::list_monitors(f);
  ASSERT_EQ(list.size(), 3u);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(
      list[0].dump(),
      R"({"device":"\\\\.\\DISPLAY1","x":0,"y":0,"width":1920,"height":1080,"primary":true,"orientation":"landscape"})");
  EXPECT_EQ(list[1]["x"], -1920);
  EXPECT_EQ(list[2]["orientation"], "portrait");
  // Equal sides count as landscape; portrait needs a height greater than the width.
  RawMonitor square{"S", 0, 0, 1200, 1200, false};
  EXPECT_EQ(edge::monitor_record(square)["orientation"], "landscape");
  EXPECT_EQ((*edge::find_monitor("\\\\.\\DISPLAY3", f))["width"], 1080);
  // Device names are compared with their case.
  EXPECT_FALSE(edge::find_monitor("\\\\.\\display3", f).has_value());
}

TEST(Monitors, ChooseScreen) {
  Fixed f = three_screens();
  // Passing nullopt for the attached list makes choose_screen() ask the source f; "none" stands
  // for an empty result.
  auto device = [&](std::optional<std::string> sel, std::optional<std::string> dash) {
    auto r = edge::choose_screen(sel, dash, std::nullopt, f);
    return r ? (*r)["device"].get<std::string>() : std::string("none");
  };
  // An explicit selection wins over the second name. Without one the second name decides, and if
  // that is absent or not attached the primary screen is taken.
  EXPECT_EQ(device("\\\\.\\DISPLAY3", "\\\\.\\DISPLAY2"), "\\\\.\\DISPLAY3");
  EXPECT_EQ(device("", "\\\\.\\DISPLAY2"), "\\\\.\\DISPLAY2");
  EXPECT_EQ(device(std::nullopt, std::nullopt), "\\\\.\\DISPLAY1");
  EXPECT_EQ(device("", "\\\\.\\DISPLAY9"), "\\\\.\\DISPLAY1");
  // A list that is passed in is used as it is, even when it has no entries: f still holds three
  // screens, yet the result is empty.
  EXPECT_EQ(edge::choose_screen("", std::nullopt, ojson::array(), f), std::nullopt);
  std::string text =
      "The selected public display screen (\\\\.\\DISPLAY9) is not attached. Pick another screen "
      "on the Output page.";
  // A selected screen that is not attached is an error with either list. There is no quiet
  // fallback to DISPLAY2, although the first list contains it.
  for (const ojson& attached : {edge::list_monitors(f), ojson::array()}) {
    try {
      edge::choose_screen("\\\\.\\DISPLAY9", "\\\\.\\DISPLAY2", attached, f);
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(ProcessWindows, MainWindowIsTheLargestVisibleOne) {
  // Fields are window id, visibility, process id and the rectangle's edges. Windows 2 and 3 both
  // cover 1280 x 720 = 921600 pixels, so a later window must be strictly larger to replace an
  // earlier one.
  std::vector<edge::WindowInfo> w = {
      {1, true, 7, 0, 0, 20, 10},       // a tooltip
      {2, true, 7, 0, 0, 1280, 720},    // the real window
      {3, true, 7, 10, 10, 1290, 730},  // as large: the first one found stays
      {4, false, 7, 0, 0, 4000, 4000},  // hidden
      {5, true, 8, 0, 0, 4000, 4000},   // another process
  };
  EXPECT_EQ(edge::choose_main_window(w, 7), 2u);
  // Left equals right and top equals bottom, so the area is 0 and the window does not qualify even
  // as the only one.
  std::vector<edge::WindowInfo> empty_rect = {{9, true, 7, 5, 5, 5, 5}};
  EXPECT_FALSE(edge::choose_main_window(empty_rect, 7).has_value());
  // Off Windows no process has a window.
  EXPECT_FALSE(edge::window_for_pid(::getpid()).has_value());
  EXPECT_FALSE(edge::raise_window_for_pid(::getpid()));
  EXPECT_FALSE(edge::minimize_window_for_pid(::getpid()));
  EXPECT_FALSE(edge::restore_window_for_pid(::getpid()));
  EXPECT_FALSE(edge::monitor_for_pid(::getpid()).has_value());
  EXPECT_TRUE(edge::list_monitors().empty());
}

TEST(BrowserControlSwitches, TheListInItsOrder) {
  edge::BrowserSetup setup;
  setup.project_root = "/opt/q";
  // No io_context is needed because switches() only builds the list and starts nothing.
  edge::BrowserControl c(boost::asio::system_executor(), "p", setup);
  edge::StartArgs kiosk;
  kiosk.content_url = "http://x";
  auto s = c.switches(kiosk);
  // 14 switches come first for every window, followed here by four for kiosk mode. The indexes
  // below depend on that 14.
  ASSERT_EQ(s.size(), 18u);
  EXPECT_EQ(s[12], "--ozone-platform=wayland");
  EXPECT_EQ(s[13], "--use-angle=gl");
  EXPECT_EQ(std::vector<std::string>(s.end() - 4, s.end()),
            (std::vector<std::string>{"--kiosk", "--start-fullscreen", "--window-size=1920,1080",
                                      "--window-position=0,0"}));
  // A given position moves to the front of the kiosk part at index 14, instead of the 0,0 default
  // at the very end. The scale is written with its decimal, as 1.0.
  kiosk.screen_position = std::make_pair(1920, 0);
  kiosk.device_scale = 1.0;
  s = c.switches(kiosk);
  EXPECT_EQ(s[14], "--window-position=1920,0");
  EXPECT_EQ(s[15], "--force-device-scale-factor=1.0");
  EXPECT_EQ(s.back(), "--window-size=1920,1080");
  edge::StartArgs app;
  app.content_url = "http://x/kiosk";
  app.kiosk_mode = false;
  app.window_state = "fullscreen";
  app.window_size = std::make_pair(1440, 900);
  s = c.switches(app);
  // The app window's part follows the same 14 switches: size, state, page and theme folder, the
  // last one built from project_root.
  EXPECT_EQ(std::vector<std::string>(s.begin() + 14, s.end()),
            (std::vector<std::string>{"--window-size=1440,900", "--start-fullscreen",
                                      "--app=http://x/kiosk",
                                      "--load-extension=/opt/q/ui/chrome_theme"}));
  app.window_state = "normal";
  app.window_size.reset();
  s = c.switches(app);
  // Without a size and in the normal state two of those four drop out: 14 + 2 = 16.
  EXPECT_EQ(s.size(), 16u);
  EXPECT_EQ(s[14], "--app=http://x/kiosk");
}

}  // namespace
