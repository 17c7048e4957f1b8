// The cursor engine: where the on-screen cursor is, whether it shows and in
// which shape. An open palm shows a "square" on the palm centre; a pointing
// pose held for `engage_min_ms` engages the "circle" cursor, which follows the
// index fingertip's displacement from its position at engagement through a One
// Euro filter per axis, a step cap, a soft deadzone and a clamp to the screen.
// A pose grace keeps the engaged cursor through short losses of the pose, and
// the click detector's aim freeze pins it to the click position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "edge/core/json_io.h"
#include "edge/core/one_euro_filter.h"
#include "edge/core/settings_reader.h"
#include "edge/engines/hand_angles.h"
#include "edge/engines/pose_gate.h"

namespace edge {

using ScreenPoint = std::pair<double, double>;

// The engaged pointer is a circle, the open palm a square; texts "circle",
// "square".
enum class CursorShape { circle, square };
std::string_view to_text(CursorShape shape);

struct CursorResult {
  double x = 0.5;
  double y = 0.5;
  bool visible = false;
  bool engaged = false;
  CursorShape cursor_shape = CursorShape::circle;
  bool stable = false;
  double velocity = 0.0;
  bool aim_frozen = false;
  HandState hand_state = HandState::none;
  bool in_grace = false;
  double target_x = 0.5;
  double target_y = 0.5;
};

// The `cursor` tuning section.
struct CursorTuning {
  double workspace_gain_x = 0.0;
  double workspace_gain_y = 0.0;
  double max_step_per_s = 0.0;
  double deadzone_norm = 0.0;
  double pose_grace_ms = 0.0;
  double engage_min_ms = 0.0;
  double dt_gap_ms = 0.0;
  double filter_min_cutoff = 0.0;  // greater than 0
  double filter_beta = 0.0;        // not negative

  // Every key is required.
  static CursorTuning from(const SettingsReader& section);
};

class CursorEngine {
 public:
  static constexpr std::size_t WRIST = 0, INDEX_MCP = 5, INDEX_TIP = 8, MIDDLE_MCP = 9,
                               RING_MCP = 13, PINKY_MCP = 17;

  explicit CursorEngine(const CursorTuning& tuning);
  // `cfg` is the `cursor` tuning section; every key is required.
  explicit CursorEngine(const ojson& cfg);

  // `landmarks` empty means none this frame.
  CursorResult update(LandmarkView landmarks, bool hand_present, const PoseResult& pose,
                      bool click_frozen, std::int64_t timestamp_ms,
                      std::optional<ScreenPoint> click_position = std::nullopt);
  void reset();

  ScreenPoint _get_finger(LandmarkView landmarks) const;
  ScreenPoint _palm_center(LandmarkView landmarks) const;

 private:
  void _engage(LandmarkView landmarks, std::int64_t timestamp_ms);
  void _disengage(std::int64_t timestamp_ms);

  CursorTuning _tuning;
  OneEuroFilter _filter_x;
  OneEuroFilter _filter_y;

  ScreenPoint _cursor{0.5, 0.5};
  bool _engaged = false;
  std::optional<ScreenPoint> _anchor;
  std::optional<std::int64_t> _engage_start_ms;
  std::optional<std::int64_t> _last_ts;
  std::optional<std::int64_t> _grace_start_ms;
  bool _last_pose_active = false;
  double _velocity = 0.0;
};

}  // namespace edge
