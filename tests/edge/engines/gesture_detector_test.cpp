/*
 * Tests the gesture detector by feeding it hand positions at chosen times and reading back its
 * result, log lines and diagnostic rows. In the fixture, SetUp writes two templates and an action
 * map to a temporary folder, build() constructs a detector from them, and at() sends one frame on
 * a clock relative to kT0. Later tests cover the loading rules and refused settings, then run the
 * shipped tuning and templates on a synthetic hand. Files must be written before build(), because
 * the detector loads them when it is constructed.
 */
#include "edge/engines/gesture_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "edge/core/secure_json.h"
#include "tests/edge/engines/engine_log_capture.h"
#include "tests/edge/engines/synthetic_hand.h"
#include "tests/testing/settings_checks.h"
#include "tests/testing/temp_folder.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::kT0;

// Frames of these tests: 1024 px wide, a palm 64 px wide and 125 ms apart, so
// a palm step of 1/64 of the frame is a motion energy of exactly 2.0 pw/s.
constexpr int kFrameW = 1024;
// Powers of two and an eighth of a second are exact in binary floating point, so a test can land
// exactly on a threshold.
constexpr double kPalmPx = 64.0;
constexpr std::int64_t kStep = 125;

// A stroke starts above 4.0 pw/s and ends below 4.0 * 0.5 = 2.0 pw/s. Both paths are relative to
// the folder given to the detector's constructor.
ojson gesture_cfg() {
  return {{"cooldown_ms", 800},           {"min_motion_energy", 1.0},
          {"onset_speed_pw_s", 4.0},      {"stop_ratio", 0.5},
          {"templates_dir", "templates"}, {"actions_path", "templates/gesture_actions.json"}};
}

ojson tpl(const std::string& label, ojson direction) {
  return {{"gesture_label", label},        {"direction_vector", direction},
          {"direction_cos_min", 0.85},     {"min_displacement_pw", 1.0},
          {"max_displacement_pw", 8.0},    {"path_efficiency_min", 0.5},
          {"max_off_axis_pw", 0.5},        {"max_palm_rotation_deg", 25.0},
          {"stroke_duration_min_ms", 100}, {"stroke_duration_max_ms", 1500}};
}

void write_json(const fs::path& p, const ojson& j) { testing::write_file(p, dump_file_text(j)); }

// These landmarks all sit on one point, so their mean is that point whichever of them are
// averaged; the palm width is passed to update() separately.
std::vector<Point3> palm_at(double x, double y, double z = 0.0) {
  const Point3 p{x, y, z};
  return testing::points({{0, p}, {2, p}, {5, p}, {9, p}, {13, p}, {17, p}});
}

class GestureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_json(dir / "templates/swipe_left.json", tpl("swipe_left", {-1, 0}));
    write_json(dir / "templates/swipe_right.json", tpl("swipe_right", {1, 0}));
    write_json(dir / "templates/gesture_actions.json",
               {{"swipe_left", "next_slide"}, {"swipe_right", "prev_slide"}});
  }
  // emplace destroys the previous detector, so cooldown, open stroke and diagnostic logs start
  // afresh and references from earlier calls die.
  GestureDetector& build(bool diagnostics = true, ojson cfg = gesture_cfg()) {
    det.emplace(cfg, dir.path().string(), diagnostics);
    return *det;
  }
  GestureResult at(std::int64_t t, double x, double y = 0.5, double horizon = 0.0) {
    auto lm = palm_at(x, y);
    return det->update(lm, true, kPalmPx, false, horizon, kFrameW, kT0 + t);
  }
  // A straight stroke to the right of 2 palm widths: onset at `t0` + 125, four
  // samples, the last a still frame. Returns the result of the ending frame.
  GestureResult stroke_right(std::int64_t t0 = 0, double horizon = 0.0) {
    // Each step is 0.0625 * 1024 = 64 px, one palm width in 125 ms, or 8 pw/s. The stroke's first
    // sample is the onset frame at 0.5625, so the displacement is 0.125 * 1024 / 64 = 2.0 pw and
    // the duration 375 ms.
    at(t0, 0.5, 0.5, horizon);
    at(t0 + kStep, 0.5625, 0.5, horizon);
    at(t0 + 2 * kStep, 0.625, 0.5, horizon);
    at(t0 + 3 * kStep, 0.6875, 0.5, horizon);
    return at(t0 + 4 * kStep, 0.6875, 0.5, horizon);
  }

  testing::TempFolder dir;
  std::optional<GestureDetector> det;
};

