#include "edge/engines/wave_press_detector.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "tests/edge/engines/engine_log_capture.h"
#include "tests/edge/engines/synthetic_hand.h"
#include "tests/testing/settings_checks.h"

namespace edge {
namespace {

using testing::kT0;

// A 150 ms rest window captures on the fifth still frame 33 ms apart.
ojson press_cfg() {
  return {{"press_enter_depth", 0.125},
          {"press_release_depth", 0.0625},
          {"azimuth_deadband_deg", 4.0},
          {"azimuth_valid_max_deg", 60.0},
          {"baseline_window_ms", 150},
          {"baseline_drift_depth", 0.25},
          {"baseline_stillness_depth", 0.0625},
          {"baseline_rest_depth_floor", -0.375},
          {"forward_label", "press_forward"},
          {"back_label", "press_back"},
          {"forward_action", "navigate_forward"},
          {"back_action", "navigate_back"}};
}

class PressTest : public ::testing::Test {
 protected:
  PressTest() : det(press_cfg()) {}
  void build(ojson cfg) { det = WavePressDetector(cfg); }
  GestureResult step(std::int64_t t, double depth, double az,
                     std::optional<HandSide> hand = HandSide::Right) {
    return det._step(depth, az, hand, true, kT0 + t);
  }
  // Rest at depth -0.25 and azimuth 2.0, captured on the fifth frame.
  void learn(std::int64_t t0 = 0, std::optional<HandSide> hand = HandSide::Right) {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(step(t0 + 33 * i, -0.25, 2.0, hand).recognized);
  }
  WavePressDetector det;
};

TEST_F(PressTest, WorkedPress) {
  testing::EngineLogCapture log("edge.wave_press_detector");
  learn();
  GestureResult r = step(165, -0.5, -4.0);
  EXPECT_EQ(r, (GestureResult{true, "press_forward", "navigate_forward", 1.0}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO: WAVE PRESS: press_forward "
                                                   "(action=navigate_forward, depth_d=-0.250, "
                                                   "az_d=-6.0)"}));
  EXPECT_FALSE(step(198, -0.5, -4.0).recognized);
  EXPECT_FALSE(step(231, -0.28125, 2.0).recognized);  // re-arms
  EXPECT_TRUE(step(264, -0.5, -4.0).recognized);
}

TEST_F(PressTest, Thresholds) {
  learn();
  EXPECT_FALSE(step(165, -0.375, -4.0).recognized);  // exactly -enter: no press
  EXPECT_TRUE(step(198, -0.5, -2.0).recognized);     // az_delta exactly -deadband: forward
  EXPECT_FALSE(step(231, -0.3125, 6.0).recognized);  // exactly -release: no re-arm
  EXPECT_FALSE(step(264, -0.5, 6.0).recognized);
  step(297, -0.25, 2.0);
  EXPECT_EQ(step(330, -0.5, 6.0).label, "press_back");  // exactly +deadband: back
  // A press inside the dead band keeps the arming for a later lean.
  step(363, -0.25, 2.0);
  EXPECT_FALSE(step(396, -0.5, 3.0).recognized);
  EXPECT_TRUE(step(429, -0.5, 7.0).recognized);
  // An implausible azimuth is skipped whole: a disarmed recogniser stays disarmed.
  EXPECT_FALSE(step(462, -0.25, 61.0).recognized);
  EXPECT_FALSE(step(495, -0.5, 7.0).recognized);
  step(528, -0.25, 60.0);  // exactly the limit is processed and re-arms
  EXPECT_TRUE(step(561, -0.5, -60.0 + 1.0).recognized);
}

TEST_F(PressTest, ConfidenceWithAZeroDeadBand) {
  ojson cfg = press_cfg();
  cfg["azimuth_deadband_deg"] = 0.0;
  build(cfg);
  learn();
  GestureResult r = step(165, -0.5, 2.0);
  EXPECT_EQ(r.label, "press_forward");
  EXPECT_EQ(r.confidence, 0.0);
  step(198, -0.25, 2.0);
  r = step(231, -0.5, 2.0 + 5e-07);
  EXPECT_EQ(r.label, "press_back");
  EXPECT_NEAR(r.confidence, 0.5, 1e-6);
}

TEST_F(PressTest, HandSidesIdleAndReset) {
  learn(0, HandSide::Left);
  // The right side learns while the left stays the last hand, with its arming.
  step(165, -0.5, -4.0, HandSide::Left);
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(step(198 + 33 * i, -0.25, 2.0, HandSide::Right).recognized);
  EXPECT_FALSE(step(330, -0.5, -4.0, HandSide::Left).recognized);  // still disarmed
  step(340, -0.25, 2.0, HandSide::Right);                          // ready: re-arms, right is last
  EXPECT_TRUE(step(396, -0.5, -4.0, HandSide::Left).recognized);   // switching re-arms too
  // idle keeps the references; reset forgets them.
  det.idle();
  EXPECT_TRUE(step(429, -0.5, -4.0, HandSide::Right).recognized);
  det.reset();
  EXPECT_FALSE(step(462, -0.5, -4.0, HandSide::Right).recognized);
  // No hand side, no hand, too few points: empty, re-armed, references kept.
  learn(1000);
  step(1165, -0.5, -4.0);
  EXPECT_FALSE(step(1198, -0.5, -4.0, std::nullopt).recognized);
  EXPECT_TRUE(step(1231, -0.5, -4.0).recognized);
  testing::HandPose p = testing::open_palm();
  p.tip_depth = -0.25;
  auto hand = testing::make_hand(p);
  const std::vector<Point3> twelve(hand.begin(), hand.begin() + 12);
  const std::vector<Point3> thirteen(hand.begin(), hand.begin() + 13);
  EXPECT_EQ(det.update(twelve, true, HandSide::Right, kT0 + 1264), GestureResult{});
  EXPECT_EQ(det.update(hand, false, HandSide::Right, kT0 + 1297), GestureResult{});
  EXPECT_NO_THROW(det.update(thirteen, true, HandSide::Right, kT0 + 1330));
  EXPECT_TRUE(step(1363, -0.5, -4.0).recognized);
}

TEST_F(PressTest, EmptyLabelNeverFires) {
  ojson cfg = press_cfg();
  cfg["forward_label"] = "";
  build(cfg);
  learn();
  EXPECT_FALSE(step(165, -0.5, -4.0).recognized);
  EXPECT_EQ(step(198, -0.5, 8.0).label, "press_back");
}

TEST(HandBaseline, CaptureAndDrift) {
  // Five still samples capture, four do not; a spread exactly at the bound is still.
  HandBaseline b(150, 0.25, 0.0625, -0.375);
  const double depths[] = {-0.25, -0.3125, -0.25, -0.3125, -0.25};
  for (int i = 0; i < 4; ++i) b.observe(kT0 + 33 * i, depths[i], 1.0 * i);
  EXPECT_FALSE(b.ready);
  b.observe(kT0 + 132, depths[4], 4.0);
  ASSERT_TRUE(b.ready);
  EXPECT_EQ(b.depth, -0.25);
  EXPECT_EQ(b.az, 2.0);
  // A spread beyond the bound does not capture.
  HandBaseline moving(150, 0.25, 0.0625, -0.375);
  for (int i = 0; i < 5; ++i) moving.observe(kT0 + 33 * i, -0.25 - 0.02 * i, 0.0);
  EXPECT_FALSE(moving.ready);
  // The rest floor: exactly the floor is rest, below it is ignored.
  HandBaseline floor(200, 0.25, 0.0625, -0.375);
  for (int i = 0; i < 5; ++i) floor.observe(kT0 + 33 * i, i == 2 ? -0.4 : -0.375, 0.0);
  EXPECT_FALSE(floor.ready);  // only four rest samples
  floor.observe(kT0 + 165, -0.375, 0.0);
  EXPECT_TRUE(floor.ready);

  // Drift from -0.5 by exactly 0.25 stays; by 0.375 moves depth and azimuth.
  HandBaseline d(150, 0.25, 0.0625, -2.0);
  for (int i = 0; i < 5; ++i) d.observe(kT0 + 33 * i, -0.5, 1.0);
  ASSERT_EQ(d.depth, -0.5);
  for (int i = 5; i < 12; ++i) d.observe(kT0 + 33 * i, -0.75, 3.0);
  EXPECT_EQ(d.depth, -0.5);
  EXPECT_EQ(d.az, 1.0);
  for (int i = 12; i < 19; ++i) d.observe(kT0 + 33 * i, -0.875, 5.0);
  EXPECT_EQ(d.depth, -0.875);
  EXPECT_EQ(d.az, 5.0);
}

TEST(WavePressDetector, SettingsAreRequiredAndChecked) {
  auto build = [](const ojson& cfg) { WavePressDetector d(cfg); };
  testing::expect_every_key_required(press_cfg(), "gesture", build);
  // A release deeper than the enter depth would fire a held press on every frame.
  ojson cfg = press_cfg();
  cfg["press_release_depth"] = 0.25;
  testing::expect_refused(
      cfg, build,
      "gesture.press_release_depth (0.25) must not be above gesture.press_enter_depth (0.125)");
}

}  // namespace
}  // namespace edge
