#include "edge/engines/cursor_engine.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "tests/edge/engines/engine_log_capture.h"
#include "tests/edge/engines/synthetic_hand.h"
#include "tests/testing/settings_checks.h"

namespace edge {
namespace {

using testing::kT0;

ojson cursor_cfg() {
  return {{"workspace_gain_x", 2.0}, {"workspace_gain_y", 2.0},  {"max_step_per_s", 3.0},
          {"deadzone_norm", 0.0},    {"pose_grace_ms", 300},     {"engage_min_ms", 200},
          {"dt_gap_ms", 250},        {"filter_min_cutoff", 1.0}, {"filter_beta", 0.0}};
}

PoseResult pose(HandState state) {
  PoseResult p;
  p.hand_state = state;
  return p;
}

std::vector<Point3> finger_at(double x, double y) { return testing::points({{8, {x, y, 0}}}); }

class CursorTest : public ::testing::Test {
 protected:
  explicit CursorTest(ojson cfg = cursor_cfg()) : engine(cfg) {}

  CursorResult point(std::int64_t t, double x = 0.4, double y = 0.3, bool frozen = false,
                     std::optional<ScreenPoint> pos = std::nullopt) {
    auto lm = finger_at(x, y);
    return engine.update(lm, true, pose(HandState::pointing), frozen, kT0 + t, pos);
  }
  // Engages with the anchor at (0.4, 0.3) on the frame at `t` (engage_min_ms 200).
  void engage(std::int64_t t = 0) {
    point(t);
    ASSERT_TRUE(point(t + 200).engaged);
  }

