// The palm-press recogniser: tilting the open (not splayed) palm forward
// foreshortens it; a press deep enough, leaning toward the thumb or away from
// it, fires "forward" or "back" once. Both signals rest on the base of the
// palm and are read against a rest reference learned per hand.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/engines/gesture_detector.h"
#include "edge/engines/hand_angles.h"
#include "edge/tracking/hand_side.h"

namespace edge {

// The rest reference of one hand: its resting palm length and lean.
class PalmBaseline {
 public:
  PalmBaseline(double window_ms, double drift_frac, double release_frac);
  void observe(std::int64_t ts, double wm_dist, double wm_x);

  bool ready = false;
  double dist = 0.0;
  double wx = 0.0;

 private:
  struct Sample {
    std::int64_t ts;
    double dist;
    double wx;
  };
  double _window_ms;
  double _drift_frac;
  double _release_frac;
  std::deque<Sample> _samples;
};

// Where the last frame ended; texts "reset", "idled", "no_hand",
// "baseline_pending", "live".
enum class PalmStage { reset, idled, no_hand, baseline_pending, live };
std::string_view to_text(PalmStage stage);

// The palm-press keys of the `gesture` tuning section, in the pipeline's form
// (the wrist descent limit in pixels per second).
struct PalmPressTuning {
  double press_enter_frac = 0.0;
  double press_release_frac = 0.0;  // not above the enter depth
  double lean_deadband_frac = 0.0;
  double baseline_window_ms = 0.0;
  double baseline_drift_frac = 0.0;
  double wrist_descent_px_s = 0.0;
  double descent_window_ms = 0.0;
  double press_cooldown_ms = 0.0;
  std::string forward_label, back_label, forward_action, back_action;
  // The three thresholds as the file writes them, which the telemetry echoes:
  // {"press_enter", "press_release", "lean_deadband"}.
  ojson thresholds_as_written = ojson::object();

  // Every key is required.
  static PalmPressTuning from(const SettingsReader& section);
};

class WavePalmDetector {
 public:
  // The last call's diagnostic row; `to_json` gives the published mapping.
  struct Telemetry {
    PalmStage stage = PalmStage::reset;
    std::optional<HandSide> hand;
    std::optional<double> shrink_frac;
    bool thresholds = false;  // the four configured thresholds are filled in
    std::optional<double> lean_frac;
    std::optional<double> toward_thumb;
    bool baseline_ready = false;
    std::optional<double> baseline_dist;
    std::optional<double> descent_px_s;
    std::optional<bool> armed;
    std::optional<bool> cooled;
    bool fired = false;
  };

  explicit WavePalmDetector(const PalmPressTuning& tuning);
  // `cfg` is the pipeline's copy of the `gesture` section (with
  // `wrist_descent_px_s`); `project_root` and `diagnostics_enabled` are unused.
  explicit WavePalmDetector(const ojson& cfg, const std::string& project_root = "",
                            bool diagnostics_enabled = false);

  // `landmarks` empty means none; `active_hand` the presented side, if any.
  GestureResult update(LandmarkView landmarks, bool hand_present,
                       std::optional<HandSide> active_hand, std::optional<double> body_wrist_y_px,
                       std::int64_t timestamp_ms);
  void idle();
  void reset();
  ojson telemetry() const;

  GestureResult _step(double wm_dist, double wm_x, std::optional<HandSide> active_hand,
                      bool hand_present, std::optional<double> body_wrist_y_px, std::int64_t ts);
  static Telemetry _blank_tel(PalmStage stage);
  Telemetry _tel_row(PalmStage stage) const;

 private:
  PalmPressTuning _tuning;

  std::map<HandSide, PalmBaseline> _baselines;
  bool _armed = true;
  std::optional<HandSide> _last_hand;
  std::deque<std::pair<std::int64_t, double>> _wrist_buf;
  double _descent_cur = 0.0;
  std::optional<std::int64_t> _last_fire_ms;
  Telemetry _tel;
};

}  // namespace edge
