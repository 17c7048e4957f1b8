#include "edge/engines/wave_palm_detector.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "tests/edge/engines/engine_log_capture.h"
#include "tests/edge/engines/synthetic_hand.h"
#include "tests/testing/settings_checks.h"

namespace edge {
namespace {

using testing::kT0;

// A 150 ms rest window adopts on the fifth frame 33 ms apart.
ojson palm_cfg() {
  return {{"press_enter_frac", 0.25},
          {"press_release_frac", 0.125},
          {"lean_deadband_frac", 0.125},
          {"baseline_window_ms", 150},
          {"baseline_drift_frac", 0.25},
          {"wrist_descent_px_s", 300.0},
          {"descent_window_ms", 200},
          {"press_cooldown_ms", 500},
          {"forward_label", "palm_forward"},
          {"back_label", "palm_back"},
          {"forward_action", "navigate_forward"},
          {"back_action", "navigate_back"}};
}

ojson threshold_row(const char* stage) {
  return {{"stage", stage},           {"hand", nullptr},         {"shrink_frac", nullptr},
          {"press_enter", 0.25},      {"press_release", 0.125},  {"lean_frac", nullptr},
          {"toward_thumb", nullptr},  {"lean_deadband", 0.125},  {"baseline_ready", false},
          {"baseline_dist", nullptr}, {"descent_px_s", nullptr}, {"descent_limit", 300.0},
          {"armed", nullptr},         {"cooled", nullptr},       {"fired", false}};
}

class PalmTest : public ::testing::Test {
 protected:
  explicit PalmTest() : det(palm_cfg()) {}
  void build(ojson cfg) { det = WavePalmDetector(cfg); }

  GestureResult step(std::int64_t t, double dist, double wx,
                     std::optional<HandSide> hand = HandSide::Right,
                     std::optional<double> wrist = std::nullopt) {
    return det._step(dist, wx, hand, true, wrist, kT0 + t);
  }
  // Five still rest frames from `t0`: the rest reference (0.5, 0.0625) is adopted on the last.
  void learn(std::int64_t t0 = 0, std::optional<HandSide> hand = HandSide::Right) {
    for (int i = 0; i < 4; ++i) {
      step(t0 + 33 * i, 0.5, 0.0625, hand);
      ASSERT_EQ(det.telemetry()["stage"], "baseline_pending");
    }
    step(t0 + 132, 0.5, 0.0625, hand);
    ASSERT_EQ(det.telemetry()["stage"], "live");
  }

