/*
 * Drives the pose gate frame by frame with chosen timestamps and checks the confirmed pose, its
 * timers, the finger scores and the splay flag. A raw pose has to outlast the enter time before it
 * is confirmed, and a confirmed one has to be absent for the exit time before it drops to none,
 * from which the next pose may start. A lost hand is bridged for a grace period instead. The gate
 * keeps state between updates, so the order and spacing of the calls within a test are part of
 * what it checks.
 */
#include "edge/engines/pose_gate.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "tests/edge/engines/synthetic_hand.h"
#include "tests/testing/settings_checks.h"

namespace edge {
namespace {

using testing::kT0;
using testing::make_hand;

constexpr double kAspect = 0.5625;

// The splay limits differ on purpose: the flag turns on at 30 degrees and, once on, survives down
// to 26, so a fan wavering between them does not flicker.
ojson gate_cfg(double enter_ms = 100, double exit_ms = 150, double grace_ms = 300) {
  return {{"extension_threshold", 0.5},  {"enter_ms", enter_ms},
          {"exit_ms", exit_ms},          {"hold_grace_ms", grace_ms},
          {"splay_fan_enter_deg", 30.0}, {"splay_fan_exit_deg", 26.0}};
}

// Negative extension puts the tips below their knuckles, so no finger counts as extended and the
// raw pose is none.
std::vector<Point3> fist() {
  testing::HandPose p;
  p.extension = {-0.7, -0.7, -0.7, -0.7};
  return make_hand(p);
}

// Knuckles on y = 0.5 with a palm width of 0.125; tips `ext` palm widths above.
std::vector<Point3> fingers(std::array<double, 4> ext) {
  // Index and pinky knuckles at x 0.375 and 0.5 give the palm width of 0.125 by which extension is
  // divided. An extension of 1.5 therefore puts the tip at y = 0.5 - 0.1875 = 0.3125.
  std::vector<Point3> lm = testing::points({{0, {0.44, 0.625, 0}}});
  const double mcp_x[4] = {0.375, 0.41, 0.46, 0.5};
  for (int f = 0; f < 4; ++f) {
    lm[5 + 4 * f] = {mcp_x[f], 0.5, 0};
    lm[8 + 4 * f] = {mcp_x[f], 0.5 - ext[f] * 0.125, 0};
  }
  return lm;
}

PoseResult feed(PoseGate& g, const std::vector<Point3>& lm, std::int64_t t) {
  return g.update(lm, true, t, kAspect);
}

TEST(PoseGate, NoHandGivesDefaults) {
  PoseGate g(gate_cfg());
  PoseResult r = g.update({}, false, kT0, kAspect);
  EXPECT_EQ(to_text(r.hand_state), "none");
  EXPECT_EQ(r.ms_in_pose, 0);
  EXPECT_EQ(r.extended_count, 0);
  EXPECT_EQ(r.other_curled_score, 0.0);
  EXPECT_FALSE(r.splayed);
  // Landmarks missing while the tracker says present count as no hand.
  EXPECT_EQ(g.update({}, true, kT0 + 33, kAspect).extended_count, 0);
}

// The first frame starts the timer at 0, and reaching exactly 100 ms is enough to confirm. On
// confirmation ms_in_pose restarts from 0, now counting the confirmed pose.
TEST(PoseGate, EnterDebounce) {
  PoseGate g(gate_cfg(100));
  auto hand = make_hand(testing::pointing());
  PoseResult r = feed(g, hand, kT0 + 1000);
  EXPECT_EQ(to_text(r.hand_state), "none");
  EXPECT_EQ(r.ms_in_pose, 0);
  r = feed(g, hand, kT0 + 1050);
  EXPECT_EQ(to_text(r.hand_state), "none");
  EXPECT_EQ(r.ms_in_pose, 50);
  r = feed(g, hand, kT0 + 1100);
  EXPECT_EQ(to_text(r.hand_state), "pointing");
  EXPECT_EQ(r.ms_in_pose, 0);
  EXPECT_EQ(r.extended_count, 1);
  EXPECT_EQ(r.other_curled_score, 1.0);

  // The enter timer runs from the first frame with a hand, whatever the raw state.
  PoseGate late(gate_cfg(100));
  for (std::int64_t t = 1000; t <= 1400; t += 50)
    EXPECT_EQ(to_text(feed(late, fist(), kT0 + t).hand_state), "none");
  // The hand has been in view for 433 ms by now, so the first pointing frame is confirmed without
  // a wait of its own.
  EXPECT_EQ(to_text(feed(late, hand, kT0 + 1433).hand_state), "pointing");
}

TEST(PoseGate, ZeroTimersConfirmAtOnce) {
  PoseGate g(gate_cfg(0, 0));
  EXPECT_EQ(to_text(feed(g, make_hand(testing::open_palm()), kT0).hand_state), "open_palm");
  EXPECT_EQ(to_text(feed(g, fist(), kT0 + 33).hand_state), "none");
}

// The palm first seen at 200 starts the exit timer; 149 ms later pointing still holds and at 150
// ms it ends. That frame only releases: the palm's enter timer starts on the next one, at 383, so
// it is confirmed at 483 and not at 450.
TEST(PoseGate, SwitchingPosesFallsThroughNone) {
  PoseGate g(gate_cfg(100, 150));
  auto point = make_hand(testing::pointing());
  auto palm = make_hand(testing::open_palm());
  feed(g, point, kT0);
  ASSERT_EQ(to_text(feed(g, point, kT0 + 100).hand_state), "pointing");
  EXPECT_EQ(to_text(feed(g, palm, kT0 + 200).hand_state), "pointing");
  PoseResult r = feed(g, palm, kT0 + 349);
  EXPECT_EQ(to_text(r.hand_state), "pointing");
  r = feed(g, palm, kT0 + 350);
  EXPECT_EQ(to_text(r.hand_state), "none");
  EXPECT_EQ(r.ms_out_pose, 150);
  EXPECT_EQ(r.ms_in_pose, 0);
  EXPECT_EQ(to_text(feed(g, palm, kT0 + 383).hand_state), "none");  // enter timer starts here
  EXPECT_EQ(to_text(feed(g, palm, kT0 + 482).hand_state), "none");
  EXPECT_EQ(to_text(feed(g, palm, kT0 + 483).hand_state), "open_palm");
}

// The grace limit is inclusive: the pose survives 300 ms after the last frame with a hand and is
// gone at 301. While it is held, the scores and ms_in_pose still read 0, so hand_state alone shows
// the hold.
TEST(PoseGate, HoldGraceOverLostHand) {
  PoseGate g(gate_cfg(0, 150, 300));
  auto point = make_hand(testing::pointing());
  ASSERT_EQ(to_text(feed(g, point, kT0).hand_state), "pointing");
  PoseResult r = g.update({}, false, kT0 + 300, kAspect);
  EXPECT_EQ(to_text(r.hand_state), "pointing");
  EXPECT_EQ(r.ms_in_pose, 0);
  EXPECT_EQ(r.index_extended_score, 0.0);
  EXPECT_EQ(to_text(g.update({}, false, kT0 + 301, kAspect).hand_state), "none");
}

// The index score is half the extension, clamped to 0..1, so 1.5 gives 0.75 and 3.0 gives 1.0. The
// curled score is the share of the other three fingers that are not extended. A finger must exceed
// the threshold, not just meet it. Pointing needs the index alone and an open palm needs all four;
// two or three fingers give none.
TEST(PoseGate, FingerCounting) {
  PoseGate g(gate_cfg(0, 0));
  struct Case {
    const char* name;
    std::array<double, 4> ext;
    const char* state;
    int count;
    double index_score;
    double curled_score;
  };
  const Case cases[] = {
      {"index and middle", {1.5, 1.5, -0.5, -0.5}, "none", 2, 0.75, 2.0 / 3.0},
      {"four fingers", {1.5, 1.5, 1.5, 1.5}, "open_palm", 4, 0.75, 0.0},
      {"three fingers", {1.5, 1.5, 1.5, -0.5}, "none", 3, 0.75, 1.0 / 3.0},
      {"three without the index", {-0.5, 1.5, 1.5, 1.5}, "none", 3, 0.0, 0.0},
      {"index at threshold", {0.5, -0.5, -0.5, -0.5}, "none", 0, 0.25, 1.0},
      {"index high", {3.0, -0.5, -0.5, -0.5}, "pointing", 1, 1.0, 1.0},
      {"index below knuckle", {-0.5, -0.5, -0.5, -0.5}, "none", 0, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps one row's pose and timers out of the next, which also lets every row reuse the same
    // timestamp.
    g.reset();
    PoseResult r = feed(g, fingers(c.ext), kT0);
    EXPECT_EQ(to_text(r.hand_state), c.state);
    EXPECT_EQ(r.extended_count, c.count);
    EXPECT_DOUBLE_EQ(r.index_extended_score, c.index_score);
    EXPECT_DOUBLE_EQ(r.other_curled_score, c.curled_score);
  }
  auto degenerate = fingers({2, 2, 2, 2});
  // Putting the pinky knuckle on the index knuckle makes the palm width zero, so extension cannot
  // be measured and all fingers must read as curled.
  degenerate[17] = degenerate[5];
  PoseResult r = feed(g, degenerate, kT0 + 33);
  EXPECT_EQ(r.extended_count, 0);
  EXPECT_EQ(r.other_curled_score, 1.0);
  EXPECT_EQ(r.index_extended_score, 0.0);
}

TEST(PoseGate, SplayHysteresis) {
  // Thresholds at the fan angles of two synthetic hands, so the bounds are hit exactly.
  testing::HandPose wide = testing::open_palm(), mid = testing::open_palm();
  wide.spread = 0.5;
  mid.spread = 0.3;
  // Measured with the same function, landmarks and aspect as the gate uses, so the limits equal
  // its own readings bit for bit. The mid hand is then below the enter limit on the first frame,
  // yet exactly at the exit limit, and still splayed, on the third.
  const double enter = hand_angles::splay_fan_deg(make_hand(wide), kAspect);
  const double exit = hand_angles::splay_fan_deg(make_hand(mid), kAspect);
  ojson cfg = gate_cfg(0, 0);
  cfg["splay_fan_enter_deg"] = enter;
  cfg["splay_fan_exit_deg"] = exit;
  PoseGate g(cfg);
  EXPECT_FALSE(feed(g, make_hand(mid), kT0).splayed);
  PoseResult r = feed(g, make_hand(wide), kT0 + 33);
  EXPECT_TRUE(r.splayed);
  EXPECT_EQ(r.splay_fan_deg, enter);
  EXPECT_TRUE(feed(g, make_hand(mid), kT0 + 66).splayed);
  EXPECT_FALSE(feed(g, make_hand(testing::open_palm()), kT0 + 99).splayed);

  // A splayed hand that points reports no flag; once the palm is confirmed it shows at once.
  PoseGate p(gate_cfg(100, 0));
  testing::HandPose point = testing::pointing();
  point.spread = 0.8;
  feed(p, make_hand(point), kT0);
  PoseResult pr = feed(p, make_hand(point), kT0 + 100);
  EXPECT_EQ(to_text(pr.hand_state), "pointing");
  EXPECT_FALSE(pr.splayed);
  EXPECT_GE(pr.splay_fan_deg, 30.0);
  auto splayed = make_hand(testing::splayed_palm());
  // With an exit time of 0 this frame drops pointing to none. The enter timer starts at 166 and
  // confirms the palm at 266, and the flag appears on that same frame.
  EXPECT_EQ(to_text(feed(p, splayed, kT0 + 133).hand_state), "none");
  EXPECT_EQ(to_text(feed(p, splayed, kT0 + 166).hand_state), "none");
  pr = feed(p, splayed, kT0 + 266);
  EXPECT_EQ(to_text(pr.hand_state), "open_palm");
  EXPECT_TRUE(pr.splayed);
}

TEST(PoseGate, ResetForgetsPoseTimersAndFlag) {
  PoseGate g(gate_cfg(100, 0));
  auto splayed = make_hand(testing::splayed_palm());
  feed(g, splayed, kT0);
  ASSERT_TRUE(feed(g, splayed, kT0 + 100).splayed);
  g.reset();
  // Without the reset this frame would fall within the 300 ms grace and still report the palm. The
  // next hand frame, at 166, has to start a full 100 ms wait again.
  PoseResult r = g.update({}, false, kT0 + 133, kAspect);
  EXPECT_EQ(to_text(r.hand_state), "none");
  EXPECT_FALSE(r.splayed);
  r = feed(g, splayed, kT0 + 166);
  EXPECT_EQ(to_text(r.hand_state), "none");
  EXPECT_EQ(r.ms_in_pose, 0);
  EXPECT_TRUE(feed(g, splayed, kT0 + 266).splayed);
}

// Checking happens in the constructor, so building the gate is enough to trigger each error. An
// exit angle above the enter angle would invert the hysteresis and is refused, and a number given
// as text raises TypeError instead of being converted.
TEST(PoseGate, SettingsAreRequiredAndChecked) {
  auto build = [](const ojson& cfg) { PoseGate g(cfg); };
  testing::expect_every_key_required(gate_cfg(), "pose_gate", build);
  ojson cfg = gate_cfg();
  cfg["splay_fan_exit_deg"] = 31.0;
  testing::expect_refused(cfg, build,
                          "pose_gate.splay_fan_exit_deg (31.0) must not be above "
                          "pose_gate.splay_fan_enter_deg (30.0)");
  cfg = gate_cfg();
  cfg["enter_ms"] = "100";
  EXPECT_THROW(PoseGate{cfg}, TypeError);
}

}  // namespace
}  // namespace edge
