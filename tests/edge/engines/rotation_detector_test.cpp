#include "edge/engines/rotation_detector.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "edge/core/text.h"
#include "tests/edge/engines/engine_log_capture.h"
#include "tests/edge/engines/synthetic_hand.h"
#include "tests/testing/settings_checks.h"

namespace edge {
namespace {

using testing::kT0;

constexpr double kAspect = 0.5625;

// A 150 ms rest window adopts on the fifth still frame 33 ms apart.
ojson dial_cfg() {
  return {{"rotate_enter_deg", 20.0},         {"rotate_release_deg", 8.0},
          {"rotate_baseline_window_ms", 150}, {"rotate_baseline_stability_deg", 4.0},
          {"rotate_rest_zone_deg", 15.0},     {"rotate_repeat_initial_ms", 400},
          {"rotate_repeat_min_ms", 150},      {"rotate_repeat_accel", 0.5},
          {"rotate_max_step_deg", 30.0},      {"rotate_flip_confirm_frames", 3},
          {"rotate_max_dev_deg", 60.0},       {"rotate_cw_label", "dial_cw"},
          {"rotate_cw_action", "dial_up"},    {"rotate_ccw_label", "dial_ccw"},
          {"rotate_ccw_action", "dial_down"}};
}

ojson blank_row(const char* stage) {
  return {{"stage", stage},          {"hand", nullptr},         {"angle_deg", nullptr},
          {"baseline_deg", nullptr}, {"baseline_ready", false}, {"dev_deg", nullptr},
          {"engaged", nullptr},      {"fired", false}};
}

std::vector<Point3> rolled(double roll_deg, bool right = true) {
  testing::HandPose p = testing::splayed_palm();
  p.roll_deg = roll_deg;
  p.right = right;
  return testing::make_hand(p);
}

double angle_of(double roll_deg, bool right = true) {
  return hand_angles::knuckle_roll_deg(rolled(roll_deg, right), kAspect);
}

class DialTest : public ::testing::Test {
 protected:
  DialTest() : det(dial_cfg()) {}
  void build(ojson cfg) { det = RotationDetector(cfg); }

  GestureResult at(std::int64_t t, double roll, std::optional<HandSide> hand = HandSide::Right) {
    return det.update(rolled(roll, hand == HandSide::Right), true, hand, kAspect, kT0 + t);
  }
  std::string stage() const { return det.telemetry()["stage"]; }
  // Still frames at roll 0 from `t0` until the rest angle is adopted (the fifth).
  void learn(std::int64_t t0 = 0, std::optional<HandSide> hand = HandSide::Right) {
    for (int i = 0; i < 4; ++i) {
      at(t0 + 33 * i, 0.0, hand);
      ASSERT_EQ(stage(), "baseline_pending");
    }
    at(t0 + 132, 0.0, hand);
    ASSERT_EQ(stage(), "live");
  }

