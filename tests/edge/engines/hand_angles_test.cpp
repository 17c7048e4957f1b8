/*
 * Checks the functions that turn hand landmarks into angles, distances and offsets, first on
 * hand-placed points with worked results and then on generated whole hands. Each table row carries
 * its landmarks, a one-argument function and the expected value, and a single loop runs them all.
 * Functions that also take an aspect ratio are bound to one beforehand so that they fit the same
 * column. Separate tests cover arrays too short for the landmarks read, and the link between the
 * synthetic hand's settings and the values measured from it.
 */
#include "edge/engines/hand_angles.h"

#include <gtest/gtest.h>

#include <functional>

#include "edge/core/errors.h"
#include "tests/edge/engines/synthetic_hand.h"

namespace edge {
namespace {

using namespace hand_angles;
using testing::points;

// Roll and fan scale vertical differences by this factor before taking an angle: 0.25 across and
// 0.25 down becomes 0.25 across and 0.140625 down, which is 29.36 degrees instead of 45.
constexpr double kAspect = 0.5625;

struct Case {
  const char* name;
  std::vector<Point3> lm;
  std::function<double(LandmarkView)> fn;
  double expected;
};

// Captures the function pointer and the aspect by value, so the result stays valid after this call
// returns.
std::function<double(LandmarkView)> with_aspect(double (*f)(LandmarkView, double), double a) {
  return [f, a](LandmarkView lm) { return f(lm, a); };
}

TEST(HandAngles, WorkedExamples) {
  // The knuckle stays fixed and only the tip moves. Image y grows downward, so a tip at y 0.375
  // lies above the knuckle at 0.5 and has a negative pitch.
  const auto pitch = [](Point3 tip) {
    return points({{MIDDLE_MCP, {0.5, 0.5, 0}}, {MIDDLE_TIP, tip}});
  };
  // Azimuth is 0 straight up and positive to the right. It takes no aspect, so 0.25 right and 0.25
  // up is exactly a 45 degree case.
  const auto azimuth = [](Point3 tip) {
    return points({{WRIST, {0.5, 0.75, 0}}, {MIDDLE_TIP, tip}});
  };
  // Direction runs from index to pinky knuckle, so swapping the two ends turns a level 0 into 180.
  const auto roll = [](Point3 a, Point3 b) { return points({{INDEX_MCP, a}, {PINKY_MCP, b}}); };
  const auto fan = [](Point3 w, Point3 i, Point3 p) {
    return points({{WRIST, w}, {INDEX_TIP, i}, {PINKY_TIP, p}});
  };
  // With tips 0.125 to either side and 0.5 above the wrist, the square fan is 2 * atan(0.125 /
  // 0.5) = 28.07 degrees. This aspect shrinks the height to 0.28125 and widens the fan to 47.92.
  const auto splay = with_aspect(splay_fan_deg, kAspect);
  const auto splay1 = with_aspect(splay_fan_deg, 1.0);
  const auto roll_a = with_aspect(knuckle_roll_deg, kAspect);
  // Several rows pin the floors for tiny lengths. Pitch uses the horizontal distance without its
  // sign and at least 1e-6, so straight up gives atan(0.125 / 1e-6), just short of 90, and an
  // offset of 1e-7 gives the same. A fan ray of exactly 1e-9 still counts, a shorter one makes the
  // fan 0, and the length is tested after the aspect is applied: 1e-9 at aspect 0.5 is too short.
  const std::vector<Case> cases = {
      {"pitch up", pitch({0.5, 0.375, 0}), finger_pitch_deg, -89.99954163376391},
      {"pitch down", pitch({0.5, 0.625, 0}), finger_pitch_deg, 89.99954163376391},
      {"pitch level right", pitch({0.625, 0.5, 0}), finger_pitch_deg, 0.0},
      {"pitch level left", pitch({0.375, 0.5, 0}), finger_pitch_deg, 0.0},
      {"pitch diagonal right", pitch({0.625, 0.375, 0}), finger_pitch_deg, -45.0},
      {"pitch diagonal left", pitch({0.375, 0.375, 0}), finger_pitch_deg, -45.0},
      {"pitch on knuckle", pitch({0.5, 0.5, 0}), finger_pitch_deg, 0.0},
      {"pitch below floor", pitch({0.5000001, 0.375, 0}), finger_pitch_deg, -89.99954163376391},
      {"azimuth up", azimuth({0.5, 0.25, 0}), tip_azimuth_deg, 0.0},
      {"azimuth right", azimuth({0.75, 0.5, 0}), tip_azimuth_deg, 45.0},
      {"azimuth left", azimuth({0.25, 0.5, 0}), tip_azimuth_deg, -45.0},
      {"azimuth level right", azimuth({0.75, 0.75, 0}), tip_azimuth_deg, 90.0},
      {"azimuth level left", azimuth({0.25, 0.75, 0}), tip_azimuth_deg, -90.0},
      {"azimuth below", azimuth({0.5, 0.875, 0}), tip_azimuth_deg, 180.0},
      {"azimuth on wrist", azimuth({0.5, 0.75, 0}), tip_azimuth_deg, 0.0},
      {"dist up", points({{WRIST, {0.5, 0.75, 0}}, {MIDDLE_MCP, {0.5, 0.5, 0}}}), wrist_mcp_dist,
       0.25},
      {"dist diagonal", points({{WRIST, {0.5, 0.75, 0}}, {MIDDLE_MCP, {0.6875, 0.5, 0}}}),
       wrist_mcp_dist, 0.3125},
      {"lean right", points({{WRIST, {0.5, 0, 0}}, {MIDDLE_MCP, {0.625, 0, 0}}}), wrist_mcp_x,
       0.125},
      {"lean left", points({{WRIST, {0.5, 0, 0}}, {MIDDLE_MCP, {0.375, 0, 0}}}), wrist_mcp_x,
       -0.125},
      {"roll level", roll({0.25, 0.5, 0}, {0.5, 0.5, 0}), roll_a, 0.0},
      {"roll down", roll({0.25, 0.5, 0}, {0.5, 0.75, 0}), roll_a, 29.357753542791276},
      {"roll down square", roll({0.25, 0.5, 0}, {0.5, 0.75, 0}), with_aspect(knuckle_roll_deg, 1.0),
       45.0},
      {"roll above", roll({0.25, 0.5, 0}, {0.25, 0.25, 0}), roll_a, -90.0},
      {"roll below", roll({0.25, 0.5, 0}, {0.25, 0.75, 0}), roll_a, 90.0},
      {"roll on knuckle", roll({0.25, 0.5, 0}, {0.25, 0.5, 0}), roll_a, 0.0},
      {"roll left", roll({0.5, 0.5, 0}, {0.25, 0.5, 0}), roll_a, 180.0},
      {"fan", fan({0.5, 0.75, 0}, {0.375, 0.25, 0}, {0.625, 0.25, 0}), splay, 47.924977949156364},
      {"fan square", fan({0.5, 0.75, 0}, {0.375, 0.25, 0}, {0.625, 0.25, 0}), splay1,
       28.07248693585296},
      {"fan same ray", fan({0.5, 0.75, 0}, {0.5, 0.25, 0}, {0.5, 0.5, 0}), splay, 0.0},
      {"fan opposite", fan({0.5, 0.75, 0}, {0.25, 0.75, 0}, {0.75, 0.75, 0}), splay, 180.0},
      {"fan right angle", fan({0.5, 0.75, 0}, {0.5, 0.25, 0}, {0.75, 0.75, 0}), splay, 90.0},
      {"fan index on wrist", fan({0.5, 0.75, 0}, {0.5, 0.75, 0}, {0.75, 0.75, 0}), splay, 0.0},
      {"fan at floor", fan({0, 0, 0}, {0, 1e-09, 0}, {1, 0, 0}), splay1, 90.0},
      {"fan below floor", fan({0, 0, 0}, {0, 0.9e-09, 0}, {1, 0, 0}), splay1, 0.0},
      {"fan floor after rescale", fan({0, 0, 0}, {0, 1e-09, 0}, {1, 0, 0}),
       with_aspect(splay_fan_deg, 0.5), 0.0},
      {"depth toward camera", points({{WRIST, {0, 0, 0.0}}, {MIDDLE_TIP, {0, 0, -0.08}}}),
       tip_depth, -0.08},
      {"depth both set", points({{WRIST, {0, 0, 0.25}}, {MIDDLE_TIP, {0, 0, 0.125}}}), tip_depth,
       -0.125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double got = c.fn(c.lm);
    // These results must come out exactly, since callers see them for level, opposite or
    // degenerate points; the rest, -90 included, get a tolerance for rounding.
    if (c.expected == 0.0 || c.expected == 180.0 || c.expected == 90.0) {
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_NEAR(got, c.expected, 1e-12);
    }
  }
}

// Twelve points end at index 11: enough for the wrist (0) and middle knuckle (9), but not the
// middle tip (12). Twenty points lack just the pinky tip (20).
TEST(HandAngles, ShortArraysFailWithIndexError) {
  const std::vector<Point3> twelve(12, Point3{0.5, 0.5, 0.0});
  const std::vector<Point3> twenty(20, Point3{0.5, 0.5, 0.0});
  EXPECT_THROW(finger_pitch_deg(twelve), IndexError);
  EXPECT_THROW(tip_depth(twelve), IndexError);
  EXPECT_THROW(splay_fan_deg(twenty, kAspect), IndexError);
  EXPECT_NO_THROW(wrist_mcp_dist(twelve));
}

TEST(HandAngles, SyntheticHandReadsAsDescribed) {
  testing::HandPose p = testing::open_palm();
  EXPECT_NEAR(knuckle_roll_deg(testing::make_hand(p), kAspect), 0.0, 1e-9);
  p.roll_deg = 30.0;
  EXPECT_NEAR(knuckle_roll_deg(testing::make_hand(p), kAspect), 30.0, 1e-9);
  // Mirroring the hand reverses the index-to-pinky direction, which moves the angle by half a
  // turn: 30 - 180 = -150.
  p.right = false;
  EXPECT_NEAR(knuckle_roll_deg(testing::make_hand(p), kAspect), -150.0, 1e-9);
  // The two poses must stay clearly apart, because the pose gate tests rely on one counting as
  // splayed and the other not, with limits of 26 and 30 degrees.
  EXPECT_LT(splay_fan_deg(testing::make_hand(testing::open_palm()), kAspect), 21.0);
  EXPECT_GT(splay_fan_deg(testing::make_hand(testing::splayed_palm()), kAspect), 40.0);
  p = testing::open_palm();
  p.lean = 0.25;
  EXPECT_NEAR(wrist_mcp_x(testing::make_hand(p)), 0.25 * p.palm_width, 1e-12);
  p.tip_depth = -0.05;
  EXPECT_NEAR(tip_depth(testing::make_hand(p)), -0.05, 1e-12);
}

}  // namespace
}  // namespace edge
