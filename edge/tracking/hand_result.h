// The hand tracker's record of one frame and the hand model's point order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace edge {

// The hand model's 21-point order (landmark 2, the thumb's MCP joint, is used
// by number).
inline constexpr int WRIST = 0;
inline constexpr int INDEX_MCP = 5;
inline constexpr int INDEX_TIP = 8;
inline constexpr int MIDDLE_MCP = 9;
inline constexpr int RING_MCP = 13;
inline constexpr int PINKY_MCP = 17;

inline constexpr int kHandLandmarkCount = 21;

// One hand point: (x, y, z).
using HandPoint = std::array<double, 3>;
// The 21 points of one hand in model order.
using HandLandmarks = std::array<HandPoint, kHandLandmarkCount>;

// One frame's hand state; at its defaults it means no hand was seen.
struct HandResult {
  // A hand was found (this frame, or this is the cached record of a recent frame).
  bool hand_present = false;
  // Score of the model's first handedness category; 1.0 when it reports none.
  double confidence = 0.0;
  // That category's name, as the model reports it for the unmirrored crop.
  std::string handedness;
  // x, y fractions of the full frame with x mirrored into screen space, z the
  // model's depth in units of the frame width; smoothed; not clamped.
  std::optional<HandLandmarks> landmarks;
  // The model's world landmarks (metres, the model's hand space), unmirrored
  // and unsmoothed; none when the model reports none.
  std::optional<std::vector<HandPoint>> landmarks_world;
  // Palm centre in screen fractions, from the unsmoothed landmarks.
  std::optional<std::array<double, 2>> palm_center_norm;
  // Knuckle span (INDEX_MCP to PINKY_MCP) on the full-frame fractions, times
  // the frame width.
  double palm_width_px = 0.0;
  // The stamp the landmarker was given for this detection; kept by a record
  // served again from the cache.
  std::int64_t inference_ts_ms = 0;
};

}  // namespace edge