  RotationDetector det;
};

TEST(RotationWrap, Table) {
  const std::pair<double, double> cases[] = {{180, -180}, {-180, -180}, {540, -180},   {190, -170},
                                             {-190, 170}, {0, 0},       {179.5, 179.5}};
  for (const auto& [in, out] : cases) EXPECT_EQ(_wrap(in), out) << in;
}

TEST_F(DialTest, BlankRowsAndUnusableHands) {
  EXPECT_EQ(det.telemetry(), blank_row("reset"));
  det.idle();
  EXPECT_EQ(det.telemetry(), blank_row("not_splayed"));
  learn();
  ASSERT_TRUE(at(165, 25.0).recognized);
  const auto hand = rolled(25.0);
  const std::vector<Point3> twenty(hand.begin(), hand.begin() + 20);
  EXPECT_EQ(det.update(hand, false, HandSide::Right, kAspect, kT0 + 198), GestureResult{});
  EXPECT_EQ(det.telemetry(), blank_row("no_hand"));
  EXPECT_EQ(det.update({}, true, HandSide::Right, kAspect, kT0 + 231), GestureResult{});
  EXPECT_EQ(det.update(twenty, true, HandSide::Right, kAspect, kT0 + 264), GestureResult{});
  EXPECT_EQ(det.update(hand, true, std::nullopt, kAspect, kT0 + 297), GestureResult{});
  EXPECT_EQ(det.update(hand, true, std::nullopt, kAspect, kT0 + 330), GestureResult{});
  EXPECT_EQ(stage(), "no_hand");
  // The engagement is gone (the held roll fires anew); the rest angle stayed.
  EXPECT_TRUE(at(363, 25.0).recognized);
}

TEST_F(DialTest, RestAngleLearning) {
  // A left hand resting across +-180 is one cluster and adopts.
  for (int i = 0; i < 5; ++i) at(33 * i, i % 2 ? 1.0 : -1.0, HandSide::Left);
  ojson row = det.telemetry();
  EXPECT_EQ(row["stage"], "live");
  EXPECT_NEAR(std::fabs(row["baseline_deg"].get<double>()), 179.0, 0.02);
  // A right hand resting there is far outside its zone around 0 and never adopts.
  for (int i = 0; i < 20; ++i) at(1000 + 33 * i, 179.0 + (i % 2 ? 1.0 : -1.0));
  EXPECT_EQ(stage(), "baseline_pending");
  // A gap of more than half the window clears the pending window.
  det.reset();
  for (int i = 0; i < 4; ++i) at(5000 + 33 * i, 0.0);
  at(5000 + 99 + 76, 0.0);
  EXPECT_EQ(stage(), "baseline_pending");
}

TEST_F(DialTest, AdoptionAtTheStabilityAndZoneBounds) {
  const double a = angle_of(10.0), b = angle_of(12.0);
  ojson cfg = dial_cfg();
  cfg["rotate_baseline_stability_deg"] = _wrap(b - a);
  cfg["rotate_rest_zone_deg"] = std::fabs(_wrap(angle_of(12.0) - 0.0));
  build(cfg);
  // Samples alternate between the two angles; the median (upper middle of five) is the newest (12).
  for (int i = 0; i < 5; ++i) at(33 * i, i % 2 ? 10.0 : 12.0);
  EXPECT_EQ(stage(), "live");
  EXPECT_EQ(det.telemetry()["baseline_deg"], round_half_even(angle_of(12.0), 2));
}

TEST_F(DialTest, EngageAtTheEntryAngleAndRelease) {
  testing::EngineLogCapture log("edge.rotation_detector");
  ojson cfg = dial_cfg();
  const double rest = angle_of(0.0);
  cfg["rotate_enter_deg"] = _wrap(angle_of(20.0) - rest);
  cfg["rotate_release_deg"] = _wrap(angle_of(8.0) - rest);
  cfg["rotate_max_dev_deg"] = _wrap(angle_of(60.0) - rest);
  build(cfg);
  learn();
  GestureResult r = at(165, 20.0);
  EXPECT_EQ(r, (GestureResult{true, "dial_cw", "dial_up", 1.0}));
  EXPECT_EQ(det.telemetry()["engaged"], "cw");
  EXPECT_EQ(det.telemetry()["fired"], true);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO: ROTATE: dial_cw (action=dial_up, dev=+20.0 deg, "
                                      "interval=400ms)"}));
  EXPECT_FALSE(at(198, 19.0).recognized);
  EXPECT_EQ(det.telemetry()["fired"], false);
  at(231, 8.0);  // exactly the release angle
  EXPECT_TRUE(det.telemetry()["engaged"].is_null());
  // Exactly the edge-on limit is still measured.
  EXPECT_TRUE(at(264, 29.0).recognized);
  EXPECT_EQ(stage(), "live");
  at(297, 55.0);
  at(330, 60.0);
  EXPECT_EQ(stage(), "live");
}

TEST_F(DialTest, RepeatSchedule) {
  testing::EngineLogCapture log("edge.rotation_detector");
  learn();
  std::vector<std::int64_t> fires;
  for (std::int64_t t = 165; t < 1500; t += 33) {
    if (at(t, 25.0).recognized) fires.push_back(t);
  }
  // Engaging at 165; first repeat 400 ms later; then 200 and 150 (the floor).
  ASSERT_GE(fires.size(), 5u);
  EXPECT_EQ(fires[0], 165);
  EXPECT_EQ(fires[1], 594);  // first frame at or after 565
  EXPECT_EQ(fires[2], 825);  // at or after 794
  EXPECT_EQ(fires[3], 990);  // at or after 975
  const auto lines = log.messages("INFO");
  EXPECT_EQ(lines[0], "ROTATE: dial_cw (action=dial_up, dev=+25.0 deg, interval=400ms)");
  EXPECT_EQ(lines[1], "ROTATE: dial_cw (action=dial_up, dev=+25.0 deg, interval=400ms)");
  EXPECT_EQ(lines[2], "ROTATE: dial_cw (action=dial_up, dev=+25.0 deg, interval=200ms)");
}

