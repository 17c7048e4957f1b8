// The whole-body model's 133-point layout (COCO-WholeBody) and the one
// translation of it onto the program's 33 body landmarks and the two hand
// blocks. Pure data: the live detector and any offline tool read the same
// table, and a wrong table cannot be built (the check runs at compile time).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "edge/tracking/body_landmarks.h"

namespace edge {

// Blocks of the layout: body 0-16 (COCO-17, the same as landmarks 0-16), feet
// 17-22, face 23-90 (iBUG-68), left hand 91-111, right hand 112-132. Left and
// right are the person's own.
inline constexpr int NUM_WHOLEBODY = 133;
inline constexpr int FOOT_BASE = 17;
inline constexpr int FACE_BASE = 23;
inline constexpr int LEFT_HAND_BASE = 91;
inline constexpr int RIGHT_HAND_BASE = 112;
inline constexpr int HAND_POINTS = 21;

// Offsets inside a hand block, which lists its points in the hand model's own
// 21-landmark order, so a block copies across with no permutation.
inline constexpr int H_ROOT = 0;
inline constexpr int H_THUMB_MCP = 2;
inline constexpr int H_THUMB_TIP = 4;
inline constexpr int H_INDEX_MCP = 5;
inline constexpr int H_MIDDLE_MCP = 9;
inline constexpr int H_RING_MCP = 13;
inline constexpr int H_PINKY_MCP = 17;

namespace rtmw_landmarks_detail {
// iBUG-68 offsets inside the face block.
inline constexpr int F_R_EYE_OUTER = 36;
inline constexpr int F_R_EYE_INNER = 39;
inline constexpr int F_L_EYE_INNER = 42;
inline constexpr int F_L_EYE_OUTER = 45;
inline constexpr int F_MOUTH_RIGHT = 48;
inline constexpr int F_MOUTH_LEFT = 54;
}  // namespace rtmw_landmarks_detail

// Entry k is the whole-body index whose keypoint becomes landmark k
// (LANDMARK_NAMES order). Landmarks 17-32 are picked one by one: pinky and
// index are knuckles, thumbs are tips, foot indices are the big toes.
inline constexpr std::array<int, kNumLandmarks> RTMW_TO_QM33 = {
    0,
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    9,
    10,
    11,
    12,
    13,
    14,
    15,
    16,
    FACE_BASE + rtmw_landmarks_detail::F_L_EYE_INNER,
    FACE_BASE + rtmw_landmarks_detail::F_L_EYE_OUTER,
    FACE_BASE + rtmw_landmarks_detail::F_R_EYE_INNER,
    FACE_BASE + rtmw_landmarks_detail::F_R_EYE_OUTER,
    FACE_BASE + rtmw_landmarks_detail::F_MOUTH_LEFT,
    FACE_BASE + rtmw_landmarks_detail::F_MOUTH_RIGHT,
    LEFT_HAND_BASE + H_PINKY_MCP,
    RIGHT_HAND_BASE + H_PINKY_MCP,
    LEFT_HAND_BASE + H_INDEX_MCP,
    RIGHT_HAND_BASE + H_INDEX_MCP,
    LEFT_HAND_BASE + H_THUMB_TIP,
    RIGHT_HAND_BASE + H_THUMB_TIP,
    FOOT_BASE + 2,
    FOOT_BASE + 5,
    FOOT_BASE + 0,
    FOOT_BASE + 3,
};

// The table check: every entry is none or an index 0 <= i < NUM_WHOLEBODY,
// and no whole-body point feeds two landmarks. An entry of none (a landmark
// without a source) is admitted.
template <std::size_t N>
constexpr bool landmark_map_holds(const std::array<std::optional<int>, N>& table) {
  for (std::size_t a = 0; a < N; ++a) {
    if (!table[a]) continue;
    if (*table[a] < 0 || *table[a] >= NUM_WHOLEBODY) return false;
    for (std::size_t b = 0; b < a; ++b)
      if (table[b] && *table[b] == *table[a]) return false;
  }
  return true;
}

template <std::size_t N>
constexpr std::array<std::optional<int>, N> as_landmark_map(const std::array<int, N>& table) {
  std::array<std::optional<int>, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = table[i];
  return out;
}

static_assert(landmark_map_holds(as_landmark_map(RTMW_TO_QM33)));

// The half-open range of whole-body indices of one hand block: [91, 112) for
// exactly "Left", [112, 133) for any other text.
constexpr std::pair<int, int> hand_slice(std::string_view side) {
  const int base = side == "Left" ? LEFT_HAND_BASE : RIGHT_HAND_BASE;
  return {base, base + HAND_POINTS};
}

}  // namespace edge
