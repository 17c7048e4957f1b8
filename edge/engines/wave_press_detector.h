// The depth-press recogniser: pressing the open palm toward the camera brings
// the middle fingertip nearer than the wrist; a deep enough press fires once,
// forward or back by the way the fingertip's lean has turned from rest. The
// rest depth and lean are learned per hand side from still frames.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/engines/gesture_detector.h"
#include "edge/engines/hand_angles.h"
#include "edge/tracking/hand_side.h"

namespace edge {

// The resting depth and azimuth of one hand side.
class HandBaseline {
 public:
  HandBaseline(double window_ms, double drift, double stillness_range, double rest_floor);
  void observe(std::int64_t ts, double depth, double az);

  bool ready = false;
  double depth = 0.0;
  double az = 0.0;

 private:
  struct Sample {
    std::int64_t ts;
    double depth;
    double az;
  };
  double _window_ms;
  double _drift;
  double _stillness_range;
  double _rest_floor;
  std::deque<Sample> _samples;
};

// The depth-press keys of the `gesture` tuning section.
struct DepthPressTuning {
  double press_enter_depth = 0.0;
  double press_release_depth = 0.0;  // not above the enter depth
  double azimuth_deadband_deg = 0.0;
  double azimuth_valid_max_deg = 0.0;
  double baseline_window_ms = 0.0;
  double baseline_drift_depth = 0.0;
  double baseline_stillness_depth = 0.0;
  double baseline_rest_depth_floor = 0.0;
  std::string forward_label, back_label, forward_action, back_action;

  // Every key is required.
  static DepthPressTuning from(const SettingsReader& section);
};

class WavePressDetector {
 public:
  explicit WavePressDetector(const DepthPressTuning& tuning);
  explicit WavePressDetector(const ojson& cfg, const std::string& project_root = "",
                             bool diagnostics_enabled = false);

  // `landmarks` empty means none; `active_hand` the presented side, if any.
  GestureResult update(LandmarkView landmarks, bool hand_present,
                       std::optional<HandSide> active_hand, std::int64_t timestamp_ms);
  void idle();
  void reset();

  GestureResult _step(double depth, double az, std::optional<HandSide> active_hand,
                      bool hand_present, std::int64_t ts);

 private:
  DepthPressTuning _tuning;

  std::map<HandSide, HandBaseline> _baselines;
  bool _armed = true;
  std::optional<HandSide> _last_hand;
};

}  // namespace edge
