// The click detector: a forward tilt of the pointing finger (the index tip
// dropping against its knuckle) held above a per-engagement rest baseline for
// a sustained time fires one click; the click is held until the finger comes
// back, then a cooldown follows. Around that core: an aim freeze that pins the
// click to where the cursor was just before the tilt began, a descent gate that
// ignores a hand being lowered, and a drift correction of the baseline.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/engines/cursor_engine.h"
#include "edge/engines/hand_angles.h"

namespace edge {

// The click detector's state; texts "disabled", "ready", "triggered",
// "cooldown".
enum class ClickState { disabled, ready, triggered, cooldown };
std::string_view to_text(ClickState state);

struct ClickResult {
  ClickState state = ClickState::disabled;
  bool click_active = false;
  std::optional<ScreenPoint> click_position;
  bool aim_frozen = false;
  double pitch_deg = 0.0;
  double pitch_smoothed = 0.0;
  double delta_from_baseline = 0.0;
  double baseline_value = 0.0;
  double prime_progress = 0.0;
  double descent_pw_s = 0.0;
};

// The `click` tuning section.
struct ClickTuning {
  double threshold_template_deg = 0.0;
  double threshold_adjust_deg = 0.0;
  double release_threshold_deg = 0.0;  // not above template + adjust
  double sustained_ms = 0.0;
  double cooldown_ms = 0.0;
  double baseline_window_ms = 0.0;
  double drift_threshold_deg = 0.0;
  double metric_filter_tau_ms = 0.0;  // greater than 0
  double auto_release_ms = 0.0;
  double onset_angle_rate_deg_s = 0.0;
  double baseline_epsilon_deg = 0.0;
  double anchor_margin_ms = 0.0;
  double freeze_timeout_ms = 0.0;
  double descent_suppress_pw_s = 0.0;
  double descent_window_ms = 0.0;
  double position_buffer_ms = 0.0;

  // The trigger angle: the template's plus the adjustment.
  double threshold_deg() const { return threshold_template_deg + threshold_adjust_deg; }

  // Every key is required. Logs the detector's start-up line once the
  // thresholds are read, before the last key and the checks.
  static ClickTuning from(const SettingsReader& section);
};

class ClickDetector {
 public:
  static constexpr std::size_t INDEX_MCP = 5, INDEX_TIP = 8;
  static constexpr std::size_t kBaselineCapacity = 30;

  explicit ClickDetector(const ClickTuning& tuning);
  // `cfg` is the `click` tuning section; every key is required.
  explicit ClickDetector(const ojson& cfg);

  // `landmarks` empty means none this frame; `body_wrist_y_px` is the body
  // model's wrist y on the presented side, when known.
  ClickResult update(LandmarkView landmarks, double cursor_x, double cursor_y, bool cursor_engaged,
                     double cursor_velocity, std::optional<double> body_wrist_y_px,
                     double palm_width_px, bool gesture_active, std::int64_t timestamp_ms);
  void reset();

  double _compute_pitch(LandmarkView landmarks) const;
  std::optional<ScreenPoint> _find_pretilt_anchor() const;

 private:
  struct PositionEntry {
    std::int64_t ts;
    double x;
    double y;
    double pitch;
  };

  void _clear_keeping_smoothing();
  double _baseline_median() const;

  ClickTuning _tuning;
  double _threshold;

  ClickState _state = ClickState::disabled;
  int _priming_count = 0;
  std::int64_t _priming_start_ms = 0;
  std::int64_t _trigger_start_ms = 0;
  std::int64_t _cooldown_start_ms = 0;
  std::deque<double> _baseline_samples;
  double _baseline_value = 0.0;
  bool _baseline_ready = false;
  std::int64_t _baseline_start_ms = 0;
  double _smoothed_pitch = 0.0;
  double _prev_smoothed_pitch = 0.0;
  bool _first_sample = true;
  std::int64_t _last_pitch_ts = 0;
  std::deque<std::pair<std::int64_t, double>> _wrist_buffer;
  double _descent_pw_s = 0.0;
  bool _descent_block_logged = false;
  bool _freeze_latched = false;
  std::optional<ScreenPoint> _freeze_anchor;
  std::int64_t _freeze_start_ms = 0;
  std::deque<PositionEntry> _position_buffer;
};

}  // namespace edge
