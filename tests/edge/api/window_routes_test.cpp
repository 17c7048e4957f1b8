// The two browser windows over HTTP: the Kiosk Manager window at its
// remembered place, the placement watcher, the content window on its screen
// with its size and scale, and the window routes.
#include "edge/api/window_routes.h"

#include <gtest/gtest.h>

#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::has_line;
using testing::json_of;

class WindowTest : public ::testing::Test {
 protected:
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};

  void start() {
    rig.start();
    // The auto-launch: the Kiosk Manager window, then the Spout output.
    ASSERT_TRUE(eventually([&] { return rig.spout->applies_copy().size() == 1; }));
    rig.dashboard->clear();
    rig.content->clear();
  }
  void set(const std::string& key, const ojson& value) {
    rig.ctx->cfg->update([&](ojson& raw) { raw[key] = value; });
  }
  void monitors() {
    rig.monitors.set({{"\\\\.\\DISPLAY1", 0, 0, 3840, 2160, true},
                      {"\\\\.\\DISPLAY2", 3840, 0, 3840 + 2560, 1440, false}});
  }
};

TEST_F(WindowTest, TheAutoLaunchOpensTheKioskManagerAtItsDesignSize) {
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.dashboard->starts_copy().size() == 1; }));
  const StartArgs a = rig.dashboard->starts_copy()[0];
  EXPECT_EQ(a.content_url, "http://localhost:8080/kiosk");
  EXPECT_FALSE(a.kiosk_mode);
  EXPECT_EQ(a.window_size, std::make_pair(1440, 900));
  EXPECT_FALSE(a.placement);
  EXPECT_FALSE(a.window_state);
  EXPECT_FALSE(a.screen_position);
  EXPECT_FALSE(a.device_scale);
  EXPECT_EQ(a.zoom_level, 1.0);
}

TEST_F(WindowTest, TheRememberedPlaceDecidesWhereTheKioskManagerReopens) {
  start();
  struct Case {
    ojson remembered;
    std::optional<std::array<int, 4>> placement;
    std::optional<std::string> state;
  };
  const Case cases[] = {
      {{{"x", 5}, {"y", 6}, {"width", 399}, {"height", 800}, {"state", "normal"}}, {}, {}},
      {{{"x", 5}, {"y", 6}, {"width", 800}, {"height", 299}, {"state", "maximized"}}, {}, {}},
      {{{"width", 400}, {"height", 300}, {"state", "maximized"}},
       std::array<int, 4>{0, 0, 400, 300},
       "maximized"},
      {{{"x", -1920}, {"y", 40}, {"width", 1280}, {"height", 800}, {"state", "fullscreen"}},
       std::array<int, 4>{-1920, 40, 1280, 800},
       "fullscreen"},
      {{{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}, {"state", "minimized"}},
       std::array<int, 4>{10, 20, 800, 600},
       {}},
      {nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    set("dashboard_window", c.remembered);
    rig.dashboard->set_running(false);
    rig.dashboard->clear();
    const auto r = rig.post("/api/kiosk/exit");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok": true, "redirect": "/kiosk"})");
    ASSERT_EQ(rig.dashboard->starts_copy().size(), 1u) << c.remembered.dump();
    const StartArgs a = rig.dashboard->starts_copy()[0];
    EXPECT_EQ(a.placement, c.placement) << c.remembered.dump();
    EXPECT_EQ(a.window_state, c.state) << c.remembered.dump();
    EXPECT_EQ(a.window_size, std::make_pair(1440, 900));
    EXPECT_EQ(rig.dashboard->calls_copy(),
              (std::vector<std::string>{"start http://localhost:8080/kiosk", "restore", "front"}));
  }
}

TEST_F(WindowTest, ExitClosesContentAndKeepsAHealthyKioskManager) {
  start();
  rig.content->set_running(true, true);
  ASSERT_EQ(rig.post("/api/kiosk/exit").status, 200);
  EXPECT_EQ(rig.content->calls_copy(), (std::vector<std::string>{"stop"}));
  EXPECT_EQ(rig.dashboard->calls_copy(), (std::vector<std::string>{"ping", "restore", "front"}));
  // A Kiosk Manager window that no longer answers is started again.
  rig.dashboard->clear();
  {
    std::lock_guard<std::mutex> lock(rig.dashboard->mutex);
    rig.dashboard->healthy = false;
  }
  ASSERT_EQ(rig.post("/api/kiosk/exit").status, 200);
  EXPECT_EQ(rig.dashboard->calls_copy(),
            (std::vector<std::string>{"ping", "stop", "start http://localhost:8080/kiosk",
                                      "restore", "front"}));
}