TEST_F(GestureTest, RecognisedStrokeAndItsLogLines) {
  testing::EngineLogCapture log("edge.gesture_detector");
  build();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO: Loaded 2 gesture templates, 2 actions"}));
  log.clear();
  GestureResult r = stroke_right();
  EXPECT_TRUE(r.recognized);
  EXPECT_EQ(r.label, "swipe_right");
  EXPECT_EQ(r.action, "prev_slide");
  EXPECT_EQ(r.confidence, 1.0);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "INFO: STROKE: dir=(1.00,0.00) disp=2.0pw dur=375ms eff=1.00",
          "INFO:   vs swipe_left: FAIL(direction) cos=-1.000",
          "INFO:   vs swipe_right: PASS cos=1.000",
          "INFO: GESTURE: swipe_right (action=prev_slide, cos=1.00, disp=2.0pw, dur=375ms)"}));
  auto strokes = det->get_and_clear_stroke_log();
  ASSERT_EQ(strokes.size(), 1u);
  EXPECT_EQ(strokes[0]["result"], "matched");
  EXPECT_EQ(strokes[0]["num_positions"], 4);
  EXPECT_EQ(strokes[0]["templates"]["swipe_left"]["failed_gate"], "direction");
  EXPECT_TRUE(strokes[0]["templates"]["swipe_right"]["failed_gate"].is_null());
  EXPECT_TRUE(det->get_and_clear_stroke_log().empty());
}

TEST_F(GestureTest, OnsetAndStopAreStrict) {
  testing::EngineLogCapture log("edge.gesture_detector");
  build();
  log.clear();
  double x = 0.5;
  at(0, x);
  at(kStep, x += 1.0 / 32);      // 4.0 pw/s: exactly the onset, no stroke
  at(2 * kStep, x += 1.0 / 16);  // 8.0: starts
  at(3 * kStep, x += 1.0 / 64);  // 2.0: exactly the stop level, goes on
  EXPECT_TRUE(log.lines().empty());
  at(4 * kStep, x += 1.0 / 128);  // 1.0: ends with three samples
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(det->get_and_clear_stroke_log().at(0)["num_positions"], 3);

  // A stroke of two samples is dropped silently; three are validated.
  log.clear();
  // The long pause makes the jump back to 0.5 slow: about 1.9 pw over 9.5 s is 0.2 pw/s, far below
  // the onset.
  at(10000, 0.5);
  at(10000 + kStep, 0.5625);
  at(10000 + 2 * kStep, 0.5625);
  EXPECT_TRUE(log.lines().empty());
  at(20000, 0.5);
  at(20000 + kStep, 0.5625);
  at(20000 + 2 * kStep, 0.625);
  at(20000 + 3 * kStep, 0.625);
  EXPECT_FALSE(log.lines().empty());
}

TEST_F(GestureTest, StrokeTimeLimit) {
  build();
  at(0, 0.1);
  double x = 0.1;
  std::int64_t t = 0;
  for (int i = 1; i <= 17; ++i) at(t = kStep * i, x += 1.0 / 32);  // onset at 125, 2000 ms to 2125
  EXPECT_TRUE(det->get_and_clear_stroke_log().empty());
  // The hand still moves fast in this 1 ms step, so only the time limit can end the stroke: 2126 -
  // 125 = 2001 ms. At exactly 2000 ms it was still open.
  at(t + 1, x + 1.0 / 32);
  auto strokes = det->get_and_clear_stroke_log();
  ASSERT_EQ(strokes.size(), 1u);
  EXPECT_EQ(strokes[0]["duration_ms"], 2001);
}

