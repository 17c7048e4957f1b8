// What the bone solve takes from the hand model's 21 landmarks of one hand:
// the hand's direction and palm normal, its rotation in the hand model's own
// image space (the root of the finger chains), and the fifteen finger bones.
// Every point is in the axes of the avatar output frame (+x the body's own
// right, +y up, +z toward the camera), never mirrored. Pure functions.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "edge/output/bone_solve_settings.h"
#include "edge/output/bone_types.h"

namespace edge {

// The hand-model landmarks the frames are built from.
inline constexpr int HL_WRIST = 0;
inline constexpr int HL_THUMB_MCP = 2;
inline constexpr int HL_INDEX_MCP = 5;
inline constexpr int HL_MIDDLE_MCP = 9;
inline constexpr int HL_PINKY_MCP = 17;

// The palm normal of a hand at rest (palm down).
inline constexpr Vec3 REST_PALM_NORMAL = {0.0, -1.0, 0.0};

// Direction (wrist to middle knuckle) and palm normal (out of the palm), unit vectors.
struct HandFrame {
  Vec3 direction;
  Vec3 palm_normal;
};

// The side's rest axis: (-1, 0, 0) for the left hand, (1, 0, 0) for the right.
Vec3 hand_rest_axis(HandSide side);

// One point per landmark row (x screen fraction, y downwards fraction, z
// relative depth in frame-width units), on the scale of the frame height:
// (x * aspect, -y, -z * aspect). `aspect` is the frame's width over its height.
std::vector<Vec3> _hand_points(HandSide side, std::span<const HandPoint> hand_lm,
                               double aspect = 1.0);

// The hand frame, or none for too few landmarks (17 or fewer; no hand is an
// empty list) or a hand whose
// geometry gives no direction or palm plane. With `bone_solve` the palm
// normal is checked against the side the thumb sits on (reads
// chirality_lever_min and chirality_facing_min when the check reaches them).
std::optional<HandFrame> _hand_frame(HandSide side, std::span<const HandPoint> hand_lm,
                                     double aspect = 1.0,
                                     const BoneSolveSettings* bone_solve = nullptr);

// The rotation carrying the rest hand (along its rest axis, palm down) onto
// the frame, or none when the palm normal is parallel to the direction.
std::optional<Quat> _hand_image_frame(HandSide side, const HandFrame& hf);

// The finger bones (side + finger + part, e.g. "LeftIndexProximal"),
// parent-relative, in finger order; empty for fewer than 21 points. A finger
// ends at its first segment that cannot be solved.
BoneMap finger_rotations(HandSide side, std::span<const Vec3> u, const Quat& hand_world_q);

}  // namespace edge
