// A small generator of hand landmark arrays for the engine tests: the hand is
// described by what the engines measure (finger extension in palm widths, fan
// spread, knuckle roll, palm tilt and lean, fingertip depth) and laid out in
// the hand model's 21-point order, as frame fractions with x mirrored into
// screen sense.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <vector>

#include "edge/engines/hand_angles.h"

namespace edge::testing {

// Epoch-like millisecond stamps, frames 33 ms apart.
inline constexpr std::int64_t kT0 = 1'766'300'000'000;
inline constexpr std::int64_t kFrameMs = 33;
inline std::int64_t frame_ts(int i) { return kT0 + kFrameMs * i; }

struct HandPose {
  double cx = 0.5;  // centre of the knuckle line, frame fractions
  double cy = 0.5;
  double palm_width = 0.08;   // index-to-pinky knuckle span, frame-width fraction
  double aspect_hw = 0.5625;  // frame height / width
  bool right = true;          // right hand: thumb toward smaller x in the mirrored picture
  // Fingertip height above its knuckle in palm widths (as the pose gate measures
  // it), index, middle, ring, pinky; negative for a curled finger.
  std::array<double, 4> extension{1.8, 1.8, 1.8, 1.8};
  double spread = 0.0;                    // outward offset of the outer fingertips, palm widths
  double roll_deg = 0.0;                  // in-plane roll, true image degrees, clockwise on screen
  double tilt_deg = 0.0;                  // forward tilt of the palm: palm and fingers foreshorten
  double lean = 0.0;                      // middle knuckle x minus wrist x, palm widths
  double tip_depth = 0.0;                 // middle fingertip z minus wrist z
  std::optional<double> index_pitch_deg;  // aims the index finger (the click pitch)
};

inline HandPose open_palm() { return {}; }

inline HandPose splayed_palm() {
  HandPose p;
  p.spread = 0.6;
  return p;
}

inline HandPose pointing() {
  HandPose p;
  p.extension = {2.0, -0.7, -0.7, -0.7};
  p.index_pitch_deg = -80.0;
  return p;
}

inline std::vector<Point3> make_hand(const HandPose& p) {
  const double pw = p.palm_width;
  const double a = p.aspect_hw;
  const double side = p.right ? -1.0 : 1.0;  // x sign of the thumb side
  const double fore = std::cos(p.tilt_deg * std::numbers::pi / 180.0);
  // Local true-image coordinates (frame widths) about the knuckle centre.
  std::vector<std::array<double, 3>> local(21, {0.0, 0.0, 0.0});
  const std::array<double, 4> mcp_u{side * 0.5 * pw, side * 0.17 * pw, -side * 0.17 * pw,
                                    -side * 0.5 * pw};
  const std::array<double, 4> out{side, side * 0.3, -side * 0.3, -side};
  local[0] = {mcp_u[1] - p.lean * pw, pw * a * fore, 0.0};
  local[1] = {side * 0.55 * pw, 0.75 * pw * a * fore, 0.0};
  local[2] = {side * 0.75 * pw, 0.5 * pw * a * fore, 0.0};
  local[3] = {side * 0.9 * pw, 0.3 * pw * a * fore, 0.0};
  local[4] = {side * 1.0 * pw, 0.2 * pw * a * fore, 0.0};
  for (int f = 0; f < 4; ++f) {
    const std::size_t base = 5 + 4 * f;
    const double mu = mcp_u[f];
    double tu = 0.5 * mu + out[f] * p.spread * pw;
    double tv = -p.extension[f] * pw * a * fore;
    if (f == 0 && p.index_pitch_deg) {
      const double r = *p.index_pitch_deg * std::numbers::pi / 180.0;
      const double len = 2.0 * pw;
      tu = mu + side * len * std::cos(r);
      tv = len * std::sin(r) * a;
    }
    local[base] = {mu, 0.0, 0.0};
    for (int j = 1; j <= 3; ++j) {
      const double k = j / 3.0;
      local[base + j] = {mu + (tu - mu) * k, tv * k, 0.0};
    }
  }
  local[12][2] = p.tip_depth;
  local[11][2] = p.tip_depth * 0.66;

  const double r = p.roll_deg * std::numbers::pi / 180.0;
  const double c = std::cos(r), s = std::sin(r);
  std::vector<Point3> lm(21);
  for (std::size_t i = 0; i < 21; ++i) {
    const double u = local[i][0], v = local[i][1];
    lm[i] = {p.cx + (u * c - v * s), p.cy + (u * s + v * c) / a, local[i][2]};
  }
  return lm;
}

// A 21-point array of zeros with some points set (x, y) or (x, y, z).
inline std::vector<Point3> points(const std::map<std::size_t, Point3>& set, std::size_t n = 21) {
  std::vector<Point3> lm(n, Point3{0.0, 0.0, 0.0});
  for (const auto& [i, p] : set) lm.at(i) = p;
  return lm;
}

}  // namespace edge::testing
