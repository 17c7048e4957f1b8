// The pose gate: once per frame, what the presented hand is doing ("pointing",
// "open_palm" or "none"), debounced with enter and exit timers and held over a
// short loss of the hand. An open palm carries the `splayed` sub-flag (fingers
// spread), with its own angle hysteresis.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/engines/hand_angles.h"

namespace edge {

// What the presented hand is doing; texts "none", "pointing", "open_palm".
enum class HandState { none, pointing, open_palm };
std::string_view to_text(HandState state);

struct PoseResult {
  HandState hand_state = HandState::none;
  std::int64_t ms_in_pose = 0;
  std::int64_t ms_out_pose = 0;
  double index_extended_score = 0.0;
  double other_curled_score = 0.0;
  int extended_count = 0;
  bool splayed = false;
  double splay_fan_deg = 0.0;
};

// The `pose_gate` tuning section.
struct PoseGateTuning {
  double extension_threshold = 0.0;  // a fingertip's rise above its knuckle, in palm widths
  double enter_ms = 0.0;
  double exit_ms = 0.0;
  double hold_grace_ms = 0.0;
  double splay_fan_enter_deg = 0.0;
  double splay_fan_exit_deg = 0.0;  // not above the enter angle

  // Every key is required.
  static PoseGateTuning from(const SettingsReader& section);
};

class PoseGate {
 public:
  static constexpr std::size_t INDEX_MCP = 5, INDEX_TIP = 8, MIDDLE_MCP = 9, MIDDLE_TIP = 12,
                               RING_MCP = 13, RING_TIP = 16, PINKY_MCP = 17, PINKY_TIP = 20;
  // (tip, knuckle) in finger order: index, middle, ring, pinky.
  static constexpr std::array<std::array<std::size_t, 2>, 4> FINGER_PAIRS{{{INDEX_TIP, INDEX_MCP},
                                                                           {MIDDLE_TIP, MIDDLE_MCP},
                                                                           {RING_TIP, RING_MCP},
                                                                           {PINKY_TIP, PINKY_MCP}}};

  struct FingerCount {
    int count = 0;
    std::array<bool, 4> extended{};
    double index_ext_pw = 0.0;
  };

  explicit PoseGate(const PoseGateTuning& tuning);
  // `cfg` is the `pose_gate` tuning section; every key is required.
  explicit PoseGate(const ojson& cfg);

  // `landmarks` empty means none this frame; stamps are milliseconds.
  PoseResult update(LandmarkView landmarks, bool hand_present, std::int64_t timestamp_ms,
                    double aspect_hw);
  void reset();

  FingerCount _count_extended_fingers(LandmarkView lm) const;

 private:
  PoseGateTuning _tuning;

  HandState _confirmed_state = HandState::none;
  std::optional<std::int64_t> _enter_start;
  std::optional<std::int64_t> _exit_start;
  std::int64_t _last_hand_ms = 0;
  bool _splayed = false;
};

}  // namespace edge