TEST_F(GestureTest, GatesPassAtTheirBoundsAndFailJustBeyond) {
  // A bent stroke, measured once with a permissive template.
  const std::vector<std::pair<double, double>> path = {
      {0.5, 0.5}, {0.5625, 0.51}, {0.625, 0.515}, {0.6875, 0.5}, {0.6875, 0.5}};
  auto run = [&](GestureDetector& d) {
    GestureResult last;
    std::int64_t t = 100000;
    auto lm0 = palm_at(0.4, 0.5);
    // This frame only supplies a previous sample. The move from 0.4 to 0.5 is 1.6 pw in 125 ms,
    // 12.8 pw/s, so the stroke opens on the first path point and spans 4 * 125 = 500 ms.
    d.update(lm0, true, kPalmPx, false, 0.0, kFrameW, kT0 + t);
    for (const auto& [x, y] : path) {
      auto lm = palm_at(x, y);
      last = d.update(lm, true, kPalmPx, false, 0.0, kFrameW, kT0 + (t += kStep));
    }
    return last;
  };
  ojson loose = tpl("probe", {1, 0});
  loose["max_off_axis_pw"] = 5.0;
  loose["direction_cos_min"] = 0.0;
  write_json(dir / "probe/probe.json", loose);
  ojson cfg = gesture_cfg();
  // A folder of its own keeps the two swipe templates out of the contest. The action map has no
  // entry for probe, and a stroke is recognised without one.
  cfg["templates_dir"] = "probe";
  ASSERT_TRUE(run(build(true, cfg)).recognized);
  const ojson v = det->get_and_clear_stroke_log().at(0)["templates"]["probe"];

  // Each bound changed here is set to the measured value itself, so a pass shows that these gates
  // include their bounds and that the numbers survive being written to JSON and read back.
  ojson exact = tpl("probe", {1, 0});
  exact["direction_cos_min"] = v["cos"];
  exact["min_displacement_pw"] = v["disp_pw"];
  exact["max_displacement_pw"] = v["disp_pw"];
  exact["stroke_duration_min_ms"] = v["duration_ms"];
  exact["stroke_duration_max_ms"] = v["duration_ms"];
  exact["path_efficiency_min"] = v["efficiency"];
  exact["max_off_axis_pw"] = v["off_axis_pw"];
  // A zero off-axis value would stay zero when scaled, so its nudge below could not make the gate
  // fail.
  ASSERT_GT(v["off_axis_pw"].get<double>(), 0.0);
  ASSERT_LT(v["efficiency"].get<double>(), 1.0);
  write_json(dir / "probe/probe.json", exact);
  EXPECT_TRUE(run(build(true, cfg)).recognized);

  struct Nudge {
    const char* key;
    double factor;
    const char* gate;
  };
  // A relative change of 1e-12 is far above double rounding yet tiny against the measured values.
  // Durations come in whole milliseconds and get a wider nudge: 500 * 1.001 = 500.5 is just over
  // the measured 500.
  const Nudge nudges[] = {{"min_displacement_pw", 1 + 1e-12, "displacement"},
                          {"max_displacement_pw", 1 - 1e-12, "displacement"},
                          {"direction_cos_min", 1 + 1e-12, "direction"},
                          {"stroke_duration_min_ms", 1.001, "duration"},
                          {"stroke_duration_max_ms", 0.999, "duration"},
                          {"path_efficiency_min", 1 + 1e-12, "path_efficiency"},
                          {"max_off_axis_pw", 1 - 1e-12, "off_axis"}};
  for (const Nudge& n : nudges) {
    SCOPED_TRACE(n.key);
    // Starting again from exact puts one bound out of reach per round, so failed_gate can only
    // name that one.
    ojson t = exact;
    t[n.key] = t[n.key].get<double>() * n.factor;
    write_json(dir / "probe/probe.json", t);
    EXPECT_FALSE(run(build(true, cfg)).recognized);
    EXPECT_EQ(det->get_and_clear_stroke_log().at(0)["templates"]["probe"]["failed_gate"], n.gate);
  }
}

TEST_F(GestureTest, DisplacementFailureStillReportsTheCosine) {
  testing::EngineLogCapture log("edge.gesture_detector");
  ojson far = tpl("far_right", {2, 0});  // any length of direction will do
  far["min_displacement_pw"] = 5.0;
  // Overwrites swipe_left.json, so far_right is still tried before swipe_right. The stroke moves
  // 2.0 pw, short of the 5.0 asked for.
  write_json(dir / "templates/swipe_left.json", far);
  build();
  log.clear();
  EXPECT_TRUE(stroke_right().recognized);
  EXPECT_EQ(log.lines()[1], "INFO:   vs far_right: FAIL(displacement)");
  const ojson v = det->get_and_clear_stroke_log().at(0)["templates"]["far_right"];
  // The direction (2, 0) is scaled to unit length; otherwise this would be 2.0.
  EXPECT_EQ(v["cos"], 1.0);
  EXPECT_EQ(v["off_axis_pw"], 0.0);
}

