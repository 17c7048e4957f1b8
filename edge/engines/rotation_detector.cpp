/*
 * Measures how far a hand's knuckle line has rolled from a learned rest angle and turns a large
 * enough roll into clockwise or counter-clockwise results that repeat while it is held. update()
 * takes a frame through the hand check, the jump guard, that hand's RollBaseline and then the
 * engage, repeat or release step, and may stop at any of them. The telemetry row records where it
 * stopped. Engagement, last angle and repeat timer are shared between hands, while rest angles are
 * kept per hand; idle() preserves those angles and reset() discards them.
 */
#include "edge/engines/rotation_detector.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/engines/rest_window.h"

namespace edge {

namespace {

constexpr const char* kSection = "gesture";

ojson opt(const std::optional<double>& v) { return v ? ojson(*v) : ojson(nullptr); }
template <typename E>
ojson opt_text(const std::optional<E>& v, std::string_view (*text)(E)) {
  return v ? ojson(std::string(text(*v))) : ojson(nullptr);
}

}  // namespace

std::string_view to_text(RotationDirection direction) {
  return direction == RotationDirection::cw ? "cw" : "ccw";
}

std::string_view to_text(RotationStage stage) {
  switch (stage) {
    case RotationStage::reset:
      return "reset";
    case RotationStage::not_splayed:
      return "not_splayed";
    case RotationStage::no_hand:
      return "no_hand";
    case RotationStage::live:
      return "live";
    case RotationStage::flip_guard:
      return "flip_guard";
    case RotationStage::baseline_pending:
      return "baseline_pending";
    case RotationStage::edge_on:
      return "edge_on";
  }
  return "reset";
}

// fmod keeps the sign of its input, so a negative remainder needs a full turn added: -190 becomes
// -10, then 350, and returns 170. An input of 180 returns -180.
double _wrap(double deg) {
  double m = std::fmod(deg + 180.0, 360.0);
  if (m < 0) m += 360.0;
  return m - 180.0;
}

RollBaseline::RollBaseline(double window_ms, double stability_deg, double rest_zone_deg,
                           double expected_rest_deg)
    : _window_ms(window_ms),
      _stability_deg(stability_deg),
      _rest_zone_deg(rest_zone_deg),
      _expected_rest_deg(expected_rest_deg) {}

void RollBaseline::clear_window() { _samples.clear(); }

// A window that fails a test leaves the earlier rest angle in use; ready never goes back to false
// here.
bool RollBaseline::observe(std::int64_t ts, double angle_deg) {
  // A gap of more than half the window drops the old samples, so stillness is not assumed across
  // time that was not observed.
  if (!_samples.empty() && static_cast<double>(ts - _samples.back().first) > _window_ms / 2) {
    _samples.clear();
  }
  _samples.emplace_back(ts, angle_deg);
  const double cutoff = static_cast<double>(ts) - _window_ms;
  while (_samples.size() > 1 && static_cast<double>(_samples.front().first) < cutoff) {
    _samples.pop_front();
  }
  const std::size_t n = _samples.size();
  // covers() is generous with few samples: for a 1000 ms window, two would pass with a 500 ms
  // span, while five need 800 ms.
  if (n < 5) return false;
  if (!rest_window::covers(_samples.front().first, _samples.back().first, n, _window_ms)) {
    return false;
  }
  // Offsets from the newest sample keep a rest near +-180 in one cluster.
  const double newest = _samples.back().second;
  std::vector<double> offsets;
  offsets.reserve(n);
  // With the newest sample at -179, one at 179 differs by 358, which wraps to -2, so the spread is
  // 2 degrees instead of 358.
  for (const auto& s : _samples) offsets.push_back(_wrap(s.second - newest));
  std::sort(offsets.begin(), offsets.end());
  if (offsets.back() - offsets.front() > _stability_deg) return false;
  const double median = _wrap(newest + offsets[n / 2]);
  // A roll held still outside the rest zone is stable too, and without this test it would become
  // the new zero.
  if (std::fabs(_wrap(median - _expected_rest_deg)) > _rest_zone_deg) return false;
  angle = median;
  ready = true;
  return true;
}

DialTuning DialTuning::from(const SettingsReader& cfg) {
  DialTuning t;
  auto num = [&cfg](const char* key) { return cfg.number(key); };
  auto txt = [&cfg](const char* key) { return cfg.text(key); };
  t.rotate_enter_deg = num("rotate_enter_deg");
  t.rotate_release_deg = num("rotate_release_deg");
  t.rotate_baseline_window_ms = num("rotate_baseline_window_ms");
  t.rotate_baseline_stability_deg = num("rotate_baseline_stability_deg");
  t.rotate_rest_zone_deg = num("rotate_rest_zone_deg");
  t.rotate_repeat_initial_ms = num("rotate_repeat_initial_ms");
  t.rotate_repeat_min_ms = num("rotate_repeat_min_ms");
  t.rotate_repeat_accel = num("rotate_repeat_accel");
  t.rotate_max_step_deg = num("rotate_max_step_deg");
  t.rotate_flip_confirm_frames = num("rotate_flip_confirm_frames");
  t.rotate_max_dev_deg = num("rotate_max_dev_deg");
  t.rotate_cw_label = txt("rotate_cw_label");
  t.rotate_cw_action = txt("rotate_cw_action");
  t.rotate_ccw_label = txt("rotate_ccw_label");
  t.rotate_ccw_action = txt("rotate_ccw_action");
  // A release at the entry angle would release and re-engage on alternate
  // frames of a held roll; an entry beyond the edge-on limit could never fire.
  cfg.require_below("rotate_release_deg", "rotate_enter_deg");
  cfg.require_not_above("rotate_enter_deg", "rotate_max_dev_deg");
  return t;
}

RotationDetector::RotationDetector(const DialTuning& tuning) : _tuning(tuning) { reset(); }

RotationDetector::RotationDetector(const ojson& cfg)
    : RotationDetector(DialTuning::from(SettingsReader(cfg, kSection))) {}

RotationDetector::Telemetry RotationDetector::_blank_tel(RotationStage stage) {
  Telemetry t;
  t.stage = stage;
  return t;
}

// Values the last frame did not reach are null: a baseline_pending row has angle_deg but no
// dev_deg.
ojson RotationDetector::telemetry() const {
  ojson row = ojson::object();
  row["stage"] = to_text(_tel.stage);
  row["hand"] = opt_text<HandSide>(_tel.hand, lower_text);
  row["angle_deg"] = opt(_tel.angle_deg);
  row["baseline_deg"] = opt(_tel.baseline_deg);
  row["baseline_ready"] = _tel.baseline_ready;
  row["dev_deg"] = opt(_tel.dev_deg);
  row["engaged"] = opt_text<RotationDirection>(_tel.engaged, to_text);
  row["fired"] = _tel.fired;
  return row;
}

void RotationDetector::_disengage() {
  _engaged.reset();
  _next_fire_ms.reset();
}

// Learned rest angles survive, so a returning hand can fire without learning again; only the
// sample windows are emptied.
void RotationDetector::idle() {
  _disengage();
  _last_hand.reset();
  _last_angle.reset();
  _step_skips = 0;
  for (auto& [hand, bl] : _baselines) bl.clear_window();
  _tel = _blank_tel(RotationStage::not_splayed);
}

void RotationDetector::reset() {
  _baselines.clear();
  _disengage();
  _last_hand.reset();
  _last_angle.reset();
  _step_skips = 0;
  _interval_ms = 0.0;
  _tel = _blank_tel(RotationStage::reset);
}

void RotationDetector::_fire(GestureResult& result, double dev) {
  const bool cw = _engaged == RotationDirection::cw;
  result.recognized = true;
  result.label = cw ? _tuning.rotate_cw_label : _tuning.rotate_ccw_label;
  result.action = cw ? _tuning.rotate_cw_action : _tuning.rotate_ccw_action;
  result.confidence = std::min(1.0, std::fabs(dev) / std::max(_tuning.rotate_enter_deg, 1e-06));
  get_logger("edge.rotation_detector")
      ->info("ROTATE: {} (action={}, dev={:+.1f} deg, interval={}ms)", result.label, result.action,
             dev, static_cast<long long>(_interval_ms));
}

GestureResult RotationDetector::update(LandmarkView landmarks, bool hand_present,
                                       std::optional<HandSide> active_hand, double aspect_hw,
                                       std::int64_t timestamp_ms) {
  GestureResult result;
  if (!hand_present || landmarks.size() < 21 || !active_hand) {
    idle();
    // Must follow idle(), which sets the stage to not_splayed.
    _tel.stage = RotationStage::no_hand;
    return result;
  }
  const double angle = hand_angles::knuckle_roll_deg(landmarks, aspect_hw);
  _tel = _blank_tel(RotationStage::live);
  _tel.hand = active_hand;
  _tel.angle_deg = round_half_even(angle, 2);

  // The two hands rest half a turn apart, so comparing across a change of hand would look like a
  // jump. Clearing the last angle skips the guard for this frame.
  if (_last_hand != active_hand) {
    _disengage();
    _last_angle.reset();
    _step_skips = 0;
    _last_hand = active_hand;
  }

  // The comparison is with the last accepted angle, which skipped frames do not update. With a
  // confirm count of 3, two jumped frames are ignored and the third is accepted as real, ending
  // the engagement; a frame back near the old angle clears the count.
  if (_last_angle && std::fabs(_wrap(angle - *_last_angle)) > _tuning.rotate_max_step_deg) {
    ++_step_skips;
    if (_step_skips < _tuning.rotate_flip_confirm_frames) {
      _tel.stage = RotationStage::flip_guard;
      return result;
    }
    _disengage();
  }
  _step_skips = 0;
  _last_angle = angle;

  auto it = _baselines.find(*active_hand);
  if (it == _baselines.end()) {
    const double expected = active_hand == HandSide::Right ? 0.0 : 180.0;
    it = _baselines
             .emplace(*active_hand, RollBaseline(_tuning.rotate_baseline_window_ms,
                                                 _tuning.rotate_baseline_stability_deg,
                                                 _tuning.rotate_rest_zone_deg, expected))
             .first;
  }
  RollBaseline& bl = it->second;
  // Keep observe() first: behind the _engaged test it would run only while engaged, and engaging
  // needs a ready baseline, so no rest angle could ever be learned. A newly adopted rest moves the
  // zero, so a roll measured from the old one is dropped.
  if (bl.observe(timestamp_ms, angle) && _engaged) _disengage();
  if (!bl.ready) {
    _tel.stage = RotationStage::baseline_pending;
    return result;
  }

  const double dev = _wrap(angle - bl.angle);
  _tel.baseline_deg = round_half_even(bl.angle, 2);
  _tel.baseline_ready = true;
  _tel.dev_deg = round_half_even(dev, 2);
  const double mag = std::fabs(dev);

  // Engagement and the repeat timer are kept here, so an overdue repeat can fire on the first
  // frame back inside the limit.
  if (mag > _tuning.rotate_max_dev_deg) {
    _tel.stage = RotationStage::edge_on;
    _tel.engaged = _engaged;
    return result;
  }

  if (!_engaged) {
    if (mag >= _tuning.rotate_enter_deg) {
      _engaged = dev > 0 ? RotationDirection::cw : RotationDirection::ccw;
      _interval_ms = _tuning.rotate_repeat_initial_ms;
      _next_fire_ms = static_cast<double>(timestamp_ms) + _tuning.rotate_repeat_initial_ms;
      _fire(result, dev);
    }
  } else {
    const bool sign_ok = (dev > 0) == (*_engaged == RotationDirection::cw);
    // Between the two thresholds the dial stays engaged but silent: with enter 25 and release 12,
    // a roll of 26 fires, 18 does nothing and 12 re-arms. Crossing to the other side only
    // releases; the opposite direction can engage from the next frame.
    if (!sign_ok || mag <= _tuning.rotate_release_deg) {
      _disengage();
    } else if (mag >= _tuning.rotate_enter_deg && _next_fire_ms &&
               static_cast<double>(timestamp_ms) >= *_next_fire_ms) {
      _fire(result, dev);
      _interval_ms =
          std::max(_tuning.rotate_repeat_min_ms, _interval_ms * _tuning.rotate_repeat_accel);
      // Timed from this frame and not from the due time, so late frames cause no burst. With
      // initial 500, factor 0.8 and a low enough minimum, firing at 0 is followed by 500, 900 and
      // 1220.
      _next_fire_ms = static_cast<double>(timestamp_ms) + std::trunc(_interval_ms);
    }
  }
  _tel.engaged = _engaged;
  _tel.fired = result.recognized;
  return result;
}

}  // namespace edge