TEST_F(WindowTest, TheWatcherRemembersPlacesOnlyWhenTheyChange) {
  start();
  testing::LogCapture config_log("edge.config", {": "});
  auto saves = [&] { return testing::count_prefix(config_log.lines(), "INFO: Saved edge config"); };
  {
    std::lock_guard<std::mutex> lock(rig.dashboard->mutex);
    rig.dashboard->bounds = ojson{
        {"left", 10}, {"top", 20}, {"width", 800}, {"height", 600}, {"windowState", "maximized"}};
  }
  ASSERT_TRUE(eventually([&] { return rig.saved()["dashboard_window"].is_object(); }));
  EXPECT_EQ(dump_wire(rig.saved()["dashboard_window"]),
            R"({"x": 10, "y": 20, "width": 800, "height": 600, "state": "maximized"})");
  auto asked = [&] {
    std::lock_guard<std::mutex> lock(rig.dashboard->mutex);
    return rig.dashboard->bounds_asked;
  };
  // Unchanged, minimised or of no width: nothing is written.
  const std::vector<ojson> quiet = {
      ojson{
          {"left", 10}, {"top", 20}, {"width", 800}, {"height", 600}, {"windowState", "maximized"}},
      ojson{
          {"left", 99}, {"top", 20}, {"width", 800}, {"height", 600}, {"windowState", "minimized"}},
      ojson{{"left", 99}, {"top", 20}, {"width", 0}, {"height", 600}}};
  const int before = saves();
  for (const ojson& b : quiet) {
    {
      std::lock_guard<std::mutex> lock(rig.dashboard->mutex);
      rig.dashboard->bounds = b;
    }
    const int seen = asked();
    ASSERT_TRUE(eventually([&] { return asked() > seen + 2; }));
  }
  EXPECT_EQ(saves(), before);
  EXPECT_EQ(rig.saved()["dashboard_window"]["x"], 10);
}

TEST_F(WindowTest, TheWatcherOutlivesAFailingSave) {
  start();
  testing::LogCapture log("edge.server", {": "});
  const fs::path config_dir = rig.paths.persistent_config.parent_path();
  const fs::path aside = rig.dir.path() / "config-aside";
  fs::rename(config_dir, aside);
  {
    std::lock_guard<std::mutex> lock(rig.dashboard->mutex);
    rig.dashboard->bounds = ojson{{"left", 1}, {"top", 2}, {"width", 900}, {"height", 700}};
  }
  ASSERT_TRUE(eventually([&] {
    return testing::count_prefix(log.lines(), "ERROR: Could not remember the dashboard window") > 0;
  }));
  const auto asked = [&] {
    std::lock_guard<std::mutex> lock(rig.dashboard->mutex);
    return rig.dashboard->bounds_asked;
  };
  const int seen = asked();
  ASSERT_TRUE(eventually([&] { return asked() > seen + 3; }));
  // One line for the whole spell of failures, and the live settings untouched.
  EXPECT_EQ(testing::count_prefix(log.lines(), "ERROR: Could not remember the dashboard window"),
            1);
  EXPECT_TRUE(rig.live()["dashboard_window"].is_null());
  fs::rename(aside, config_dir);
  ASSERT_TRUE(eventually([&] { return rig.saved()["dashboard_window"].is_object(); }));
  EXPECT_EQ(rig.saved()["dashboard_window"]["width"], 900);
}

TEST_F(WindowTest, LaunchRefusesBodiesWithoutAnAllowedPage) {
  start();
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "request body must include 'page'"},
      {"{}", "request body must include 'page'"},
      {R"({"page": "kiosk.html"})", "'page' must be one of ('public.html',), got 'kiosk.html'"},
      {R"({"page": "test.html"})", "'page' must be one of ('public.html',), got 'test.html'"},
  };
  for (const Case& c : cases) {
    web::testing::HttpClient client(rig.port());
    const auto r = c.body.empty() ? client.request("POST", "/api/kiosk/launch")
                                  : client.post("/api/kiosk/launch", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json_of(r)["error"], c.error) << c.body;
  }
  EXPECT_TRUE(rig.content->starts_copy().empty());
}

