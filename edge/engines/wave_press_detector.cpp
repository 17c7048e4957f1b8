/*
 * Turns a stream of hand frames into single forward or back press results. A frame's fingertip
 * depth and azimuth go from update into _step, which feeds them to the baseline of the presented
 * hand side and then compares them with what that baseline has learned. Depth decides whether
 * there is a press, azimuth decides its direction. The armed flag links the frames: a fired press
 * clears it, and release, a change of hand or idling sets it again.
 */
#include "edge/engines/wave_press_detector.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/engines/rest_window.h"

namespace edge {

namespace {

constexpr const char* kSection = "gesture";

}  // namespace

HandBaseline::HandBaseline(double window_ms, double drift, double stillness_range,
                           double rest_floor)
    : _window_ms(window_ms),
      _drift(drift),
      _stillness_range(stillness_range),
      _rest_floor(rest_floor) {}

// Smaller depth means nearer the camera. A rejected frame leaves the window as it was, so a press
// held beyond the floor cannot pull the reference toward itself.
void HandBaseline::observe(std::int64_t ts, double depth_value, double az_value) {
  // A frame pushed toward the camera beyond the floor is a press, not rest.
  if (depth_value < _rest_floor) return;
  _samples.push_back({ts, depth_value, az_value});
  const double cutoff = static_cast<double>(ts) - _window_ms;
  // With a 1500 ms window and ts 4000, samples before 2500 are dropped. The newest one always
  // stays, so the medians below have input.
  while (_samples.size() > 1 && static_cast<double>(_samples.front().ts) < cutoff) {
    _samples.pop_front();
  }
  std::vector<double> depths, azimuths;
  for (const Sample& s : _samples) {
    depths.push_back(s.depth);
    azimuths.push_back(s.az);
  }
  // The first reference needs at least five samples, enough coverage of the window and a depth
  // spread within the stillness range.
  if (!ready) {
    const auto [lo, hi] = std::minmax_element(depths.begin(), depths.end());
    if (_samples.size() >= 5 &&
        rest_window::covers(_samples.front().ts, _samples.back().ts, _samples.size(), _window_ms) &&
        *hi - *lo <= _stillness_range) {
      depth = rest_window::median(depths);
      az = rest_window::median(azimuths);
      ready = true;
    }
    return;
  }
  // Once learned, the reference moves only on a clear shift. With a drift of 0.05 and a stored
  // depth of 0.00, a median of 0.04 changes nothing, while 0.06 replaces depth and azimuth
  // together, so both describe the same window.
  const double rd = rest_window::median(depths);
  if (std::fabs(rd - depth) > _drift) {
    depth = rd;
    az = rest_window::median(azimuths);
  }
}

DepthPressTuning DepthPressTuning::from(const SettingsReader& cfg) {
  DepthPressTuning t;
  auto num = [&cfg](const char* key) { return cfg.number(key); };
  auto txt = [&cfg](const char* key) { return cfg.text(key); };
  t.press_enter_depth = num("press_enter_depth");
  t.press_release_depth = num("press_release_depth");
  t.azimuth_deadband_deg = num("azimuth_deadband_deg");
  t.azimuth_valid_max_deg = num("azimuth_valid_max_deg");
  t.baseline_window_ms = num("baseline_window_ms");
  t.baseline_drift_depth = num("baseline_drift_depth");
  t.baseline_stillness_depth = num("baseline_stillness_depth");
  t.baseline_rest_depth_floor = num("baseline_rest_depth_floor");
  t.forward_label = txt("forward_label");
  t.back_label = txt("back_label");
  t.forward_action = txt("forward_action");
  t.back_action = txt("back_action");
  // A release deeper than the enter depth would fire a held press every frame.
  cfg.require_not_above("press_release_depth", "press_enter_depth");
  return t;
}

WavePressDetector::WavePressDetector(const DepthPressTuning& tuning) : _tuning(tuning) { reset(); }

WavePressDetector::WavePressDetector(const ojson& cfg, const std::string&, bool)
    : WavePressDetector(DepthPressTuning::from(SettingsReader(cfg, kSection))) {}

// Drops the learned baselines as well, so a hand must show a still rest again before it can fire.
void WavePressDetector::reset() {
  _baselines.clear();
  _armed = true;
  _last_hand.reset();
}

// Keeps the baselines, so a returning hand can press without learning its rest again.
void WavePressDetector::idle() {
  _armed = true;
  _last_hand.reset();
}

GestureResult WavePressDetector::update(LandmarkView landmarks, bool hand_present,
                                        std::optional<HandSide> active_hand,
                                        std::int64_t timestamp_ms) {
  if (!hand_present || landmarks.size() < 13) {
    idle();
    return {};
  }
  const double depth = hand_angles::tip_depth(landmarks);
  const double az = hand_angles::tip_azimuth_deg(landmarks);
  return _step(depth, az, active_hand, hand_present, timestamp_ms);
}

GestureResult WavePressDetector::_step(double depth, double az, std::optional<HandSide> active_hand,
                                       bool hand_present, std::int64_t ts) {
  GestureResult result;
  if (!hand_present || !active_hand) {
    idle();
    return result;
  }
  // An azimuth out of range skips the whole frame: neither the baseline nor the arming changes.
  if (std::fabs(az) > _tuning.azimuth_valid_max_deg) return result;

  auto it = _baselines.find(*active_hand);
  if (it == _baselines.end()) {
    it = _baselines
             .emplace(
                 *active_hand,
                 HandBaseline(_tuning.baseline_window_ms, _tuning.baseline_drift_depth,
                              _tuning.baseline_stillness_depth, _tuning.baseline_rest_depth_floor))
             .first;
  }
  HandBaseline& ref = it->second;
  ref.observe(ts, depth, az);
  if (!ref.ready) return result;

  if (_last_hand != active_hand) {
    _armed = true;
    _last_hand = active_hand;
  }
  const double depth_delta = depth - ref.depth;
  // Two depths give hysteresis. With enter 0.10 and release 0.05, a delta of -0.12 fires, -0.07
  // stays disarmed and -0.03 arms again, so jitter around the enter depth cannot fire twice.
  if (depth_delta > -_tuning.press_release_depth) _armed = true;
  if (!(_armed && depth_delta < -_tuning.press_enter_depth)) return result;

  const double az_delta = az - ref.az;
  const std::string* label = nullptr;
  const std::string* action = nullptr;
  // With a deadband of 10 and a rest azimuth of 5, an azimuth of -8 gives -13 and means forward,
  // 16 gives 11 and means back. In between nothing fires and the press stays armed, so it can
  // still fire once the lean grows.
  if (az_delta <= -_tuning.azimuth_deadband_deg) {
    label = &_tuning.forward_label;
    action = &_tuning.forward_action;
  } else if (az_delta >= _tuning.azimuth_deadband_deg) {
    label = &_tuning.back_label;
    action = &_tuning.back_action;
  }
  if (!label || label->empty()) return result;

  result.recognized = true;
  result.label = *label;
  result.action = *action;
  // The floor of 1e-06 avoids dividing by zero when the deadband is 0.
  result.confidence =
      std::min(1.0, std::fabs(az_delta) / std::max(_tuning.azimuth_deadband_deg, 1e-06));
  _armed = false;
  get_logger("edge.wave_press_detector")
      ->info("WAVE PRESS: {} (action={}, depth_d={:.3f}, az_d={:.1f})", *label, *action,
             depth_delta, az_delta);
  return result;
}

}  // namespace edge
