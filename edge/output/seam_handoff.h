// The hand seam: each side's Hand bone (and, when the forearm shares the
// hand's roll, its LowerArm) comes from the hand model while a hand is live
// and from the body's direction-only estimate otherwise. The two disagree by
// the roll the body cannot see, so a change of owner would step the wrist by
// up to a half turn; the handoff crossfades across every change instead,
// with hysteresis before the hand takes over, a bridge over short absences
// and a rate clamp against frames that flip on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/output/bone_types.h"

namespace edge {

// Spherical interpolation along the short arc (b sign-aligned to a first).
Quat _slerp(const Quat& a, const Quat& b, double t);
// The angle between two rotations in degrees, 0 to 180, whatever their signs.
double _angle_deg(const Quat& a, const Quat& b);

// The hand-over keys of the bone_solve section.
struct SeamHandoffTuning {
  double handoff_blend_ms = 0.0;  // greater than 0
  double handoff_hysteresis_ms = 0.0;
  double handoff_reappear_ms = 0.0;
  double forearm_roll_split = 0.0;

  // Read once; a missing or non-numeric key fails here.
  static SeamHandoffTuning from(const SettingsReader& bone_solve);
};

class SeamHandoff {
 public:
  // Why a side emitted what it did this frame; texts "absent", "acquired",
  // "held", "lost", "steady", "glitch".
  enum class Reason { absent, acquired, held, lost, steady, glitch };

  struct Telemetry {
    HandSource source = HandSource::absent;
    std::optional<double> blend;
    Reason reason = Reason::absent;
    bool operator==(const Telemetry&) const = default;
  };

  explicit SeamHandoff(const SeamHandoffTuning& tuning);
  // `cfg` is the bone_solve section.
  explicit SeamHandoff(const ojson& cfg);

  // Both sides back to absent, with nothing to bridge.
  void reset();

  // Blends the seam bones of `bones` in place and returns it. `sources` says
  // where each side's Hand bone came from this cycle; `timestamp_ms` grows
  // strictly from call to call. Never adds, removes or fills in a bone; an
  // empty map resets the handoff.
  BoneMap& apply(BoneMap& bones, const HandSources& sources, std::int64_t timestamp_ms);

  // This frame's record per side.
  Telemetry telemetry(HandSide side) const;
  // {"Left": {"source", "blend", "reason"}, "Right": {...}}.
  ojson telemetry() const;

 private:
  struct SideState {
    HandSource owner = HandSource::absent;
    std::optional<std::int64_t> hand_since;
    std::optional<std::int64_t> blend_t0;
    BoneMap anchor;
    BoneMap last;
    std::optional<std::int64_t> last_ts;
    std::optional<std::int64_t> absent_since;
    Telemetry tel;
  };

  std::vector<std::string> _bones_for(HandSide side) const;
  void _apply_side(HandSide side, SideState& st, BoneMap& bones, HandSource live, std::int64_t ts);

  double _blend_ms;
  double _hyst_ms;
  double _reappear_ms;
  double _split;
  SideState _left;
  SideState _right;
};

std::string_view to_text(SeamHandoff::Reason reason);

}  // namespace edge
