// The body bone solve: one body cycle's landmarks, metric pose and live hands
// turned into parent-relative rotations of the humanoid bones (hips, spine,
// head, arms, legs, hands, feet and, from the hand model, the fingers), in
// the avatar output frame.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "edge/output/bone_solve_settings.h"
#include "edge/output/bone_types.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/pnp_solver.h"

namespace edge {

// Both gate thresholds when the solve is given no bone_solve section.
inline constexpr double VMC_MIN_VIS = 0.5;
// The pose model's torso up axis leans this far toward the facing side.
inline constexpr double MODEL_TORSO_LEAN_DEG = 18.0;
// Head pitch corrections with world landmarks and with camera-space points,
// unless bone_solve sets head_pitch_deg / head_pitch_ray_deg.
inline constexpr double MODEL_HEAD_PITCH_DEG = 18.6;
inline constexpr double MODEL_HEAD_PITCH_RAY_DEG = 6.4;

// One limb of the solve: the bone points from landmark `from` to `to`;
// `parent` names its parent's world rotation ("hips", "spine" or a bone).
struct VmcSegment {
  std::string_view bone;
  std::string_view parent;
  Vec3 rest;
  int from;
  int to;
};

inline constexpr std::array<VmcSegment, 12> VMC_SEGMENTS = {{
    {"LeftUpperArm", "spine", {-1, 0, 0}, 5, 7},
    {"LeftLowerArm", "LeftUpperArm", {-1, 0, 0}, 7, 9},
    {"RightUpperArm", "spine", {1, 0, 0}, 6, 8},
    {"RightLowerArm", "RightUpperArm", {1, 0, 0}, 8, 10},
    {"LeftUpperLeg", "hips", {0, -1, 0}, 11, 13},
    {"LeftLowerLeg", "LeftUpperLeg", {0, -1, 0}, 13, 15},
    {"RightUpperLeg", "hips", {0, -1, 0}, 12, 14},
    {"RightLowerLeg", "RightUpperLeg", {0, -1, 0}, 14, 16},
    {"LeftHand", "LeftLowerArm", {-1, 0, 0}, 9, 25},
    {"RightHand", "RightLowerArm", {1, 0, 0}, 10, 26},
    {"LeftFoot", "LeftLowerLeg", {0, 0, 1}, 15, 31},
    {"RightFoot", "RightLowerLeg", {0, 0, 1}, 16, 32},
}};

// Each visibility gate's last decision ("torso", "Head" and the limb bone
// names), kept by the caller from cycle to cycle.
using GateState = std::map<std::string, bool, std::less<>>;

// Whether gate `key` is on at visibility `v`: `enter` to switch on, `exit_`
// to stay on (both inclusive); the decision is recorded when a state is given.
bool _gate_on(GateState* gate_state, std::string_view key, double v, double enter, double exit_);

// The bone rotation map of one body cycle (empty when the torso is not seen
// well enough or its frame cannot be solved). `world_kp` holds the 33 body
// world landmarks; the metric pose's camera-space joints are used instead when
// it is valid and has as many. `aspect` is the frame's width over its height.
// Writes each side's Hand-bone source into `source_out` and the evaluated
// gates into `gate_state`. ValueError "vmc_bone_rotations: the bone_solve
// config section is required when hand landmarks are live" when a hand frame
// exists but no section was given; a section key the cycle needs and lacks is
// a KeyError. IndexError for fewer than 33 landmarks.
BoneMap vmc_bone_rotations(std::span<const WorldPoint> world_kp,
                           const Pose3DResult* pose3d = nullptr, const HandsMap* hands = nullptr,
                           double aspect = 1.0, const BoneSolveSettings* bone_solve = nullptr,
                           HandSources* source_out = nullptr, GateState* gate_state = nullptr);

}  // namespace edge
