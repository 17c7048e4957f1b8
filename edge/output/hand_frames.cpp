/*
 * Turns one hand's landmarks into rotations: they become points in the avatar axes, a direction
 * and palm normal are drawn from those, and the two give a hand rotation. The finger chains are
 * then unrolled from a hand rotation passed in by the caller. Degenerate geometry yields no result
 * or ends a finger early instead of a made-up rotation.
 */
#include "edge/output/hand_frames.h"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "edge/output/rotation_math.h"

namespace edge {

namespace {

constexpr double kSqrtHalf = 0.7071067811865476;
constexpr double kMinSpan = 1e-09;

// Each number is the finger's first landmark; its three bones use that one and the next three, so
// Little runs from 17 to 20.
constexpr std::array<std::pair<const char*, int>, 5> kFingers = {
    {{"Thumb", 1}, {"Index", 5}, {"Middle", 9}, {"Ring", 13}, {"Little", 17}}};
constexpr std::array<const char*, 3> kFingerParts = {"Proximal", "Intermediate", "Distal"};

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

}  // namespace

Vec3 hand_rest_axis(HandSide side) {
  return side == HandSide::Left ? Vec3{-1.0, 0.0, 0.0} : Vec3{1.0, 0.0, 0.0};
}

std::vector<Vec3> _hand_points(HandSide, std::span<const HandPoint> hand_lm, double aspect) {
  std::vector<Vec3> out;
  out.reserve(hand_lm.size());
  for (const HandPoint& p : hand_lm) out.push_back({p[0] * aspect, -p[1], -p[2] * aspect});
  return out;
}

std::optional<HandFrame> _hand_frame(HandSide side, std::span<const HandPoint> hand_lm,
                                     double aspect, const BoneSolveSettings* bone_solve) {
  if (hand_lm.size() <= static_cast<std::size_t>(HL_PINKY_MCP)) return std::nullopt;
  const std::vector<Vec3> u = _hand_points(side, hand_lm, aspect);
  const std::optional<Vec3> direction = _v_norm(sub(u[HL_MIDDLE_MCP], u[HL_WRIST]));
  if (!direction) return std::nullopt;
  const Vec3 across = sub(u[HL_PINKY_MCP], u[HL_INDEX_MCP]);
  // The operands swap because the hands mirror each other. A right hand at rest has direction (1,
  // 0, 0) and across (0, 0, -1), giving (0, -1, 0), the rest palm normal; the left hand's (-1, 0,
  // 0) gives the same.
  std::optional<Vec3> normal = side == HandSide::Right ? _v_norm(_v_cross(across, *direction))
                                                       : _v_norm(_v_cross(*direction, across));
  if (!normal) return std::nullopt;
  if (bone_solve == nullptr) return HandFrame{*direction, *normal};

  // The cross product takes the palm's facing almost wholly from the model's
  // depth, its noisiest channel; which side of the hand axis the thumb sits
  // on comes from the image plane, and a real hand cannot mirror. The thumb
  // overrides the cross product only when both signals are strong enough.
  const std::optional<Vec3> s2 = _v_norm({(*direction)[0], (*direction)[1], 0.0});
  const double span =
      std::hypot(u[HL_MIDDLE_MCP][0] - u[HL_WRIST][0], u[HL_MIDDLE_MCP][1] - u[HL_WRIST][1]);
  if (!s2 || !(span > kMinSpan)) return HandFrame{*direction, *normal};
  const double tx = u[HL_THUMB_MCP][0] - u[HL_WRIST][0];
  const double ty = u[HL_THUMB_MCP][1] - u[HL_WRIST][1];
  // Signed distance of the thumb from the hand axis, in wrist-to-knuckle lengths. With the hand
  // pointing up, span 0.2 and thumb offset (-0.1, 0.05), it is (0 * 0.05 + 1 * 0.1) / 0.2 = 0.5,
  // which for a right hand means the palm faces the camera.
  const double lever = ((*s2)[0] * ty - (*s2)[1] * tx) / span;
  if (std::fabs(lever) < bone_solve->number("chirality_lever_min")) {
    return HandFrame{*direction, *normal};
  }
  if (std::fabs((*normal)[2]) < bone_solve->number("chirality_facing_min")) {
    return HandFrame{*direction, *normal};
  }
  const bool toward = side == HandSide::Right ? lever > 0 : lever < 0;
  const bool facing = (*normal)[2] > 0;
  if (toward != facing) *normal = {-(*normal)[0], -(*normal)[1], -(*normal)[2]};
  return HandFrame{*direction, *normal};
}

std::optional<Quat> _hand_image_frame(HandSide side, const HandFrame& hf) {
  const Vec3& hseg = hf.direction;
  const Vec3& hnormal = hf.palm_normal;
  const double d = _v_dot(hnormal, hseg);
  // Removes the part of the normal that lies along the direction, so the three axes handed on are
  // orthogonal.
  const std::optional<Vec3> up =
      _v_norm({hnormal[0] - d * hseg[0], hnormal[1] - d * hseg[1], hnormal[2] - d * hseg[2]});
  if (!up) return std::nullopt;
  const Quat live = _quat_from_frame(hseg, *up, _v_cross(hseg, *up));
  const Vec3 rest = hand_rest_axis(side);
  const Quat rest_q = _quat_from_frame(rest, REST_PALM_NORMAL, _v_cross(rest, REST_PALM_NORMAL));
  // Undoes the rest frame first, then applies the live one.
  return _q_mul(live, _q_conj(rest_q));
}

BoneMap finger_rotations(HandSide side, std::span<const Vec3> u, const Quat& hand_world_q) {
  BoneMap out;
  if (u.size() < static_cast<std::size_t>(kHandLandmarkCount)) return out;
  out.reserve(15);
  const Vec3 rest = hand_rest_axis(side);
  // The thumb rests at 45 degrees between the side axis and +z.
  const Vec3 thumb_rest = {rest[0] * kSqrtHalf, 0.0, kSqrtHalf};
  const std::string side_name(to_text(side));
  for (const auto& [finger, base] : kFingers) {
    const bool thumb = std::string_view(finger) == "Thumb";
    const Vec3& rest_dir = thumb ? thumb_rest : rest;
    Quat parent_w = hand_world_q;
    for (int i = 0; i < 3; ++i) {
      const int a = base + i;
      const std::optional<Vec3> seg = _v_norm(sub(u[a + 1], u[a]));
      // Later parts build on this one's rotation, so the remainder of the finger is dropped; the
      // next finger starts again from the hand.
      if (!seg) break;
      // Taking the segment into the parent's axes makes the swing from the rest direction
      // parent-relative.
      const std::optional<Vec3> seg_local = _v_norm(_q_rot(_q_conj(parent_w), *seg));
      if (!seg_local) break;
      const Quat q = _swing_quat(rest_dir, *seg_local);
      out.append(side_name + finger + kFingerParts[i], q);
      parent_w = _q_mul(parent_w, q);
    }
  }
  return out;
}

}  // namespace edge
