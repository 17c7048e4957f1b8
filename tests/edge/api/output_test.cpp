// The Output page routes over HTTP: the status record with the pipeline's
// counters, the strict checks of a settings change in their order, the one
// save, the Spout re-apply and its failure.
#include <gtest/gtest.h>

#include "edge/api/output_routes.h"
#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

using testing::json_of;
using testing::keys_of;

// Fixture for the output routes. The server starts in kiosk mode, and the start-up apply of the
// Spout output is awaited, so each test begins with exactly one recorded apply and can count its
// own from there.
class OutputTest : public ::testing::Test {
 protected:
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  void SetUp() override {
    rig.start();
    ASSERT_TRUE(testing::eventually([&] { return rig.spout->applies_copy().size() == 1; }));
  }
};

TEST(SizeTextTest, DigitsXDigitsWithinTheLimits) {
  // The first two are the exact limits. Leading zeros are allowed: 01280x0720 is read as 1280 by
  // 720.
  for (const std::string ok : {"320x240", "7680x4320", "01280x0720", "1920x1080"}) {
    EXPECT_TRUE(is_size_text(ojson(ok))) << ok;
  }
  // The first three lie one pixel outside a limit. The separator must be a small x with digits
  // directly on both sides, so a sign, a space or a third number is refused. The last width does
  // not fit a 64-bit integer and must be refused, not wrapped into the range.
  for (const std::string bad :
       {"319x240", "320x239", "7681x240", "1280X720", "1280x720x1", " 1280x720", "1280 x 720",
        "+1280x720", "x720", "1280x", "99999999999999999999x720"}) {
    EXPECT_FALSE(is_size_text(ojson(bad))) << bad;
  }
  // A number is refused for its kind, before any size is read from it.
  EXPECT_FALSE(is_size_text(ojson(1280)));
}

TEST_F(OutputTest, TheStatusRecordInItsOrder) {
  // The screen is 1080 wide and 1920 high, taller than wide, which is where the "portrait" in the
  // record comes from.
  rig.monitors.set({{"\\\\.\\DISPLAY1", 0, 0, 1080, 1920, true}});
  const auto r = rig.get("/api/output/status");
  ASSERT_EQ(r.status, 200);
  const ojson j = json_of(r);
  // The keys are compared as a list, so their order is part of what is checked.
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "config", "monitors", "stats",
                                                  "body_landmarks_enabled", "body_3d_enabled"}));
  // The config record is flat, although the stored settings are not: osc_host is saved inside the
  // output section, public_display_mode at the top level.
  EXPECT_EQ(keys_of(j["config"]),
            (std::vector<std::string>{"osc_enabled", "osc_host", "osc_port", "osc_send_2d",
                                      "osc_send_3d", "vmc_enabled", "vmc_host", "vmc_port",
                                      "spout_enabled", "spout_size", "spout_fps",
                                      "public_display_monitor", "public_display_resolution",
                                      "public_display_mode", "public_display_window_size"}));
  EXPECT_EQ(dump_wire(j["monitors"]),
            R"([{"device": "\\\\.\\DISPLAY1", "x": 0, "y": 0, "width": 1080, "height": 1920, )"
            R"("primary": true, "orientation": "portrait"}])");
  // The stats join two sources under one object: the sending counters of the pipeline and the four
  // spout_ entries of the Spout output.
  EXPECT_EQ(
      keys_of(j["stats"]),
      (std::vector<std::string>{"osc_packets", "vmc_packets", "last_send_ts_ms", "last_error",
                                "spout_available", "spout_running", "spout_fps", "spout_error"}));
  EXPECT_EQ(j["stats"]["osc_packets"], 0);
  EXPECT_EQ(j["body_3d_enabled"], false);
}

