// Hand-geometry signals: pure functions that reduce one frame's hand
// landmarks to one number each. They keep no state and log nothing; the
// recognisers that call them own baselines, thresholds and timing.
//
// Landmarks are the hand model's points in its 21-point order, (x, y, z) each:
// x and y fractions of the full camera frame (x mirrored into screen sense, y
// growing downward), z the model's relative depth, more negative toward the
// camera.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>

namespace edge {

using Point3 = std::array<double, 3>;

// A view of one hand's landmarks. The engines take an empty view for a frame
// without landmarks.
using LandmarkView = std::span<const Point3>;

// Point `index` of `lm`; IndexError when the array is too short.
const Point3& landmark(LandmarkView lm, std::size_t index);

// The palm centre: the mean (x, y) of the wrist (0), the thumb knuckle (2) and
// the four finger knuckles (5, 9, 13, 17).
std::pair<double, double> palm_center(LandmarkView lm);

namespace hand_angles {

inline constexpr std::size_t WRIST = 0;
inline constexpr std::size_t INDEX_MCP = 5;
inline constexpr std::size_t INDEX_TIP = 8;
inline constexpr std::size_t MIDDLE_MCP = 9;
inline constexpr std::size_t MIDDLE_TIP = 12;
inline constexpr std::size_t PINKY_MCP = 17;
inline constexpr std::size_t PINKY_TIP = 20;

// Pitch of the middle finger (knuckle to tip) in normalised degrees: near -90
// pointing up, rising toward 0 and beyond as the tip pushes forward and down.
double finger_pitch_deg(LandmarkView lm);
// Lean of the middle fingertip about the wrist, clockwise from straight up,
// in normalised degrees (-180, 180].
double tip_azimuth_deg(LandmarkView lm);
// Projected palm length, wrist to middle knuckle, in normalised units.
double wrist_mcp_dist(LandmarkView lm);
// Sideways lean of the palm: middle knuckle x minus wrist x.
double wrist_mcp_x(LandmarkView lm);
// Direction of the knuckle line (index to little-finger knuckle) in true image
// degrees (-180, 180].
double knuckle_roll_deg(LandmarkView lm, double aspect_hw);
// Fan angle at the wrist between the index and little fingertips, true image
// degrees [0, 180]; 0.0 for a degenerate hand.
double splay_fan_deg(LandmarkView lm, double aspect_hw);
// Middle fingertip depth relative to the wrist (negative: nearer the camera).
double tip_depth(LandmarkView lm);

}  // namespace hand_angles
}  // namespace edge
