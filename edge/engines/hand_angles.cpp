/*
 * Computes palm and finger measures from single landmarks, each fetched through `landmark`, so a
 * short or empty view throws instead of reading out of bounds. Functions that take `aspect_hw`
 * scale y differences into units of frame width before measuring an angle; the others work on the
 * raw fractions.
 */
#include "edge/engines/hand_angles.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "edge/core/errors.h"

namespace edge {

// The reference points into the viewed storage and is valid only as long as that storage is.
const Point3& landmark(LandmarkView lm, std::size_t index) {
  if (index >= lm.size()) {
    throw IndexError("landmark index " + std::to_string(index) + " out of range for " +
                     std::to_string(lm.size()) + " points");
  }
  return lm[index];
}

std::pair<double, double> palm_center(LandmarkView lm) {
  static constexpr std::size_t kPoints[] = {0, 2, 5, 9, 13, 17};
  double sx = 0.0, sy = 0.0;
  for (std::size_t i : kPoints) {
    const Point3& p = landmark(lm, i);
    sx += p[0];
    sy += p[1];
  }
  // The divisor must match the number of entries in `kPoints`.
  return {sx / 6.0, sy / 6.0};
}

namespace hand_angles {

namespace {

double degrees(double rad) { return rad * (180.0 / std::numbers::pi); }

}  // namespace

double finger_pitch_deg(LandmarkView lm) {
  const Point3& tip = landmark(lm, MIDDLE_TIP);
  const Point3& mcp = landmark(lm, MIDDLE_MCP);
  double dy = tip[1] - mcp[1];
  // Dropping the sign makes left and right leans equal and keeps the result within -90 to 90: a
  // tip 0.1 above and 0.1 beside the knuckle gives -45.
  double ax = std::max(std::fabs(tip[0] - mcp[0]), 1e-06);
  return degrees(std::atan2(dy, ax));
}

double tip_azimuth_deg(LandmarkView lm) {
  const Point3& tip = landmark(lm, MIDDLE_TIP);
  const Point3& wr = landmark(lm, WRIST);
  // The arguments are x first and y reversed, which puts 0 at straight up: a tip 0.1 right of and
  // 0.1 above the wrist gives 45.
  return degrees(std::atan2(tip[0] - wr[0], wr[1] - tip[1]));
}

double wrist_mcp_dist(LandmarkView lm) {
  const Point3& mcp = landmark(lm, MIDDLE_MCP);
  const Point3& wr = landmark(lm, WRIST);
  return std::hypot(mcp[0] - wr[0], mcp[1] - wr[1]);
}

double wrist_mcp_x(LandmarkView lm) {
  const Point3& mcp = landmark(lm, MIDDLE_MCP);
  return mcp[0] - landmark(lm, WRIST)[0];
}

double knuckle_roll_deg(LandmarkView lm, double aspect_hw) {
  const Point3& b = landmark(lm, PINKY_MCP);
  const Point3& a = landmark(lm, INDEX_MCP);
  // In a 1280 by 720 frame the ratio is 0.5625, so a y difference of 0.16 becomes 0.09.
  double dy = (b[1] - a[1]) * aspect_hw;
  double dx = b[0] - a[0];
  return degrees(std::atan2(dy, dx));
}

double splay_fan_deg(LandmarkView lm, double aspect_hw) {
  const Point3& pinky = landmark(lm, PINKY_TIP);
  const Point3& index = landmark(lm, INDEX_TIP);
  const Point3& w = landmark(lm, WRIST);
  double ax = index[0] - w[0];
  double ay = (index[1] - w[1]) * aspect_hw;
  double bx = pinky[0] - w[0];
  double by = (pinky[1] - w[1]) * aspect_hw;
  double na = std::hypot(ax, ay);
  double nb = std::hypot(bx, by);
  if (na < 1e-09 || nb < 1e-09) return 0.0;
  double k = (ax * bx + ay * by) / (na * nb);
  // Rounding can push the cosine just past 1, where `acos` would return NaN.
  k = std::max(-1.0, std::min(1.0, k));
  return degrees(std::acos(k));
}

double tip_depth(LandmarkView lm) {
  const Point3& tip = landmark(lm, MIDDLE_TIP);
  return tip[2] - landmark(lm, WRIST)[2];
}

}  // namespace hand_angles
}  // namespace edge