TEST_F(OutputTest, RefusalsInTheirOrderChangeNothing) {
  // One known screen is attached, so DISPLAY2 can be refused as not attached whatever the test
  // machine has.
  rig.monitors.set({{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}});
  const ojson before = rig.live();
  const std::string file = testing::read_file(rig.paths.persistent_config);
  struct Case {
    std::string body;
    std::string error;
  };
  // The first body also holds a port out of range, yet the unknown keys are reported, sorted as
  // aa, zz. Integers are strict: 8000.0 and 30.0 are refused although they are whole, and true
  // does not count as 1. A host of spaces counts as empty. The backslashes of a device name are
  // doubled in the message.
  const Case cases[] = {
      {R"({"zz": 1, "osc_port": 0, "aa": 2})", "Unknown config key(s): aa, zz"},
      {R"({"osc_enabled": 1})", "osc_enabled must be a boolean"},
      {R"({"vmc_host": "   "})", "vmc_host must be a non-empty host or IP"},
      {R"({"osc_host": 5})", "osc_host must be a non-empty host or IP"},
      {R"({"osc_port": 8000.0})", "osc_port must be an integer 1-65535"},
      {R"({"osc_port": true})", "osc_port must be an integer 1-65535"},
      {R"({"vmc_port": 65536})", "vmc_port must be an integer 1-65535"},
      {R"({"public_display_mode": "Fullscreen"})",
       "public_display_mode must be 'fullscreen', 'windowed' or 'off'"},
      {R"({"public_display_window_size": "319x240"})",
       "public_display_window_size must look like 1280x720, within 320x240 and 7680x4320"},
      {R"({"spout_size": "1920X1080"})",
       "spout_size must look like 1920x1080, within 320x240 and 7680x4320"},
      {R"({"spout_fps": 121})", "spout_fps must be an integer 1-120"},
      {R"({"spout_fps": 30.0})", "spout_fps must be an integer 1-120"},
      {R"({"public_display_monitor": 1})", "public_display_monitor must be a string"},
      {R"({"public_display_monitor": "\\\\.\\DISPLAY2"})",
       "monitor '\\\\\\\\.\\\\DISPLAY2' is not attached"},
      {R"({"public_display_resolution": "4k"})",
       "public_display_resolution must be 'hd' or 'native'"},
  };
  for (const Case& c : cases) {
    const auto r = rig.post("/api/output/config", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json_of(r)["error"], c.error) << c.body;
  }
  ojson j = json_of(rig.post("/api/output/config", R"({"bad": 1})"));
  EXPECT_EQ(j["accepted_keys"], ojson(output_config_keys()));
  // The fixed count notices an added or removed key, which the comparison with
  // output_config_keys() cannot, since both sides would change.
  EXPECT_EQ(j["accepted_keys"].size(), 15u);
  j = json_of(rig.post("/api/output/config", R"({"public_display_monitor": "X"})"));
  // The refusal of a screen also names the attached ones, so the caller can choose again.
  EXPECT_EQ(j["attached"], ojson({"\\\\.\\DISPLAY1"}));
  EXPECT_EQ(rig.live(), before);
  EXPECT_EQ(testing::read_file(rig.paths.persistent_config), file);
}

TEST_F(OutputTest, AcceptedValuesAreWrittenSavedAndTheSpoutFollows) {
  // The ports 1 and 65535 are the ends of their range. An empty monitor name is accepted although
  // no attached screen has it.
  auto r =
      rig.post("/api/output/config",
               R"({"osc_host": "  10.0.0.5 ", "osc_port": 1, "vmc_port": 65535, )"
               R"("public_display_mode": "windowed", "public_display_window_size": "01280x0720", )"
               R"("public_display_monitor": ""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok": true})");
  // The host is stored without its surrounding spaces, while the window size is kept as sent,
  // leading zeros included. The osc keys are looked up in the output section, the public display
  // keys at the top level.
  ojson saved = rig.saved();
  EXPECT_EQ(saved["output"]["osc_host"], "10.0.0.5");
  EXPECT_EQ(saved["output"]["osc_port"], 1);
  EXPECT_EQ(saved["public_display_window_size"], "01280x0720");
  EXPECT_EQ(saved["public_display_mode"], "windowed");
  EXPECT_EQ(rig.spout->applies_copy().size(), 1u);  // no Spout key: not re-applied
  // A Spout key re-applies even with the stored value.
  r = rig.post("/api/output/config", R"({"spout_fps": 30})");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(rig.spout->applies_copy().size(), 2u);
  EXPECT_EQ(rig.spout->applies_copy()[1],
            "off http://localhost:8080/edge/public.html?content_url= 1920x1080 30");
  // The empty object still saves.
  testing::LogCapture log("edge.config", {": "});
  // Here the empty object leads to one save, unlike on the kiosk route, where it writes nothing.
  // The capture starts after the earlier requests, so their saves are not counted.
  EXPECT_EQ(rig.post("/api/output/config", "{}").body, R"({"ok": true})");
  EXPECT_EQ(testing::count_prefix(log.lines(), "INFO: Saved edge config"), 1);
}

