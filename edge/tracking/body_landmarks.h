// Body landmarks: the one numbering, naming and visibility gate of the whole
// program.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace edge {

// Emitted landmark indices: the 17 COCO body keypoints first, at frozen
// positions; the pose model's other 16 landmarks follow at 17..32 and are
// addressed by number or by name. Left and right are the person's own.
inline constexpr int NOSE = 0;
inline constexpr int LEFT_EYE = 1;
inline constexpr int RIGHT_EYE = 2;
inline constexpr int LEFT_EAR = 3;
inline constexpr int RIGHT_EAR = 4;
inline constexpr int LEFT_SHOULDER = 5;
inline constexpr int RIGHT_SHOULDER = 6;
inline constexpr int LEFT_ELBOW = 7;
inline constexpr int RIGHT_ELBOW = 8;
inline constexpr int LEFT_WRIST = 9;
inline constexpr int RIGHT_WRIST = 10;
inline constexpr int LEFT_HIP = 11;
inline constexpr int RIGHT_HIP = 12;
inline constexpr int LEFT_KNEE = 13;
inline constexpr int RIGHT_KNEE = 14;
inline constexpr int LEFT_ANKLE = 15;
inline constexpr int RIGHT_ANKLE = 16;

inline constexpr std::size_t kNumLandmarks = 33;

// Pose-model indices of the COCO part, in emitted order.
inline constexpr std::array<int, 17> MP_TO_COCO = {0,  2,  5,  7,  8,  11, 12, 13, 14,
                                                   15, 16, 23, 24, 25, 26, 27, 28};
// The pose model's remaining indices, ascending.
inline constexpr std::array<int, 16> MP_EXTRA = {1,  3,  4,  6,  9,  10, 17, 18,
                                                 19, 20, 21, 22, 29, 30, 31, 32};

namespace detail {
constexpr std::array<int, kNumLandmarks> concat_emit() {
  std::array<int, kNumLandmarks> out{};
  std::size_t k = 0;
  for (int v : MP_TO_COCO) out[k++] = v;
  for (int v : MP_EXTRA) out[k++] = v;
  return out;
}
}  // namespace detail

// Entry i is the pose-model index of emitted landmark i.
inline constexpr std::array<int, kNumLandmarks> MP_EMIT = detail::concat_emit();

inline constexpr std::array<std::string_view, kNumLandmarks> LANDMARK_NAMES = {
    "nose",           "left_eye",        "right_eye",
    "left_ear",       "right_ear",       "left_shoulder",
    "right_shoulder", "left_elbow",      "right_elbow",
    "left_wrist",     "right_wrist",     "left_hip",
    "right_hip",      "left_knee",       "right_knee",
    "left_ankle",     "right_ankle",     "left_eye_inner",
    "left_eye_outer", "right_eye_inner", "right_eye_outer",
    "mouth_left",     "mouth_right",     "left_pinky",
    "right_pinky",    "left_index",      "right_index",
    "left_thumb",     "right_thumb",     "left_heel",
    "right_heel",     "left_foot_index", "right_foot_index"};

namespace detail {
constexpr bool emit_is_permutation() {
  std::array<int, kNumLandmarks> seen{};
  for (int v : MP_EMIT) {
    if (v < 0 || v >= static_cast<int>(kNumLandmarks) || seen[static_cast<std::size_t>(v)] != 0)
      return false;
    seen[static_cast<std::size_t>(v)] = 1;
  }
  return true;
}
constexpr bool names_all_set() {
  for (std::string_view n : LANDMARK_NAMES)
    if (n.empty()) return false;
  return true;
}
}  // namespace detail

static_assert(MP_TO_COCO.size() + MP_EXTRA.size() == kNumLandmarks);
static_assert(detail::emit_is_permutation(), "MP_EMIT must hold every model index once");
static_assert(detail::names_all_set(), "LANDMARK_NAMES must name all 33 landmarks");

// Pose-model indices for work on one person's landmarks in model order.
inline constexpr int MP_LEFT_SHOULDER = 11;
inline constexpr int MP_RIGHT_SHOULDER = 12;
inline constexpr int MP_LEFT_HIP = 23;
inline constexpr int MP_RIGHT_HIP = 24;

// A landmark is seen at a visibility of at least this, unseen below it.
inline constexpr double MIN_VISIBILITY = 0.5;

// (x, y) in screen pixels.
using PointPx = std::array<double, 2>;
// (x, y, visibility) in screen or raw pixels.
using KeypointPx = std::array<double, 3>;
// (x, y, z, visibility) in metres, body world space.
using WorldPoint = std::array<double, 4>;

}  // namespace edge
