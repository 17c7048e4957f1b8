// The dial-rotation recogniser: rolling the splayed open palm in the image
// plane turns the knuckle line; past the entry threshold the direction fires
// once, a held roll repeats with a slowly shortening interval, and a return
// inside the release threshold re-arms, like a dial with detents.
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

// Maps an angle difference into [-180, 180).
double _wrap(double deg);

// The rest angle of one hand, learned from still windows near the expected
// rest angle.
class RollBaseline {
 public:
  RollBaseline(double window_ms, double stability_deg, double rest_zone_deg,
               double expected_rest_deg);
  // True exactly when this sample made a rest angle adopted.
  bool observe(std::int64_t ts, double angle_deg);
  void clear_window();

  bool ready = false;
  double angle = 0.0;

 private:
  double _window_ms;
  double _stability_deg;
  double _rest_zone_deg;
  double _expected_rest_deg;
  std::deque<std::pair<std::int64_t, double>> _samples;
};

// The way an engaged dial turns; texts "cw", "ccw".
enum class RotationDirection { cw, ccw };
std::string_view to_text(RotationDirection direction);

// Where the last frame ended; texts "reset", "not_splayed", "no_hand", "live",
// "flip_guard", "baseline_pending", "edge_on".
enum class RotationStage {
  reset,
  not_splayed,
  no_hand,
  live,
  flip_guard,
  baseline_pending,
  edge_on
};
std::string_view to_text(RotationStage stage);

// The dial-rotation keys of the `gesture` tuning section.
struct DialTuning {
  double rotate_enter_deg = 0.0;    // not above rotate_max_dev_deg
  double rotate_release_deg = 0.0;  // below rotate_enter_deg
  double rotate_baseline_window_ms = 0.0;
  double rotate_baseline_stability_deg = 0.0;
  double rotate_rest_zone_deg = 0.0;
  double rotate_repeat_initial_ms = 0.0;
  double rotate_repeat_min_ms = 0.0;
  double rotate_repeat_accel = 0.0;
  double rotate_max_step_deg = 0.0;
  double rotate_flip_confirm_frames = 0.0;
  double rotate_max_dev_deg = 0.0;
  std::string rotate_cw_label, rotate_cw_action, rotate_ccw_label, rotate_ccw_action;

  // Every key is required.
  static DialTuning from(const SettingsReader& section);
};

class RotationDetector {
 public:
  struct Telemetry {
    RotationStage stage = RotationStage::reset;
    std::optional<HandSide> hand;
    std::optional<double> angle_deg;
    std::optional<double> baseline_deg;
    bool baseline_ready = false;
    std::optional<double> dev_deg;
    std::optional<RotationDirection> engaged;
    bool fired = false;
  };

  explicit RotationDetector(const DialTuning& tuning);
  // `cfg` is the `gesture` section; every key is required.
  explicit RotationDetector(const ojson& cfg);

  // `landmarks` empty means none; `active_hand` the presented side, if any.
  GestureResult update(LandmarkView landmarks, bool hand_present,
                       std::optional<HandSide> active_hand, double aspect_hw,
                       std::int64_t timestamp_ms);
  void idle();
  void reset();
  ojson telemetry() const;

  static Telemetry _blank_tel(RotationStage stage);

 private:
  void _fire(GestureResult& result, double dev);
  void _disengage();

  DialTuning _tuning;

  std::map<HandSide, RollBaseline> _baselines;
  std::optional<RotationDirection> _engaged;
  std::optional<HandSide> _last_hand;
  std::optional<double> _last_angle;
  int _step_skips = 0;
  double _interval_ms = 0.0;
  std::optional<double> _next_fire_ms;
  Telemetry _tel;
};

}  // namespace edge
