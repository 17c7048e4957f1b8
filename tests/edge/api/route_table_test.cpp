// The real registration of the operator API: every row of its share of the
// server's route table is served by its handler, none by the factory's
// "not built yet" stand-in, and no row is missing.
#include <gtest/gtest.h>

#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

TEST(RouteTableTest, EveryOperatorRowIsServedByItsHandler) {
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  rig.main_app = true;  // the test-run rows exist only with the test suite
  // A GPU-stack job that does nothing, so the download row can be asked.
  RtmwJobServices gpu;
  gpu.activate = [] { return false; };
  gpu.libraries_present = [] { return true; };
  gpu.install_options = [](const ojson& rtmw) { return InstallOptions::from_section(rtmw); };
  gpu.install = [](const std::filesystem::path&, const InstallProgress&, const InstallOptions&) {};
  gpu.load_wrapper = [] {};
  gpu.setup_cuda_dlls = [] {};
  gpu.build_wrapper = [](const WholeBodyOptions&, const ojson&) {};
  gpu.ensure_matte = [](const ojson&, const std::filesystem::path&) {};
  gpu.start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  rig.api.rtmw = gpu;
  rig.start();
  const std::string stub = R"({"ok": false, "error": "not built yet"})";
  const std::pair<const char*, const char*> rows[] = {
      {"GET", "/api/kiosk/content"},
      {"POST", "/api/kiosk/content-config"},
      {"GET", "/api/kiosk/content-presets"},
      {"POST", "/api/kiosk/content-presets"},
      {"GET", "/api/kiosk/user-folder"},
      {"POST", "/api/kiosk/user-folder/create"},
      {"POST", "/api/kiosk/open-folder/content"},
      {"GET", "/api/themes/list"},
      {"GET", "/api/themes/default"},
      {"GET", "/api/themes/default/fonts/a.woff2"},
      {"GET", "/api/themes/default/images/a.png"},
      {"POST", "/api/kiosk/config"},
      {"GET", "/api/output/status"},
      {"POST", "/api/output/config"},
      {"POST", "/api/kiosk/launch"},
      {"POST", "/api/kiosk/exit"},
      {"POST", "/api/help"},
      {"POST", "/api/models/rtmw/download"},
      {"GET", "/api/models/rtmw/status"},
      {"GET", "/api/intro/videos"},
      {"GET", "/api/camera/status"},
      {"POST", "/api/browser/minimize"},
      {"POST", "/api/browser/show"},
      {"GET", "/api/browser/status"},
      {"POST", "/api/test/metrics/start"},
      {"POST", "/api/test/save"},
      {"GET", "/api/camera/detect"},
      {"POST", "/api/camera/reopen"},
      {"POST", "/api/camera/formats/probe"},
      {"GET", "/api/camera/formats"},
      {"POST", "/api/camera/mode"},
      {"GET", "/api/camera/setup/metrics"},
  };
  for (const auto& [method, path] : rows) {
    const auto r = std::string(method) == "GET" ? rig.get(path) : rig.post(path, "{}");
    EXPECT_NE(r.body, "404: Not Found") << method << " " << path;  // no such route
    EXPECT_NE(r.body, stub) << method << " " << path;
  }
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::json_of(rig.get("/api/models/rtmw/status"))["running"] == false; }));
}

}  // namespace
}  // namespace edge