TEST_F(GestureTest, HorizonCorrection) {
  build();
  // A tilt of 0.009 rad is reported but leaves the direction alone, while the 0.01 used below is
  // applied.
  stroke_right(0, 0.009);
  ojson e = det->get_and_clear_stroke_log().at(0);
  EXPECT_EQ(e["direction"], e["direction_raw"]);
  EXPECT_EQ(e["horizon_rad"], 0.009);
  det->reset();
  stroke_right(5000, 0.01);
  e = det->get_and_clear_stroke_log().at(0);
  // The raw direction (1, 0) is turned by minus the horizon angle, giving about (0.99995, -0.01).
  EXPECT_NEAR(e["direction"][0].get<double>(), std::cos(-0.01), 1e-12);
  EXPECT_NEAR(e["direction"][1].get<double>(), std::sin(-0.01), 1e-12);
}

TEST_F(GestureTest, FirstPassingTemplateByFileNameWins) {
  // The name a_right.json sorts ahead of both swipe files.
  write_json(dir / "templates/a_right.json", tpl("right_a", {1, 0}));
  build();
  EXPECT_EQ(stroke_right().label, "right_a");
  const ojson e = det->get_and_clear_stroke_log().at(0);
  // Matching stops at the first pass, so swipe_left and swipe_right were not tried and have no
  // entry.
  EXPECT_EQ(e["templates"].size(), 1u);
  EXPECT_TRUE(e["templates"].contains("right_a"));
  EXPECT_EQ(e["matched"], "right_a");
}

TEST_F(GestureTest, CooldownAndReset) {
  build();
  ASSERT_TRUE(stroke_right().recognized);  // recognised at 500
  det->get_and_clear_wave_frame_log();
  // 1 ms before the cooldown ends: nothing happens, but the row is made.
  EXPECT_EQ(at(1299, 0.2), GestureResult{});
  auto rows = det->get_and_clear_wave_frame_log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["in_cooldown"], true);
  EXPECT_EQ(rows[0]["in_stroke"], false);
  // At exactly the cooldown the frame is processed, measured against the last
  // sample before the cooldown.
  at(1300, 0.6875 + 1.0 / 16);
  // The frame at 1300 moved 1 pw in 800 ms, 1.25 pw/s, too slow to start a stroke. It opens here
  // instead and covers 0.0625 * 16 = 1.0 pw over 250 ms, exactly the minimum displacement.
  at(1300 + kStep, 0.6875 + 2.0 / 16);
  at(1300 + 2 * kStep, 0.6875 + 3.0 / 16);
  EXPECT_TRUE(at(1300 + 3 * kStep, 0.6875 + 3.0 / 16).recognized);

  // reset ends the cooldown at once; the first frame after it has no previous sample.
  det->reset();
  at(3000, 0.1);
  at(3000 + kStep, 0.1 + 1.0 / 16);
  at(3000 + 2 * kStep, 0.1 + 2.0 / 16);
  at(3000 + 3 * kStep, 0.1 + 3.0 / 16);
  EXPECT_TRUE(at(3000 + 4 * kStep, 0.1 + 3.0 / 16).recognized);
  // Had the old sample at 0.875 survived reset, the move to 0.1 would be 12.4 pw in 1325 ms, about
  // 9.4 pw/s, and the stroke would open one frame early with five samples.
  EXPECT_EQ(det->get_and_clear_stroke_log().back()["num_positions"], 4);
}

