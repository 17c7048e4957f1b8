/*
 * Turns body landmarks, and hand landmarks where present, into bone rotations relative to each
 * bone's parent. The torso comes first, because without it the result is empty; the head, the limb
 * table and the fingers then build on it. During the solve, world_q holds absolute rotations for
 * later bones to look up as parents, while `local` collects the output. A bone whose points are
 * poorly visible or coincide is left out and not guessed. The caller's gate_state carries
 * visibility decisions from one call to the next.
 */
#include "edge/output/bone_solve.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/coords.h"
#include "edge/core/errors.h"
#include "edge/output/hand_frames.h"
#include "edge/output/rotation_math.h"

namespace edge {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 mid(const Vec3& a, const Vec3& b) {
  return {(a[0] + b[0]) / 2.0, (a[1] + b[1]) / 2.0, (a[2] + b[2]) / 2.0};
}
Vec3 neg(const Vec3& v) { return {-v[0], -v[1], -v[2]}; }

// The side's entry of the hands mapping, or none.
const HandResult* hand_entry(const HandsMap* hands, HandSide side) {
  if (hands == nullptr) return nullptr;
  for (const SideHand& h : *hands)
    if (h.side == side) return &h.result;
  return nullptr;
}

std::span<const HandPoint> landmarks_of(const HandResult& hand) {
  if (!hand.landmarks) return {};
  return std::span<const HandPoint>(hand.landmarks->data(), hand.landmarks->size());
}

}  // namespace

// Hysteresis against flicker: with enter 0.6 and exit 0.4, a value of 0.5 keeps a bone on that was
// on and off that was off. A key seen for the first time counts as off. Without a state map only
// `enter` applies.
bool _gate_on(GateState* gate_state, std::string_view key, double v, double enter, double exit_) {
  if (gate_state == nullptr) return v >= enter;
  auto it = gate_state->find(key);
  const double threshold = it != gate_state->end() && it->second ? exit_ : enter;
  const bool on = v >= threshold;
  if (it != gate_state->end()) {
    it->second = on;
  } else {
    gate_state->emplace(std::string(key), on);
  }
  return on;
}