  CursorEngine engine;
};

TEST_F(CursorTest, EngagingFrame) {
  testing::EngineLogCapture log("edge.cursor_engine");
  EXPECT_FALSE(point(0).visible);  // waiting for engage_min_ms: hidden
  EXPECT_FALSE(point(199).engaged);
  CursorResult r = point(200);
  EXPECT_TRUE(r.visible);
  EXPECT_TRUE(r.engaged);
  EXPECT_EQ(to_text(r.cursor_shape), "circle");
  EXPECT_EQ(r.x, 0.5);
  EXPECT_EQ(r.y, 0.5);
  EXPECT_EQ(r.target_x, 0.5);
  EXPECT_EQ(r.target_y, 0.5);
  EXPECT_EQ(r.velocity, 0.0);
  EXPECT_TRUE(r.stable);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO: Cursor engaged — anchor at (0.400, 0.300)"}));
}

TEST(CursorEngine, ZeroEngageTimeEngagesAtOnce) {
  ojson cfg = cursor_cfg();
  cfg["engage_min_ms"] = 0;
  CursorEngine e(cfg);
  auto lm = finger_at(0.4, 0.3);
  EXPECT_TRUE(e.update(lm, true, pose(HandState::pointing), false, kT0).engaged);
  // Reaching the engage time on a frame without landmarks engages nothing.
  CursorEngine f(cfg);
  EXPECT_FALSE(f.update({}, false, pose(HandState::pointing), false, kT0).engaged);
  EXPECT_TRUE(f.update(lm, true, pose(HandState::pointing), false, kT0 + 33).engaged);
}

TEST_F(CursorTest, PoseGrace) {
  engage();
  auto lm = finger_at(0.4, 0.3);
  CursorResult r = engine.update(lm, true, pose(HandState::none), false, kT0 + 1000);
  EXPECT_TRUE(r.in_grace);
  r = engine.update(lm, true, pose(HandState::none), false, kT0 + 1299);
  EXPECT_TRUE(r.engaged);
  EXPECT_TRUE(r.visible);
  // Out of grace but frozen: stays engaged.
  r = engine.update(lm, true, pose(HandState::none), true, kT0 + 1300);
  EXPECT_TRUE(r.engaged);
  EXPECT_FALSE(r.in_grace);
  r = engine.update(lm, true, pose(HandState::none), false, kT0 + 1301);
  EXPECT_FALSE(r.engaged);
  EXPECT_FALSE(r.visible);
}

TEST_F(CursorTest, PalmCursorWhileNotEngaged) {
  std::vector<Point3> lm = testing::points({{0, {0.5, 0.9, 0}},
                                            {2, {0.6, 0.8, 0}},
                                            {5, {0.5, 1.4, 0}},
                                            {9, {0.5, 1.4, 0}},
                                            {13, {0.5, 1.4, 0}},
                                            {17, {0.5, 1.4, 0}}});
  CursorResult r = engine.update(lm, true, pose(HandState::open_palm), false, kT0);
  EXPECT_TRUE(r.visible);
  EXPECT_EQ(to_text(r.cursor_shape), "square");
  EXPECT_DOUBLE_EQ(r.x, (0.5 * 5 + 0.6) / 6);
  EXPECT_EQ(r.y, 1.0);  // clamped
  EXPECT_EQ(r.velocity, 0.0);
  EXPECT_FALSE(r.stable);
  EXPECT_FALSE(r.aim_frozen);
  EXPECT_EQ(r.target_x, 0.5);

  r = engine.update(lm, true, pose(HandState::none), false, kT0 + 33);
  EXPECT_FALSE(r.visible);
  EXPECT_EQ(to_text(r.cursor_shape), "circle");
  EXPECT_EQ(r.x, 0.5);
}

TEST_F(CursorTest, PointingToPalmKeepsCircleForTheGrace) {
  engage();
  auto palm = testing::make_hand(testing::open_palm());
  CursorResult r = engine.update(palm, true, pose(HandState::open_palm), false, kT0 + 233);
  EXPECT_EQ(to_text(r.cursor_shape), "circle");
  EXPECT_TRUE(r.engaged);
  r = engine.update(palm, true, pose(HandState::open_palm), false, kT0 + 533);
  EXPECT_FALSE(r.engaged);
  EXPECT_EQ(to_text(r.cursor_shape), "square");
}

TEST_F(CursorTest, GapJumpAndFrameInterval) {
  engage();
  // 250 ms is still a normal frame: smoothed, with dt 0.25 s.
  CursorResult r = point(450, 0.45, 0.3);
  EXPECT_DOUBLE_EQ(r.target_x, 0.6);
  EXPECT_GT(r.velocity, 0.0);
  EXPECT_LT(r.x, 0.6);
  // 251 ms jumps onto the target, clamped in the result.
  r = point(701, 0.8, 0.3);
  EXPECT_DOUBLE_EQ(r.target_x, 1.3);
  EXPECT_EQ(r.x, 1.0);
  EXPECT_EQ(r.velocity, 0.0);
  EXPECT_FALSE(r.stable);
  // Without landmarks the stored (unclamped) cursor shows clamped.
  r = engine.update({}, false, pose(HandState::pointing), false, kT0 + 734);
  EXPECT_EQ(r.x, 1.0);
  EXPECT_TRUE(r.visible);
}

TEST(CursorEngine, VerticalMovesUseTheVerticalGainAndKeepTheirSense) {
  ojson cfg = cursor_cfg();
  cfg["workspace_gain_x"] = 3.0;
  cfg["workspace_gain_y"] = 0.5;
  cfg["engage_min_ms"] = 0;
  cfg["max_step_per_s"] = 100.0;
  CursorEngine e(cfg);
  auto at = [&](double x, double y, std::int64_t t) {
    auto lm = finger_at(x, y);
    return e.update(lm, true, pose(HandState::pointing), false, kT0 + t);
  };
  at(0.4, 0.3, 0);  // engages with the anchor at (0.4, 0.3)
  // A gap jump lands on the target: 0.06 down is 0.03 down on the screen.
  CursorResult r = at(0.4, 0.36, 1000);
  EXPECT_DOUBLE_EQ(r.target_y, 0.53);
  EXPECT_DOUBLE_EQ(r.y, 0.53);
  EXPECT_DOUBLE_EQ(r.x, 0.5);
  // The next frame's fresh filters pass the target: 0.1 up is 0.05 up.
  r = at(0.4, 0.2, 1033);
  EXPECT_DOUBLE_EQ(r.target_y, 0.45);
  EXPECT_NEAR(r.y, 0.45, 1e-12);
  EXPECT_NEAR(r.x, 0.5, 1e-12);
  // A sideways move leaves the height alone and uses the other gain.
  r = at(0.5, 0.2, 1066);
  EXPECT_DOUBLE_EQ(r.target_x, 0.8);
  EXPECT_NEAR(r.y, 0.45, 1e-12);
  EXPECT_GT(r.x, 0.5);
}

TEST(CursorEngine, StepCapAndDeadzone) {
  struct Case {
    double deadzone;
    double step;
    double moved;
  };
  const Case cases[] = {{0.0, 0.2, 0.099},
                        {0.02, 0.01, 0.005},
                        {0.02, 0.02, 0.02},
                        {0.02, 0.05, 0.05},
                        {0.0, 0.01, 0.01}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ojson cfg = cursor_cfg();
    cfg["deadzone_norm"] = c.deadzone;
    cfg["engage_min_ms"] = 0;
    CursorEngine e(cfg);
    auto at = [&](double x, std::int64_t t) {
      auto lm = finger_at(x, 0.3);
      return e.update(lm, true, pose(HandState::pointing), false, kT0 + t);
    };
    at(0.4, 0);
    const double x0 = at(0.4, 1000).x;  // gap jump: filters fresh, cursor on the target
    // Next frame: the fresh filter passes the target, so the filtered step is exact.
    CursorResult r = at(0.4 + c.step / 2.0, 1033);
    EXPECT_NEAR(r.x - x0, c.moved, 1e-12);
    EXPECT_NEAR(r.velocity, c.step / 0.033, 1e-9);
    EXPECT_EQ(r.stable, r.velocity < 0.5);
  }
}

TEST_F(CursorTest, AimFreeze) {
  engage();
  point(233, 0.42, 0.3);
  // The pipeline's second call of a frame: frozen onto the click position.
  CursorResult first = point(266, 0.44, 0.3);
  CursorResult second = point(266, 0.44, 0.3, true, ScreenPoint{0.52, 0.49});
  EXPECT_TRUE(second.aim_frozen);
  EXPECT_EQ(second.x, 0.52);
  EXPECT_EQ(second.y, 0.49);
  EXPECT_FALSE(first.aim_frozen);
  // Frozen without a position: the cursor holds still, the speed is still measured.
  CursorResult held = point(299, 0.6, 0.3, true);
  EXPECT_EQ(held.x, 0.52);
  EXPECT_GT(held.velocity, 0.0);
  // After the freeze the cursor moves on from where it was frozen.
  CursorResult after = point(332, 0.6, 0.3);
  EXPECT_GT(after.x, 0.52);
  EXPECT_LE(after.x - 0.52, 3.0 * 0.033 + 1e-12);
}

TEST_F(CursorTest, ResetStartsANewAttempt) {
  engage();
  engine.reset();
  EXPECT_FALSE(point(233).engaged);
  EXPECT_FALSE(point(432).engaged);
  EXPECT_TRUE(point(433).engaged);
}

TEST(CursorEngine, SettingsAreRequiredAndChecked) {
  auto build = [](const ojson& cfg) { CursorEngine e(cfg); };
  testing::expect_every_key_required(cursor_cfg(), "cursor", build);
  ojson cfg = cursor_cfg();
  cfg["filter_min_cutoff"] = 0.0;
  testing::expect_refused(cfg, build, "cursor.filter_min_cutoff must be greater than 0 (got 0.0)");
  cfg = cursor_cfg();
  cfg["filter_beta"] = -1.0;
  testing::expect_refused(cfg, build, "cursor.filter_beta must not be negative (got -1.0)");
}

}  // namespace
}  // namespace edge