TEST_F(GestureTest, UnusableFramesDropTheStroke) {
  build();
  at(0, 0.5);
  at(kStep, 0.5625);
  at(2 * kStep, 0.625);
  det->update({}, false, kPalmPx, false, 0.0, kFrameW, kT0 + 3 * kStep);
  at(4 * kStep, 0.6875);  // no previous sample: energy 0, no stroke
  at(5 * kStep, 0.6875);
  // Had the stroke survived the frame without landmarks, the still frame would have ended it and
  // left an entry here.
  EXPECT_TRUE(det->get_and_clear_stroke_log().empty());
  // A click priming frame drops the stroke but keeps the previous sample.
  at(6 * kStep, 0.75);
  auto lm = palm_at(0.8125, 0.5);
  det->update(lm, true, kPalmPx, true, 0.0, kFrameW, kT0 + 7 * kStep);
  at(8 * kStep, 0.875);
  at(9 * kStep, 0.9375);
  at(10 * kStep, 0.9375);
  // The stroke opened at step 6 is gone and a new one holds steps 8, 9 and 10. Had the previous
  // sample been lost too, step 8 would have no speed, the stroke would start at 9 and its two
  // samples would leave no entry.
  EXPECT_EQ(det->get_and_clear_stroke_log().at(0)["num_positions"], 3);
}

TEST_F(GestureTest, DiagnosticsOffKeepsBothLogsEmpty) {
  testing::EngineLogCapture log("edge.gesture_detector");
  build(false);
  // The diagnostics flag governs the two stored logs only; recognition and the logger's lines do
  // not depend on it.
  EXPECT_TRUE(stroke_right().recognized);
  EXPECT_EQ(log.messages("INFO").size(), 5u);  // the load line and the four stroke lines
  EXPECT_TRUE(det->get_and_clear_stroke_log().empty());
  EXPECT_TRUE(det->get_and_clear_wave_frame_log().empty());
}

TEST_F(GestureTest, WaveFrameRows) {
  build();
  auto a = palm_at(0.5, 0.5, 0.0);
  auto b = palm_at(0.5, 0.5, -0.3);  // depth alone is no motion
  det->update(a, true, kPalmPx, false, 0.02, kFrameW, kT0);
  det->update(b, true, kPalmPx, false, 0.02, kFrameW, kT0 + kStep);
  det->update(a, true, 0.0005, false, 0.02, kFrameW, kT0 + 2 * kStep);  // unusable: no row
  auto rows = det->get_and_clear_wave_frame_log();
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the text also catches a number changing type, such as 0.0 becoming 0, which would
  // still compare equal as a value.
  EXPECT_EQ(rows[1].dump(), ojson({{"ts", kT0 + kStep},
                                   {"energy_pw_s", 0.0},
                                   {"palm", {0.5, 0.5}},
                                   {"pw_px", kPalmPx},
                                   {"in_stroke", false},
                                   {"in_cooldown", false},
                                   {"horizon_rad", 0.02}})
                                .dump());
}

TEST_F(GestureTest, LogsAreBoundedOldestFirst) {
  build();
  const std::size_t total = GestureDetector::kMaxWaveFrameLog + 10;
  // The hand stays still at 1 ms per frame, so frame i has the time kT0 + i. With ten rows too
  // many, rows 0 to 9 are dropped.
  for (std::size_t i = 0; i < total; ++i) at(static_cast<std::int64_t>(i), 0.5);
  auto rows = det->get_and_clear_wave_frame_log();
  ASSERT_EQ(rows.size(), GestureDetector::kMaxWaveFrameLog);
  EXPECT_EQ(rows.front()["ts"], kT0 + 10);  // the oldest went first
  EXPECT_TRUE(det->get_and_clear_wave_frame_log().empty());
}