TEST_F(DialTest, BandEdgeOnAndReversal) {
  ojson cfg = dial_cfg();
  cfg["rotate_max_step_deg"] = 60.0;
  build(cfg);
  learn();
  ASSERT_TRUE(at(165, 25.0).recognized);
  // Between the thresholds: held, no repeats even when due.
  for (std::int64_t t = 198; t <= 660; t += 33) EXPECT_FALSE(at(t, 17.0).recognized);
  EXPECT_EQ(det.telemetry()["engaged"], "cw");
  EXPECT_TRUE(at(693, 25.0).recognized);  // back past the entry after the due time
  // Edge-on: held, nothing fires; back in range after the due time fires at once.
  for (std::int64_t t = 726; t <= 1221; t += 33) {
    EXPECT_FALSE(at(t, t < 760 ? 45.0 : 70.0).recognized);
  }
  EXPECT_EQ(stage(), "edge_on");
  EXPECT_EQ(det.telemetry()["engaged"], "cw");
  EXPECT_TRUE(at(1254, 45.0).recognized);
  // Reversal: the opposite side releases first, then engages that way.
  for (std::int64_t t = 1320; t < 1400; t += 33) at(t, 25.0);
  EXPECT_FALSE(at(1419, -25.0).recognized);
  EXPECT_TRUE(det.telemetry()["engaged"].is_null());
  EXPECT_EQ(at(1452, -25.0).label, "dial_ccw");
}

TEST_F(DialTest, FlipGuard) {
  learn();
  ASSERT_TRUE(at(165, 25.0).recognized);
  // One swapped frame and back: nothing changes.
  at(198, 25.0 + 180.0);
  EXPECT_EQ(stage(), "flip_guard");
  EXPECT_TRUE(det.telemetry()["engaged"].is_null());
  EXPECT_FALSE(at(231, 25.0).recognized);
  EXPECT_EQ(det.telemetry()["engaged"], "cw");
  EXPECT_TRUE(at(594, 25.0).recognized);  // the schedule is untouched (due at 565)
  // A jump that persists: two guarded frames, accepted on the third and measured.
  at(627, -25.0 + 0.0);
  at(660, -25.0);
  EXPECT_EQ(stage(), "flip_guard");
  GestureResult r = at(693, -25.0);
  EXPECT_EQ(stage(), "live");
  EXPECT_EQ(r.label, "dial_ccw");  // disengaged by the jump, then engaged the new way

  ojson cfg = dial_cfg();
  cfg["rotate_flip_confirm_frames"] = 1;
  build(cfg);
  learn();
  at(165, 25.0);
  EXPECT_EQ(at(198, -25.0).label, "dial_ccw");  // accepted at once
}

TEST_F(DialTest, AdoptionWhileEngagedAndHandSwitch) {
  ojson cfg = dial_cfg();
  cfg["rotate_rest_zone_deg"] = 20.0;
  cfg["rotate_enter_deg"] = 10.0;
  cfg["rotate_release_deg"] = 5.0;
  build(cfg);
  learn();
  ASSERT_TRUE(at(165, 12.0).recognized);
  // Held still inside the zone: the window adopts it as the new rest and disengages.
  for (std::int64_t t = 198; t <= 363; t += 33) at(t, 12.0);
  EXPECT_TRUE(det.telemetry()["engaged"].is_null());
  EXPECT_NEAR(det.telemetry()["dev_deg"].get<double>(), 0.0, 1e-9);

  // Another hand learns its own rest; returning keeps the first one's.
  learn(1000, HandSide::Left);
  EXPECT_TRUE(at(1165, 25.0, HandSide::Left).recognized);
  EXPECT_TRUE(at(1198, 12.0 + 25.0, HandSide::Right).recognized);  // engaged afresh on the right
}

TEST_F(DialTest, ResetAgainstIdle) {
  learn();
  det.idle();
  at(1000, 0.0);
  EXPECT_EQ(stage(), "live");
  det.reset();
  at(2000, 0.0);
  EXPECT_EQ(stage(), "baseline_pending");
}

TEST(RotationDetector, SettingsAreRequiredAndChecked) {
  auto build = [](const ojson& cfg) { RotationDetector d(cfg); };
  testing::expect_every_key_required(dial_cfg(), "gesture", build);
  ojson cfg = dial_cfg();
  cfg["rotate_release_deg"] = 20.0;
  testing::expect_refused(
      cfg, build,
      "gesture.rotate_release_deg (20.0) must be below gesture.rotate_enter_deg (20.0)");
  cfg = dial_cfg();
  cfg["rotate_max_dev_deg"] = 15.0;
  testing::expect_refused(
      cfg, build,
      "gesture.rotate_enter_deg (20.0) must not be above gesture.rotate_max_dev_deg (15.0)");
}

}  // namespace
}  // namespace edge
