/*
 * Checks how depth is recovered for a body and a head from pixel positions, using synthetic poses
 * whose answers can be worked by hand. Root depth comes from limb lengths seen through a pinhole
 * camera, head depths come from where the nose sits between the ears, and the world skeleton
 * combines pixels, relative depths and a root depth into hip-centred metres. The poses share one
 * builder whose scores pass the gates unless a test lowers them.
 */
#include "edge/gpu/rtmw_depth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace edge {
namespace {

// Focal length 1000 px and principal point (640, 360): 100 px off the centre is 0.1 m sideways for
// each metre of depth.
const cv::Matx33d kCam(1000, 0, 640, 0, 1000, 360, 0, 0, 1);

// Landmarks start at pixel (0, 0) with a score of 0.9, so a test places just the joints it uses
// and lowers the scores it wants rejected. at() leaves the score alone.
struct Pose {
  LandmarkRow u{}, v{}, z{}, s{};
  Pose() { s.fill(0.9); }
  void at(int k, double x, double y, double depth = 0.0) {
    u[static_cast<std::size_t>(k)] = x;
    v[static_cast<std::size_t>(k)] = y;
    z[static_cast<std::size_t>(k)] = depth;
  }
};

std::optional<double> solve_one(const Pose& p, double length, RootCounters& c, int i = 0,
                                int j = 1) {
  return solve_root_depth({{i, j, length}}, 0.3, p.u, p.v, p.z, p.s, kCam, c);
}

TEST(RootDepth, WorkedSpansSolveOrAreRejectedAsTheyShould) {
  struct Case {
    const char* name;
    double xi, yi, zi, xj, yj, zj, length;
    std::optional<double> root;
    RootCounters counted;
  };
  // Level shoulders 200 px apart cover 0.2 m per metre of depth, so 0.4 m puts them at 2.0; at 100
  // px the answer doubles to 4.0. The turned pair spends 0.2 m of its length on depth: 0.04 Z² +
  // 0.04 + 0.000144 = 0.16 gives Z = 1.7310. In the last case the depth gap of 0.5 m alone exceeds
  // the 0.4 m length, so no root can fit.
  const Case cases[] = {
      {"level shoulders", 540, 300, 0, 740, 300, 0, 0.4, 2.0, {1, 0, 1, 0, 0, 0}},
      {"turned shoulders", 540, 300, 0.1, 740, 300, -0.1, 0.4, 1.7310, {1, 0, 1, 0, 0, 0}},
      {"narrow shoulders", 600, 300, 0, 700, 300, 0, 0.4, 4.0, {1, 0, 1, 0, 0, 0}},
      {"one pixel", 640, 360, 0.3, 640, 360, -0.2, 0.4, std::nullopt, {0, 1, 0, 0, 1, 0}},
      {"depth beyond length", 640, 360, 0.5, 650, 360, 0.0, 0.4, std::nullopt, {0, 1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    Pose p;
    p.at(0, c.xi, c.yi, c.zi);
    p.at(1, c.xj, c.yj, c.zj);
    RootCounters got;
    const auto root = solve_one(p, c.length, got);
    // Must stop the test on a mismatch, since the comparison below dereferences both optionals.
    ASSERT_EQ(root.has_value(), c.root.has_value()) << c.name;
    if (root) {
      EXPECT_NEAR(*root, *c.root, 1e-4) << c.name;
    }
    EXPECT_EQ(got.root_ok, c.counted.root_ok) << c.name;
    EXPECT_EQ(got.root_fail, c.counted.root_fail) << c.name;
    EXPECT_EQ(got.span_used, c.counted.span_used) << c.name;
    EXPECT_EQ(got.span_reject_degenerate, c.counted.span_reject_degenerate) << c.name;
    EXPECT_EQ(got.span_reject_no_root, c.counted.span_reject_no_root) << c.name;
  }
}

// Body spans at 200 px with no relative depth: each root is 5 x its length.
Pose body_at_spans() {
  Pose p;
  p.at(LEFT_SHOULDER, 740, 300);
  p.at(RIGHT_SHOULDER, 540, 300);
  p.at(LEFT_HIP, 740, 500);
  p.at(RIGHT_HIP, 540, 500);
  return p;
}

// Lengths in metres for the shoulders, the hips, the left torso side and the right torso side, in
// that order. Each shoulder and hip belongs to two spans, so one weak joint removes two of the
// four.
std::vector<RootSpan> spans(double sw, double hw, double lt, double rt) {
  return {{LEFT_SHOULDER, RIGHT_SHOULDER, sw},
          {LEFT_HIP, RIGHT_HIP, hw},
          {LEFT_SHOULDER, LEFT_HIP, lt},
          {RIGHT_SHOULDER, RIGHT_HIP, rt}};
}

TEST(RootDepth, MedianOfTheSpanRoots) {
  Pose p = body_at_spans();
  RootCounters c;
  // Two spans: 2.0 and 2.2 give 2.1 (the torso spans are scored out).
  p.s[LEFT_SHOULDER] = 0.9;
  Pose two = p;
  auto r = solve_root_depth({{LEFT_SHOULDER, RIGHT_SHOULDER, 0.4}, {LEFT_HIP, RIGHT_HIP, 0.44}},
                            0.3, two.u, two.v, two.z, two.s, kCam, c);
  ASSERT_TRUE(r);
  EXPECT_NEAR(*r, 2.1, 1e-9);
  // The roots are 1.9, 2.0, 2.3 and 2.4; with an even count the median is the mean of the middle
  // two, 2.15.
  r = solve_root_depth(spans(0.38, 0.40, 0.46, 0.48), 0.3, p.u, p.v, p.z, p.s, kCam, c);
  ASSERT_TRUE(r);
  EXPECT_NEAR(*r, 2.15, 1e-9);
  EXPECT_EQ(c.root_ok, 2);
  // The counters add up over calls that share them: 2 spans from the first solve and 4 from the
  // second.
  EXPECT_EQ(c.span_used, 6);
}

TEST(RootDepth, ScoreGateRejectsEverySpanOfALowJoint) {
  Pose p = body_at_spans();
  p.s[LEFT_SHOULDER] = 0.2999;
  RootCounters c;
  const auto r = solve_root_depth(spans(0.4, 0.4, 0.4, 0.4), 0.3, p.u, p.v, p.z, p.s, kCam, c);
  // The hips and the right torso side do not touch the left shoulder, and those two spans are
  // enough for a root of 5 x 0.4 = 2.0.
  ASSERT_TRUE(r);
  EXPECT_NEAR(*r, 2.0, 1e-9);
  EXPECT_EQ(c.span_reject_score, 2);
  EXPECT_EQ(c.span_used, 2);

  p.s[LEFT_SHOULDER] = 0.3;  // a score equal to the gate passes
  RootCounters at_gate;
  solve_root_depth(spans(0.4, 0.4, 0.4, 0.4), 0.3, p.u, p.v, p.z, p.s, kCam, at_gate);
  EXPECT_EQ(at_gate.span_reject_score, 0);

  p.s.fill(0.1);
  RootCounters none;
  EXPECT_FALSE(solve_root_depth(spans(0.4, 0.4, 0.4, 0.4), 0.3, p.u, p.v, p.z, p.s, kCam, none));
  EXPECT_EQ(none.root_fail, 1);
  EXPECT_EQ(none.span_reject_score, 4);
  EXPECT_EQ(none.span_used, 0);
}

// A frontal head: ears 100 px apart on a level line, the nose centred below
// their midpoint at the neutral ratio FY / H.
Pose frontal_head(double ear_gap = 100.0, double rotate_deg = 0.0) {
  Pose p;
  const double half = ear_gap / 2.0;
  // About 0.208, so with the ears 100 px apart the nose sits 10.4 px below their line.
  const double ry = 0.02 / 0.096;
  const double mx = 600, my = 300;
  const double t = rotate_deg * std::numbers::pi / 180.0;
  auto place = [&](int k, double ox, double oy) {
    // Turns each offset about the ear midpoint, so a roll changes the direction of the ear line
    // but not the proportions of the head.
    p.at(k, mx + ox * std::cos(t) - oy * std::sin(t), my + ox * std::sin(t) + oy * std::cos(t));
  };
  place(LEFT_EAR, half, 0);
  place(RIGHT_EAR, -half, 0);
  place(NOSE, 0, ry * half);
  place(LEFT_EYE, 20, -10);
  place(RIGHT_EYE, -20, -10);
  return p;
}

// The leading false switches smoothing off, so each measurement depends on its own frame alone and
// exact values can be expected.
HeadDepths unsmoothed() { return HeadDepths(0.096, 0.11, {false, 1.5, 0.3, 1.0}); }

TEST(HeadDepth, FrontalHeadGivesTheModelsOwnDepthsAtAnyRoll) {
  for (double roll : {0.0, 30.0, -75.0}) {
    HeadDepths head = unsmoothed();
    const Pose p = frontal_head(100.0, roll);
    const auto d = head.measure(p.u, p.v, p.s, 1000);
    ASSERT_TRUE(d) << roll;
    // Depths are relative to the nose, in the order nose, eyes, ears; a larger value is farther
    // from the camera.
    const double want[] = {0.0, 0.065, 0.065, 0.11, 0.11};
    for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR((*d)[k], want[k], 1e-9) << roll << " " << k;
  }
}

TEST(HeadDepth, GatesOnScoreEarSpacingAndSolvableRatio) {
  HeadDepths head = unsmoothed();
  Pose p = frontal_head();
  p.s[LEFT_EYE] = 0.19;  // the eyes count in the gate
  EXPECT_FALSE(head.measure(p.u, p.v, p.s, 0));
  p.s[LEFT_EYE] = 0.2;
  EXPECT_TRUE(head.measure(p.u, p.v, p.s, 0));

  // The smallest accepted ear spacing is bracketed: 7.9 px is refused and 8.0 px is measured.
  EXPECT_FALSE(head.measure(frontal_head(7.9).u, frontal_head(7.9).v, p.s, 0));
  EXPECT_TRUE(head.measure(frontal_head(8.0).u, frontal_head(8.0).v, p.s, 0));

  Pose low = frontal_head();
  low.v[NOSE] = 300 + 1.2 * 50;  // ry 1.2: a = ry H / RM = 1.03 > 1
  EXPECT_FALSE(head.measure(low.u, low.v, low.s, 0));
}

TEST(HeadDepth, TurnTowardTheLeftEarPushesThatEarAwayAndSeventyDegreesIsTheLimit) {
  HeadDepths head = unsmoothed();
  // With the nose level with the ears (ry 0) the pitch is fixed and
  // yaw = atan(-rx H / RM): a chosen yaw gives the nose offset directly.
  const double RM = std::hypot(0.02, 0.11);
  auto nose_for_yaw = [&](double yaw_deg) {
    Pose p = frontal_head();
    p.v[NOSE] = 300;
    // Inverts the yaw formula with a half ear gap of 50 px. For -20 degrees the shift is 0.364 *
    // 1.1646 * 50 = 21.2 px, which puts the nose at 621.2, toward the left ear at 650.
    p.u[NOSE] = 600 - std::tan(yaw_deg * std::numbers::pi / 180.0) * RM / 0.096 * 50;
    return p;
  };
  const Pose turned = nose_for_yaw(-20.0);
  EXPECT_GT(turned.u[NOSE], 600);  // the nose moved toward the left ear
  const auto d = head.measure(turned.u, turned.v, turned.s, 0);
  ASSERT_TRUE(d);
  EXPECT_GT((*d)[3], (*d)[4]);  // the left ear is now farther than the right one
  // The scores of the turned pose serve here too, as all of these poses score 0.9 throughout.
  EXPECT_TRUE(head.measure(nose_for_yaw(69.999).u, nose_for_yaw(69.999).v, turned.s, 0));
  EXPECT_FALSE(head.measure(nose_for_yaw(70.01).u, nose_for_yaw(70.01).v, turned.s, 0));
  EXPECT_FALSE(head.measure(nose_for_yaw(-70.01).u, nose_for_yaw(-70.01).v, turned.s, 0));
  EXPECT_EQ(head.filter_count(), 0u);
}

TEST(HeadDepth, SmoothingPassesTheFirstMeasurementAndMakesTwoFiltersOnce) {
  HeadDepths smoothed(0.096, 0.11, {true, 1.5, 0.3, 1.0});
  HeadDepths raw = unsmoothed();
  Pose p = frontal_head();
  // Off centre by 8 px, so the first head differs from the neutral one measured next and the
  // filters have a change to smooth.
  p.u[NOSE] += 8;
  const auto first = smoothed.measure(p.u, p.v, p.s, 1000);
  const auto want = raw.measure(p.u, p.v, p.s, 1000);
  ASSERT_TRUE(first && want);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_DOUBLE_EQ((*first)[k], (*want)[k]);
  EXPECT_EQ(smoothed.filter_count(), 2u);
  const Pose back = frontal_head();
  const auto later = smoothed.measure(back.u, back.v, back.s, 1033);
  ASSERT_TRUE(later);
  EXPECT_EQ(smoothed.filter_count(), 2u);
  // An unfiltered neutral head would give 0.11 for the ear, so any other value shows that the
  // earlier turned frame still weighs in.
  EXPECT_NE((*later)[3], 0.11);  // the filter is still catching up
}

TEST(WorldSkeleton, HipCentredUnflippedRowsWithScores) {
  Pose p;
  for (std::size_t i = 0; i < kNumLandmarks; ++i) {
    p.at(static_cast<int>(i), 640, 360, 0.0);
    // A different score for every landmark makes a swapped or shifted row show up in the score
    // column.
    p.s[i] = 0.01 * static_cast<double>(i);
  }
  p.at(LEFT_HIP, 700, 500, 0.02);
  p.at(RIGHT_HIP, 580, 500, -0.02);
  p.at(LEFT_WRIST, 760, 420);
  p.at(RIGHT_WRIST, 520, 420);
  p.at(NOSE, 640, 200, -0.15);
  const auto rows = reconstruct_world(p.u, p.v, p.z, p.s, kCam, 2.0);
  ASSERT_EQ(rows.size(), 33u);
  for (std::size_t a = 0; a < 3; ++a)
    EXPECT_NEAR((rows[LEFT_HIP][a] + rows[RIGHT_HIP][a]) / 2.0, 0.0, 1e-12);
  for (std::size_t i = 0; i < 33; ++i) EXPECT_EQ(rows[i][3], p.s[i]);
  // The left wrist has the larger image x and must keep the larger world x; a mirrored skeleton
  // would reverse them.
  EXPECT_GT(rows[LEFT_WRIST][0], rows[RIGHT_WRIST][0]);
  EXPECT_LT(rows[NOSE][2], 0.0);
  EXPECT_LT(rows[NOSE][1], 0.0);  // above the hips is -y
  // A landmark on the principal point sits on the optical axis: camera x = 0,
  // so its row is just minus the hip centre.
  const double hip_x = ((700 - 640) * 2.02 / 1000 + (580 - 640) * 1.98 / 1000) / 2;
  // The hips lie at 0.1212 m and -0.1188 m, so their centre is 0.0012 m and the eye's row must
  // hold -0.0012.
  EXPECT_NEAR(rows[LEFT_EYE][0], -hip_x, 1e-12);
}

}  // namespace
}  // namespace edge