TEST(GestureLoader, TemplateFolderRules) {
  testing::TempFolder dir;
  testing::EngineLogCapture log("edge.gesture_detector");
  ojson cfg = gesture_cfg();
  cfg["actions_path"] = "actions.json";
  write_json(dir / "actions.json", {{"upper_b", "dial_down"}, {"lower_a", "dial_up"}});
  // gesture_actions.json is never a template, upper-case .JSON is skipped,
  // JSON without a direction is not a template, names sort by character code.
  write_json(dir / "templates/gesture_actions.json", tpl("actions_as_template", {1, 0}));
  write_json(dir / "templates/upper.JSON", tpl("upper", {1, 0}));
  write_json(dir / "templates/notes.json", {{"comment", "not a template"}});
  write_json(dir / "templates/a.json", tpl("lower_a", {1, 0}));
  write_json(dir / "templates/B.json", tpl("upper_b", {0, 1}));
  write_json(dir / "templates/c.json", tpl("lower_a", {-1, 0}));
  GestureDetector d(cfg, dir.path().string());
  // B.json comes first because upper-case letters have lower character codes than lower-case ones.
  // The two files labelled lower_a are both kept.
  ASSERT_EQ(d.templates().size(), 3u);
  EXPECT_EQ(d.templates()[0].label, "upper_b");
  EXPECT_EQ(d.templates()[1].label, "lower_a");
  EXPECT_EQ(d.templates()[2].label, "lower_a");
  EXPECT_EQ(*d.templates()[0].direction_vector, (std::vector<double>{0, 1}));
  EXPECT_EQ(d.actions().at("upper_b"), "dial_down");

  // No action file: empty map. No template folder: no templates and no load line.
  fs::remove(dir / "actions.json");
  EXPECT_TRUE(GestureDetector(cfg, dir.path().string()).actions().empty());
  log.clear();
  cfg["templates_dir"] = "missing";
  EXPECT_TRUE(GestureDetector(cfg, dir.path().string()).templates().empty());
  EXPECT_TRUE(log.lines().empty());
  // An existing but empty folder does write the load line, unlike a missing one.
  fs::create_directories(dir / "empty");
  cfg["templates_dir"] = "empty";
  GestureDetector empty(cfg, dir.path().string());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO: Loaded 0 gesture templates, 0 actions"}));
}