TEST_F(OutputTest, ASpoutFailureIsReportedAndRecorded) {
  rig.spout->fail = "quillmote-shell not found at /x";
  auto r = rig.post("/api/output/config", R"({"spout_enabled": true})");
  // The save comes before the apply, so a 500 here does not mean that nothing changed:
  // spout_enabled is already stored as true, as the next checks show.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"ok": false, "error": "Spout output: quillmote-shell not found at /x"})");
  EXPECT_EQ(rig.saved()["output"]["spout_enabled"], true);
  // The reason is kept for the status record without the "Spout output: " that the reply puts
  // before it.
  EXPECT_EQ(json_of(rig.get("/api/output/status"))["stats"]["spout_error"],
            "quillmote-shell not found at /x");
  // A missing setting of the output section fails the re-apply the same way.
  rig.spout->fail.reset();
  rig.ctx->cfg->update([](ojson& raw) { raw["output"].erase("spout_fps"); });
  r = rig.post("/api/output/config", R"({"spout_enabled": false})");
  EXPECT_EQ(r.body, R"({"ok": false, "error": "Spout output: output.spout_fps is missing"})");
  EXPECT_EQ(rig.spout->stats()["spout_error"], "output.spout_fps is missing");
}

TEST_F(OutputTest, AfterARebuildTheStatusShowsTheNewPipeline) {
  // The file lists the mode that the request below asks for, 1280 by 720 at 30 fps.
  testing::write_file(
      rig.paths.project_root / "data/config/camera_modes.json",
      R"({"046d:085c": {"name": "Test Cam", "ts_ms": 1, "modes": [)"
      R"({"width": 1280, "height": 720, "fps": 30.0, "fps_measured": null, "fourcc": ""}]}})");
  const auto before = rig.pipeline();
  ASSERT_EQ(rig.post("/api/camera/mode", R"({"width": 1280, "height": 720, "fps": 30})").status,
            200);
  // A different pipeline shows that the mode change rebuilt it. The status read after that has to
  // come from the new one, whose counter stands at 0.
  EXPECT_NE(rig.pipeline(), before);
  EXPECT_EQ(json_of(rig.get("/api/output/status"))["stats"]["osc_packets"], 0);
}

// Without a stand-in the routes drive the factory's own Spout output: on a
// system without a Spout sender, turning the stream on is recorded with the
// reason, and the Output page shows it.
TEST(OutputSpoutTest, TheFactorysSpoutOutputIsTheOneDriven) {
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  rig.api.spout = nullptr;
  rig.start();
  auto r = rig.post("/api/output/config", R"({"spout_enabled": true})");
  // A system without a sender is no failed apply: the request succeeds, and the reason appears in
  // the stats.
  ASSERT_EQ(r.status, 200) << r.body;
  const ojson stats = json_of(rig.get("/api/output/status"))["stats"];
  for (const char* key : {"spout_available", "spout_running", "spout_fps", "spout_error"}) {
    // The status is held against the output object of the running server, entry by entry, which
    // shows that the route reports that very object on every platform.
    EXPECT_EQ(stats[key], rig.ctx->spout->stats()[key]) << key;
  }
#ifndef _WIN32
  EXPECT_EQ(stats["spout_available"], false);
  EXPECT_EQ(stats["spout_error"],
            "Spout output is available on Windows only: this system has no Spout sender");
#endif
}

}  // namespace
}  // namespace edge