TEST_F(WindowTest, TheDisplayModeDecidesWhatTheContentWindowDoes) {
  start();
  testing::LogCapture log("edge.server", {": "});
  set("kiosk_content_url", "https://example.org/a?b=1&c=2");
  const std::string public_url =
      "http://localhost:8080/edge/"
      "public.html?content_url=https%3A%2F%2Fexample.org%2Fa%3Fb%3D1%26c%3D2";
  rig.content->set_running(true, true);
  set("public_display_mode", "off");
  auto r = rig.post("/api/kiosk/launch", R"({"page": "public.html"})");
  EXPECT_EQ(r.status, 500);
  const std::string nowhere =
      "Nowhere to show content: the content display is Off and the Spout video stream is off "
      "(both on the Output page). Set the display to Fullscreen or Windowed, or turn the Spout "
      "stream on.";
  EXPECT_EQ(json_of(r)["error"], nowhere);
  EXPECT_TRUE(has_line(log.lines(), "ERROR: Launch failed: " + nowhere));
  EXPECT_EQ(rig.content->calls_copy(), (std::vector<std::string>{"stop"}));
  rig.ctx->cfg->update([](ojson& raw) { raw["output"]["spout_enabled"] = true; });
  r = rig.post("/api/kiosk/launch", R"({"page": "public.html"})");
  EXPECT_EQ(r.body, R"({"ok": true, "message": "Launched public.html"})");
  EXPECT_TRUE(
      has_line(log.lines(),
               "INFO: Content display is off (Output page); the Spout stream carries the content"));

  struct Refusal {
    std::string key;
    ojson value;
    std::string error;
  };
  const Refusal refusals[] = {
      {"public_display_mode", "tv",
       "public_display_mode must be 'fullscreen', 'windowed' or 'off', got 'tv'"},
      {"public_display_window_size", "1280X720",
       "public_display_window_size must look like 1280x720, got '1280X720'"},
      {"public_display_window_size", "1280x720x1",
       "public_display_window_size must look like 1280x720, got '1280x720x1'"},
      {"public_display_window_size", 1280,
       "public_display_window_size must look like 1280x720, got 1280"},
  };
  for (const Refusal& c : refusals) {
    set("public_display_mode", "windowed");
    set("public_display_window_size", "1280x720");
    set(c.key, c.value);
    r = rig.post("/api/kiosk/launch", R"({"page": "public.html"})");
    EXPECT_EQ(r.status, 500) << c.error;
    EXPECT_EQ(json_of(r)["error"], c.error);
  }

  // Windowed with no screen known: a titled window of the setting's size.
  rig.content->clear();
  set("public_display_window_size", "1280x720");
  r = rig.post("/api/kiosk/launch", R"({"page": "public.html"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(rig.content->starts_copy().size(), 1u);
  StartArgs a = rig.content->starts_copy()[0];
  EXPECT_EQ(a.content_url, public_url);
  EXPECT_FALSE(a.kiosk_mode);
  EXPECT_EQ(a.window_size, std::make_pair(1280, 720));
  EXPECT_EQ(a.device_scale, 1.0);
  EXPECT_FALSE(a.screen_position);

  // Full screen asked of a running titled window: stopped and started as a kiosk window.
  rig.content->clear();
  set("public_display_mode", "fullscreen");
  r = rig.post("/api/kiosk/launch", R"({"page": "public.html"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(rig.content->calls_copy(),
            (std::vector<std::string>{"stop", "start " + public_url, "front"}));
  EXPECT_TRUE(rig.content->starts_copy()[0].kiosk_mode);
  EXPECT_FALSE(rig.content->starts_copy()[0].window_size);
  // Asked again: navigated in place and raised, nothing started.
  rig.content->clear();
  r = rig.post("/api/kiosk/launch", R"({"page": "public.html"})");
  EXPECT_EQ(rig.content->calls_copy(),
            (std::vector<std::string>{"navigate " + public_url, "front"}));
}

TEST_F(WindowTest, ContentGoesToTheChosenScreenAndStepsTheKioskManagerAside) {
  start();
  testing::LogCapture log("edge.server", {": "});
  monitors();
  rig.dashboard->set_running(true);
  {
    std::lock_guard<std::mutex> lock(rig.dashboard->mutex);
    rig.dashboard->monitor = "\\\\.\\DISPLAY2";
  }
  auto r = rig.post("/api/kiosk/launch", R"({"page": "public.html"})");
  ASSERT_EQ(r.status, 200) << r.body;
  StartArgs a = rig.content->starts_copy().at(0);
  EXPECT_EQ(a.screen_position, std::make_pair(3840, 0));
  EXPECT_EQ(a.window_size, std::make_pair(2560, 1440));
  EXPECT_EQ(a.device_scale, 1.3333);
  EXPECT_TRUE(has_line(log.lines(),
                       "INFO: Content display screen: \\\\.\\DISPLAY2 (Automatic, the dashboard's "
                       "screen)"));
  EXPECT_TRUE(has_line(
      log.lines(),
      "INFO: Dashboard minimised: the show is fullscreen on its screen (\\\\.\\DISPLAY2)"));

  // The other screen, chosen on the Output page: the Kiosk Manager stays.
  rig.content->set_running(false);
  rig.content->clear();
  rig.dashboard->clear();
  set("public_display_monitor", "\\\\.\\DISPLAY1");
  set("public_display_resolution", "native");
  r = rig.post("/api/kiosk/launch", R"({"page": "public.html"})");
  ASSERT_EQ(r.status, 200);
  a = rig.content->starts_copy().at(0);
  EXPECT_EQ(a.screen_position, std::make_pair(0, 0));
  EXPECT_EQ(a.device_scale, 1.0);
  EXPECT_EQ(rig.dashboard->calls_copy(), std::vector<std::string>{});

  set("public_display_resolution", "4k");
  r = rig.post("/api/kiosk/launch", R"({"page": "public.html"})");
  EXPECT_EQ(json_of(r)["error"], "public_display_resolution must be 'hd' or 'native', got '4k'");
  set("public_display_monitor", "\\\\.\\DISPLAY9");
  r = rig.post("/api/kiosk/launch", R"({"page": "public.html"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r)["error"],
            "The selected public display screen (\\\\.\\DISPLAY9) is not attached. Pick another "
            "screen on the Output page.");
}

TEST_F(WindowTest, TheTestPageOpensOnlyWithTheTestSuite) {
  rig.main_app = true;
  start();
  set("kiosk_content_url", "/user/Content/A B/index.html");
  const auto r = rig.post("/api/kiosk/launch", R"({"page": "test.html"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      rig.content->starts_copy().at(0).content_url,
      "http://localhost:8080/edge/test.html?content_url=%2Fuser%2FContent%2FA%20B%2Findex.html");
  const auto refused = rig.post("/api/kiosk/launch", R"({"page": 3})");
  EXPECT_EQ(json_of(refused)["error"], "'page' must be one of ('public.html', 'test.html'), got 3");
}

TEST_F(WindowTest, HelpMinimizeShowAndStatus) {
  start();
  auto r = rig.post("/api/help");
  EXPECT_EQ(r.body, R"({"ok": true, "url": "https://help.quillmote.app/"})");
  r = rig.post("/api/help?page=camera-setup");
  EXPECT_EQ(json_of(r)["url"], "https://help.quillmote.app/#/camera-setup");
  EXPECT_EQ(rig.opened_copy(),
            (std::vector<std::string>{"url https://help.quillmote.app/",
                                      "url https://help.quillmote.app/#/camera-setup"}));

  rig.dashboard->set_running(false);
  EXPECT_EQ(rig.post("/api/browser/minimize").body, R"({"ok": true})");
  EXPECT_EQ(rig.dashboard->calls_copy(), std::vector<std::string>{});
  rig.dashboard->set_running(true);
  EXPECT_EQ(rig.post("/api/browser/minimize").body, R"({"ok": true})");
  EXPECT_EQ(rig.dashboard->calls_copy(), (std::vector<std::string>{"minimize"}));

  EXPECT_EQ(rig.get("/api/browser/status").body,
            R"({"ok": true, "available": true, "running": false, "viewport": {"width": 1920, )"
            R"("height": 1080}})");
  r = rig.post("/api/browser/show");
  EXPECT_EQ(r.body, R"({"ok": true, "action": "launched"})");
  EXPECT_EQ(rig.content->starts_copy().size(), 1u);
  EXPECT_EQ(json_of(rig.get("/api/browser/status"))["running"], true);
  rig.content->clear();
  r = rig.post("/api/browser/show");
  EXPECT_EQ(r.body, R"({"ok": true, "action": "restored"})");
  EXPECT_EQ(rig.content->calls_copy(), (std::vector<std::string>{"ping", "fullscreen", "front"}));
  // A window that does not answer is launched anew; a start that fails is reported.
  {
    std::lock_guard<std::mutex> lock(rig.content->mutex);
    rig.content->healthy = false;
    rig.content->start_error = "quillmote-shell exited while loading x";
  }
  testing::LogCapture log("edge.server", {": "});
  r = rig.post("/api/browser/show");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r)["error"], "quillmote-shell exited while loading x");
  EXPECT_TRUE(
      has_line(log.lines(), "ERROR: Browser show failed: quillmote-shell exited while loading x"));
}

}  // namespace
}  // namespace edge