TEST(GestureLoader, RefusesFilesThatCannotWork) {
  struct Case {
    const char* name;
    ojson file;
    const char* message;
  };
  ojson missing = tpl("x", {1, 0});
  missing.erase("stroke_duration_min_ms");
  missing.erase("max_off_axis_pw");
  ojson short_dir = tpl("x", {1});
  ojson text_bound = tpl("x", {1, 0});
  text_bound["max_displacement_pw"] = "3";
  ojson label_number = tpl("x", {1, 0});
  label_number["gesture_label"] = 7;
  const Case cases[] = {
      {"missing", missing,
       "gesture template t.json missing required keys: ['max_off_axis_pw', "
       "'stroke_duration_min_ms']. Every motion template must declare all tuning parameters "
       "explicitly — no hardcoded defaults."},
      {"short direction", short_dir,
       "gesture template t.json: 'direction_vector' must be a list of at least two numbers"},
      {"text bound", text_bound, "gesture template t.json: 'max_displacement_pw' must be a number"},
      {"label", label_number, "gesture template t.json: 'gesture_label' must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder dir;
    write_json(dir / "templates/t.json", c.file);
    // The message is compared, not just the type, so a constructor that returns normally has to be
    // marked as a failure by hand.
    try {
      GestureDetector d(gesture_cfg(), dir.path().string());
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A JSON file that is no template is still read: bad JSON fails the build.
  testing::TempFolder dir;
  // Only parsing can show that a file has no direction, so a broken file cannot be passed over the
  // way a readable notes.json is.
  testing::write_file(dir / "templates/notes.json", "{not json");
  EXPECT_THROW(GestureDetector(gesture_cfg(), dir.path().string()), ValueError);
  // An action map that is not an object, or maps to something other than a name.
  testing::TempFolder dir2;
  write_json(dir2 / "templates/gesture_actions.json", ojson::array({"next_slide"}));
  EXPECT_THROW(GestureDetector(gesture_cfg(), dir2.path().string()), ValueError);
  write_json(dir2 / "templates/gesture_actions.json", {{"swipe_left", 3}});
  EXPECT_THROW(GestureDetector(gesture_cfg(), dir2.path().string()), ValueError);
}

TEST(GestureLoader, ReadsEncryptedTemplates) {
  testing::TempFolder dir;
  // The process key: from a key file in the temp folder unless it is already loaded.
  ::setenv(secure_json::kKeyPathEnv, (dir / "file.key").c_str(), 0);
  secure_json::read_key_file(dir / "file.key", true);
  const secure_json::FileKey& key = process_file_key();
  fs::create_directories(dir / "templates");
  secure_json::save(dir / "templates/swipe_up.json", tpl("swipe_up", {0, -1}), key);
  // No key is passed in, so the detector must find the process key by itself to read this file.
  GestureDetector d(gesture_cfg(), dir.path().string());
  ASSERT_EQ(d.templates().size(), 1u);
  EXPECT_EQ(d.templates()[0].label, "swipe_up");
}

TEST(GestureDetector, SettingsAreRequiredAndChecked) {
  testing::TempFolder dir;
  // The folder holds no templates and no action map, which is accepted, so a refusal can only come
  // from the settings.
  auto build = [&dir](const ojson& cfg) { GestureDetector d(cfg, dir.path().string()); };
  testing::expect_every_key_required(gesture_cfg(), "gesture", build);
  ojson cfg = gesture_cfg();
  // A ratio of 1.5 would put the stop level at 6.0 pw/s, above the onset of 4.0, so a stroke
  // starting at 5.0 would already be below its stop level.
  cfg["stop_ratio"] = 1.5;
  testing::expect_refused(cfg, build, "gesture.stop_ratio must not be above 1.0 (got 1.5)");
}

// The shipped tuning and template files, as the frame pipeline builds the recogniser.
ojson shipped_gesture_section() {
  return secure_json::parse_json_bytes(
             testing::read_file(fs::path(QM_SOURCE_DIR) / "edge/config/tuning.json"), "tuning.json")
      .at("gesture");
}

TEST(GestureShipped, TemplatesLoadAndMapToWindowActions) {
  GestureDetector d(shipped_gesture_section(), QM_SOURCE_DIR);
  const std::set<std::string> window_actions = {"navigate_forward", "navigate_back", "next_slide",
                                                "prev_slide",       "escape",        "dial_up",
                                                "dial_down"};
  std::set<std::string> labels;
  for (const GestureTemplate& t : d.templates()) labels.insert(t.label);
  EXPECT_EQ(labels, (std::set<std::string>{"swipe_down", "swipe_left", "swipe_right", "swipe_up"}));
  // Each action entry needs a template with its label and an action from the list above. A
  // template without an action does not fail here.
  for (const auto& [label, action] : d.actions()) {
    EXPECT_TRUE(labels.count(label)) << label;
    EXPECT_TRUE(window_actions.count(action)) << action;
  }
}

TEST(GestureShipped, OpenPalmSwipeRightIsOneStroke) {
  GestureDetector d(shipped_gesture_section(), QM_SOURCE_DIR, true);
  testing::HandPose p = testing::open_palm();
  p.palm_width = 0.06;
  const int frame_w = 1280;
  const double palm_px = p.palm_width * frame_w;
  std::vector<GestureResult> recognised;
  auto feed = [&](int i) {
    auto lm = testing::make_hand(p);
    GestureResult r = d.update(lm, true, palm_px, false, 0.0, frame_w, testing::frame_ts(i));
    if (r.recognized) recognised.push_back(r);
  };
  int i = 0;
  p.cx = 0.35;
  for (; i < 15; ++i) feed(i);  // at rest
  const int swipe_frames = 12;  // about 400 ms
  for (int k = 1; k <= swipe_frames; ++k, ++i) {
    const double s = static_cast<double>(k) / swipe_frames;
    // The curve s * s * (3 - 2 * s) starts and ends at zero speed, as a hand does, and is halfway
    // at s = 0.5, where cx is 0.5. The whole swipe is 0.3 * 1280 = 384 px, or 5 palm widths of
    // 76.8 px.
    p.cx = 0.35 + 0.3 * s * s * (3 - 2 * s);
    p.cy = 0.5 + 0.01 * std::sin(3.0 * s);  // a hand never moves quite straight
    feed(i);
  }
  // The still frames let the stroke end and go on long enough to show that stopping does not set
  // off a second one.
  for (int k = 0; k < 30; ++k, ++i) feed(i);  // at rest again
  ASSERT_EQ(recognised.size(), 1u);
  EXPECT_EQ(recognised[0].label, "swipe_right");
  EXPECT_EQ(recognised[0].action, "prev_slide");
  // A single logged stroke shows that the swipe was not split into pieces, not even ones that
  // matched no template.
  EXPECT_EQ(d.get_and_clear_stroke_log().size(), 1u);
}

}  // namespace
}  // namespace edge