  WavePalmDetector det;
};

TEST_F(PalmTest, ThresholdRowsAfterResetAndIdle) {
  EXPECT_EQ(det.telemetry(), threshold_row("reset"));
  det.idle();
  EXPECT_EQ(det.telemetry(), threshold_row("idled"));
  ojson cfg = palm_cfg();
  cfg["wrist_descent_px_s"] = 123.45;
  build(cfg);
  EXPECT_EQ(det.telemetry()["descent_limit"], 123.5);
}

TEST_F(PalmTest, UnusableFramesReArmAndKeepTheRest) {
  learn();
  step(165, 0.5, 0.0625, HandSide::Right, 400.0);
  step(198, 0.5, 0.0625, HandSide::Right, 405.0);
  step(231, 0.3, 0.0, HandSide::Right);  // fires forward, starts the cooldown
  ASSERT_EQ(det.telemetry()["fired"], true);
  const double speed = det.telemetry()["descent_px_s"];
  const auto testing_hand = testing::make_hand(testing::open_palm());
  const std::vector<Point3> nine(testing_hand.begin(), testing_hand.begin() + 9);
  const std::vector<Point3> ten(testing_hand.begin(), testing_hand.begin() + 10);
  EXPECT_EQ(det.update(testing_hand, false, HandSide::Right, std::nullopt, kT0 + 264),
            GestureResult{});
  EXPECT_EQ(det.telemetry(), threshold_row("no_hand"));
  EXPECT_EQ(det.update({}, true, HandSide::Right, std::nullopt, kT0 + 297), GestureResult{});
  EXPECT_EQ(det.update(nine, true, HandSide::Right, std::nullopt, kT0 + 330), GestureResult{});
  EXPECT_EQ(det.update(ten, true, std::nullopt, std::nullopt, kT0 + 363), GestureResult{});
  EXPECT_EQ(det.telemetry()["stage"], "no_hand");
  EXPECT_EQ(det.update(ten, true, std::nullopt, std::nullopt, kT0 + 396), GestureResult{});
  // The rest reference, the wrist speed and the cooldown survived; the arming is back.
  step(429, 0.3, 0.0);
  EXPECT_EQ(det.telemetry()["stage"], "live");
  EXPECT_EQ(det.telemetry()["armed"], true);
  EXPECT_EQ(det.telemetry()["cooled"], false);
  EXPECT_EQ(det.telemetry()["descent_px_s"], speed);
}

TEST_F(PalmTest, RestLengthIsThe75thPercentile) {
  // Five frames: index 3 of the sorted lengths.
  const double five[] = {0.5, 0.125, 0.875, 0.375, 0.625};
  for (int i = 0; i < 5; ++i) step(33 * i, five[i], 0.01 * i);
  ojson row = det.telemetry();
  EXPECT_EQ(row["stage"], "live");
  EXPECT_EQ(row["baseline_dist"], 0.625);
  // Nine frames: a 270 ms window adopts on the ninth, the 7th smallest.
  ojson cfg = palm_cfg();
  cfg["baseline_window_ms"] = 270;
  build(cfg);
  const double nine[] = {0.9, 0.1, 0.8, 0.2, 0.7, 0.3, 0.6, 0.4, 0.5};
  for (int i = 0; i < 8; ++i) {
    step(33 * i, nine[i], 0.0);
    EXPECT_EQ(det.telemetry()["stage"], "baseline_pending");
    EXPECT_EQ(det.telemetry()["hand"], "right");
    EXPECT_EQ(det.telemetry()["descent_px_s"], 0.0);
  }
  step(264, nine[8], 0.0);
  EXPECT_EQ(det.telemetry()["baseline_dist"], 0.7);
}

TEST_F(PalmTest, RestLeanComesFromTheRestingSamples) {
  ojson cfg = palm_cfg();
  cfg["press_release_frac"] = 0.25;
  build(cfg);
  // Lengths of at least 0.375 rest; the 0.25 one presses and its lean is ignored.
  const double dist[] = {0.5, 0.5, 0.25, 0.375, 0.5};
  const double lean[] = {0.01, 0.02, 0.9, 0.03, 0.04};
  for (int i = 0; i < 5; ++i) step(33 * i, dist[i], lean[i]);
  // A frame at the rest length with the rest lean measures no lean.
  step(165, 0.5, 0.025);
  EXPECT_EQ(det.telemetry()["lean_frac"], 0.0);

  // No sample qualifies when the release fraction is negative: all leans count.
  cfg["press_release_frac"] = -1.0;
  build(cfg);
  for (int i = 0; i < 5; ++i) step(33 * i, dist[i], lean[i]);
  step(165, 0.5, 0.03);
  EXPECT_EQ(det.telemetry()["lean_frac"], 0.0);
}

TEST_F(PalmTest, DriftReplacesOnlyBeyondTheBound) {
  learn();
  for (int i = 5; i < 15; ++i) step(33 * i, 0.625, 0.0625);  // exactly 25 % longer
  EXPECT_EQ(det.telemetry()["baseline_dist"], 0.5);
  for (int i = 15; i < 25; ++i) step(33 * i, 0.75, 0.125);
  EXPECT_EQ(det.telemetry()["baseline_dist"], 0.75);
  EXPECT_EQ(det.telemetry()["lean_frac"], 0.0);  // the rest lean moved with it
}

TEST_F(PalmTest, WorkedFrameForEitherHand) {
  testing::EngineLogCapture log("edge.wave_palm_detector");
  learn(0, HandSide::Right);
  GestureResult r = step(165, 0.375, -0.0625, HandSide::Right);
  ojson row = det.telemetry();
  EXPECT_EQ(row["shrink_frac"], 0.25);
  EXPECT_EQ(row["lean_frac"], -0.25);
  EXPECT_EQ(row["toward_thumb"], 0.25);
  EXPECT_EQ(row["armed"], true);
  EXPECT_EQ(row["fired"], true);
  EXPECT_EQ(r, (GestureResult{true, "palm_forward", "navigate_forward", 1.0}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO: WAVE PALM: palm_forward "
                                                   "(action=navigate_forward, shrink=0.25, "
                                                   "lean=-0.25, hand=right)"}));
  step(198, 0.375, -0.0625, HandSide::Right);
  EXPECT_EQ(det.telemetry()["armed"], false);