BoneMap vmc_bone_rotations(std::span<const WorldPoint> world_kp, const Pose3DResult* pose3d,
                           const HandsMap* hands, double aspect,
                           const BoneSolveSettings* bone_solve, HandSources* source_out,
                           GateState* gate_state) {
  if (source_out != nullptr) *source_out = HandSources{};
  if (world_kp.size() < kNumLandmarks) {
    throw IndexError("vmc_bone_rotations: 33 world landmarks needed, got " +
                     std::to_string(world_kp.size()));
  }
  // With no settings both thresholds are equal, so the gates have no band between on and off.
  double vis_enter = VMC_MIN_VIS;
  double vis_exit = VMC_MIN_VIS;
  if (bone_solve != nullptr && !bone_solve->empty()) {
    vis_enter = bone_solve->number("vis_enter");
    vis_exit = bone_solve->number("vis_exit");
  }
  const auto gate = [&](std::string_view key, double v) {
    return _gate_on(gate_state, key, v, vis_enter, vis_exit);
  };
  // Visibility is read from the world landmarks even when the positions come from the metric pose.
  const auto vis = [&world_kp](int i) { return world_kp[static_cast<std::size_t>(i)][3]; };

  BoneMap local;
  // The worst of the four points decides, so one hidden hip or shoulder empties the whole map. The
  // other gates are not asked then and keep their earlier state.
  if (!gate("torso", std::min({vis(5), vis(6), vis(11), vis(12)}))) return local;

  // One source for every point: the metric pose's camera-space joints when it
  // has them all, else the world landmarks.
  const bool cam_space = pose3d != nullptr && pose3d->valid && !pose3d->keypoints_cam_m.empty() &&
                         pose3d->keypoints_cam_m.size() >= world_kp.size();
  std::vector<Vec3> u;
  u.reserve(world_kp.size());
  for (std::size_t i = 0; i < world_kp.size(); ++i) {
    if (cam_space) {
      u.push_back(camera_to_unity(pose3d->keypoints_cam_m[i]));
    } else {
      const WorldPoint& p = world_kp[i];
      u.push_back(camera_to_unity(std::array<double, 3>{p[0], p[1], p[2]}));
    }
  }

  // Torso frame.
  const Vec3 hip_mid = mid(u[11], u[12]);
  const Vec3 sho_mid = mid(u[5], u[6]);
  std::optional<Vec3> right = _v_norm(sub(u[12], u[11]));
  std::optional<Vec3> up = _v_norm(sub(sho_mid, hip_mid));
  if (!right || !up) return local;
  // Shoulders level with or below the hips give no torso frame, and the result stays empty.
  if ((*up)[1] <= 0.0) return local;
  up = _v_norm(_rotate_about_axis(*up, *right, -(MODEL_TORSO_LEAN_DEG * kDegToRad)));
  if (!up) return local;
  const std::optional<Vec3> forward = _v_norm(_v_cross(*right, *up));
  if (!forward) return local;
  // Hip line and spine are seldom exactly perpendicular. Recomputing right from up and forward
  // keeps up as measured and makes the three axes a proper frame.
  right = _v_cross(*up, *forward);

  BoneMap world_q;
  world_q.append("hips", _quat_from_frame(*right, *up, *forward));
  world_q.append("spine", _swing_quat({0.0, 1.0, 0.0}, *up));
  const Quat hips_q = *world_q.find("hips");
  const Quat spine_q = *world_q.find("spine");
  local.append("Hips", hips_q);
  // The parent's inverse times the bone's world rotation gives the local one; the same product is
  // used for the head and the limbs.
  local.append("Spine", _q_mul(_q_conj(hips_q), spine_q));

  // Head.
  if (gate("Head", std::min({vis(0), vis(3), vis(4)}))) {
    const Vec3 ear_mid = mid(u[3], u[4]);
    std::optional<Vec3> h_right = _v_norm(sub(u[4], u[3]));
    std::optional<Vec3> h_fwd = _v_norm(sub(u[0], ear_mid));
    if (h_right && h_fwd) {
      double pitch = bone_solve != nullptr && bone_solve->contains("head_pitch_deg")
                         ? bone_solve->number("head_pitch_deg")
                         : MODEL_HEAD_PITCH_DEG;
      if (cam_space) {
        // The pose model's head pitch is relative to the ray from the lens.
        if (const std::optional<Vec3> d = _v_norm(ear_mid)) {
          // Turns the view ray onto the Z axis, so a head looking straight into the lens gets
          // forward (0, 0, 1) wherever it stands in the picture. The pitch constant changes along
          // with it, because the two belong together. If the ear midpoint lies at the origin there
          // is no ray, and the plain pitch stays.
          const Quat rc = _swing_quat(neg(*d), {0.0, 0.0, 1.0});
          h_fwd = _q_rot(rc, *h_fwd);
          h_right = _v_norm(_q_rot(rc, *h_right));
          pitch = bone_solve != nullptr && bone_solve->contains("head_pitch_ray_deg")
                      ? bone_solve->number("head_pitch_ray_deg")
                      : MODEL_HEAD_PITCH_RAY_DEG;
        }
      }
      if (h_right) h_fwd = _v_norm(_rotate_about_axis(*h_fwd, *h_right, -(pitch * kDegToRad)));
    }
    if (h_right && h_fwd) {
      // Here the ear line is kept and forward gives way, being recomputed below from right and up.
      if (const std::optional<Vec3> h_up = _v_norm(_v_cross(*h_fwd, *h_right))) {
        const Vec3 fwd = _v_cross(*h_right, *h_up);
        const Quat head_q = _quat_from_frame(*h_right, *h_up, fwd);
        world_q.append("head", head_q);
        local.append("Head", _q_mul(_q_conj(spine_q), head_q));
      }
    }
  }

  // Limbs, then the Hand bones from the hand model where a hand frame exists.
  for (const VmcSegment& row : VMC_SEGMENTS) {
    const Quat* parent = world_q.find(row.parent);
    // A missing parent drops the row, and through it the rows that hang from that bone. The table
    // must therefore list a parent before its children.
    if (parent == nullptr) continue;
    // A copy, because the forearm roll below replaces it for the hand.
    Quat parent_w = *parent;
    const bool is_hand = row.bone == "LeftHand" || row.bone == "RightHand";
    const HandSide side = row.bone.starts_with("Left") ? HandSide::Left : HandSide::Right;
    if (is_hand) {
      if (const HandResult* entry = hand_entry(hands, side)) {
        if (const std::optional<HandFrame> hf =
                _hand_frame(side, landmarks_of(*entry), aspect, bone_solve)) {
          if (bone_solve == nullptr) {
            throw ValueError(
                "vmc_bone_rotations: the bone_solve config section is required when hand "
                "landmarks are live");
          }
          const std::string side_name(to_text(side));
          const int elbow = side == HandSide::Left ? 7 : 8;
          const int wrist = side == HandSide::Left ? 9 : 10;
          const std::optional<Vec3> f_axis = _v_norm(sub(u[wrist], u[elbow]));
          if (!f_axis) continue;
          // Where the palm would face if the forearm had only swung from its rest direction,
          // without rolling. The twist from there to the measured palm normal is the roll to be
          // shared out.
          const Vec3 ref_up = _q_rot(_swing_quat(row.rest, *f_axis), REST_PALM_NORMAL);
          const std::optional<Quat> tw = _twist_onto(*f_axis, ref_up, hf->palm_normal);
          const double split = bone_solve->number("forearm_roll_split");
          if (tw && split != 0.0) {
            // The forearm takes its share of the hand's roll about its own axis.
            const double ang = _twist_angle_rad(*tw, *f_axis);
            // With a split of 0.5 and a roll of 60 degrees, the forearm takes 30 here and the hand
            // the other 30 below, so the palm still ends up as measured. The axis is in world
            // space, hence the multiplication from the left.
            const Quat la = _axis_angle_quat(*f_axis, split * ang);
            const Quat la_w = _q_mul(la, parent_w);
            world_q.set(side_name + "LowerArm", la_w);
            if (const Quat* upper = world_q.find(side_name + "UpperArm")) {
              local.set(side_name + "LowerArm", _q_mul(_q_conj(*upper), la_w));
            }
            // The hand must be solved against the rolled forearm; against the old one it would
            // receive the forearm's share a second time.
            parent_w = la_w;
          }
          const std::optional<Vec3> hseg_local = _v_norm(_q_rot(_q_conj(parent_w), hf->direction));
          if (!hseg_local) continue;
          Quat local_q = _swing_quat(row.rest, *hseg_local);
          if (tw) {
            // Multiplied from the right, the roll acts about the rest axis before the swing, so it
            // does not change where the hand points. With a split of 0 the hand takes all of it.
            local_q =
                _q_mul(local_q,
                       _axis_angle_quat(row.rest, (1.0 - split) * _twist_angle_rad(*tw, *f_axis)));
          }
          local.set(row.bone, local_q);
          world_q.set(row.bone, _q_mul(parent_w, local_q));
          if (source_out != nullptr) (*source_out)[side] = HandSource::hand;
          continue;
        }
      }
    }
    // Hand rows without a usable hand frame also come here and are solved from body points, by a
    // swing alone with no measured roll. Both ends of the segment must be visible, so the lower
    // value counts.
    if (!gate(row.bone, std::min(vis(row.from), vis(row.to)))) continue;
    const std::optional<Vec3> seg = _v_norm(sub(u[row.to], u[row.from]));
    if (!seg) continue;
    const Quat bone_w = _swing_quat(row.rest, *seg);
    world_q.set(row.bone, bone_w);
    local.set(row.bone, _q_mul(_q_conj(parent_w), bone_w));
    if (is_hand && source_out != nullptr) (*source_out)[side] = HandSource::body;
  }

  // Fingers, rooted in the hand's image-space rotation.
  if (hands != nullptr) {
    for (const SideHand& h : *hands) {
      const std::span<const HandPoint> lm = landmarks_of(h.result);
      if (lm.size() < static_cast<std::size_t>(kHandLandmarkCount)) continue;
      // Fingers need a hand bone in the output to hang from.
      if (!local.contains(std::string(to_text(h.side)) + "Hand")) continue;
      const std::optional<HandFrame> hf = _hand_frame(h.side, lm, aspect, bone_solve);
      if (!hf) continue;
      const std::optional<Quat> image_q = _hand_image_frame(h.side, *hf);
      if (!image_q) continue;
      // The finger points are in image space, so they are solved against image_q from that same
      // space and not against the hand's rotation in world_q.
      const std::vector<Vec3> points = _hand_points(h.side, lm, aspect);
      for (const auto& [name, q] : finger_rotations(h.side, points, *image_q)) local.set(name, q);
    }
  }
  return local;
}

}  // namespace edge