  learn(1000, HandSide::Left);
  r = step(1165, 0.375, -0.0625, HandSide::Left);
  EXPECT_EQ(det.telemetry()["toward_thumb"], -0.25);
  EXPECT_EQ(r.label, "palm_back");
  EXPECT_EQ(r.action, "navigate_back");
}

TEST_F(PalmTest, OnePressFiresOnce) {
  learn();
  // Lean 0.0 is exactly the dead band toward the right hand's thumb.
  EXPECT_TRUE(step(165, 0.375, 0.0).recognized);
  // Shrink exactly at the release fraction (0.4375) does not re-arm; a longer palm does.
  EXPECT_FALSE(step(800, 0.375, 0.0).recognized);
  step(833, 0.4375, 0.0);
  EXPECT_EQ(det.telemetry()["armed"], false);
  step(866, 0.46875, 0.0625);
  EXPECT_EQ(det.telemetry()["armed"], true);
  // Inside the dead band: pressed without a side, still armed; leaning out fires.
  EXPECT_FALSE(step(899, 0.375, 0.03125).recognized);
  EXPECT_EQ(det.telemetry()["armed"], true);
  EXPECT_EQ(step(1500, 0.375, 0.125).label, "palm_back");  // exactly minus the dead band
  // Another hand re-arms at once, against its own rest reference, once learned.
  learn(2000, HandSide::Left);
  EXPECT_EQ(step(2165, 0.375, 0.125, HandSide::Left).label, "palm_forward");
}

TEST_F(PalmTest, DescentAndCooldownGates) {
  learn();
  // The speed comes from the oldest pair in the window: 30 px in 100 ms.
  step(165, 0.5, 0.0625, HandSide::Right, 400.0);
  step(265, 0.5, 0.0625, HandSide::Right, 430.0);
  EXPECT_EQ(det.telemetry()["descent_px_s"], 300.0);
  EXPECT_TRUE(step(298, 0.375, 0.0).recognized);  // a speed equal to the limit does not suppress

  ojson cfg = palm_cfg();
  cfg["wrist_descent_px_s"] = 100.0;
  build(cfg);
  learn();
  step(165, 0.5, 0.0625, HandSide::Right, 400.0);
  EXPECT_FALSE(step(198, 0.375, 0.0, HandSide::Right, 420.0).recognized);  // being lowered
  EXPECT_EQ(det.telemetry()["armed"], true);
  step(400, 0.375, 0.0, HandSide::Right, 420.0);
  EXPECT_TRUE(step(433, 0.375, 0.0, HandSide::Right, 420.0).recognized);  // the wrist has stopped
  // Cooldown from 433: not cooled before 933, cooled at exactly 933, also after idle.
  det.idle();
  EXPECT_FALSE(step(932, 0.375, 0.0).recognized);
  EXPECT_EQ(det.telemetry()["cooled"], false);
  EXPECT_TRUE(step(933, 0.375, 0.0).recognized);
}

TEST_F(PalmTest, EmptyLabelNeverFires) {
  ojson cfg = palm_cfg();
  cfg["forward_label"] = "";
  build(cfg);
  learn();
  EXPECT_FALSE(step(165, 0.375, 0.0).recognized);
  EXPECT_EQ(det.telemetry()["armed"], true);
  EXPECT_EQ(step(198, 0.375, 0.125).label, "palm_back");
}

TEST(WavePalmDetector, SettingsAreRequiredAndChecked) {
  auto build = [](const ojson& cfg) { WavePalmDetector d(cfg); };
  testing::expect_every_key_required(palm_cfg(), "gesture", build);
  ojson cfg = palm_cfg();
  cfg["press_release_frac"] = 0.3;
  testing::expect_refused(
      cfg, build,
      "gesture.press_release_frac (0.3) must not be above gesture.press_enter_frac (0.25)");
}

}  // namespace
}  // namespace edge
