/*
 * Turns the hand landmarks of successive frames into clicks with a state machine timed by the
 * frame stamps: disabled until a rest baseline is captured, then ready, triggered, cooldown and
 * ready again. An update first smooths the pitch and refreshes the descent rate and cursor
 * history, then returns early if the cursor is not engaged, the baseline is still being gathered
 * or a gesture is active. The aim freeze is settled before the state machine, so a click that
 * fires can use an anchor latched on the same frame. Losing engagement discards the baseline and
 * the histories.
 */
#include "edge/engines/click_detector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/engines/rest_window.h"

namespace edge {

namespace {

constexpr const char* kSection = "click";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("edge.click_detector");
  return log;
}

}  // namespace

// `disabled` shares the final return, which also gives a text to a value outside the enum.
std::string_view to_text(ClickState state) {
  switch (state) {
    case ClickState::ready:
      return "ready";
    case ClickState::triggered:
      return "triggered";
    case ClickState::cooldown:
      return "cooldown";
    case ClickState::disabled:
      break;
  }
  return "disabled";
}

ClickTuning ClickTuning::from(const SettingsReader& cfg) {
  ClickTuning t;
  auto num = [&cfg](const char* key) { return cfg.number(key); };
  t.threshold_template_deg = num("threshold_template_deg");
  t.threshold_adjust_deg = num("threshold_adjust_deg");
  t.release_threshold_deg = num("release_threshold_deg");
  t.sustained_ms = num("sustained_ms");
  t.cooldown_ms = num("cooldown_ms");
  t.baseline_window_ms = num("baseline_window_ms");
  t.drift_threshold_deg = num("drift_threshold_deg");
  t.metric_filter_tau_ms = num("metric_filter_tau_ms");
  t.auto_release_ms = num("auto_release_ms");
  t.onset_angle_rate_deg_s = num("onset_angle_rate_deg_s");
  t.baseline_epsilon_deg = num("baseline_epsilon_deg");
  t.anchor_margin_ms = num("anchor_margin_ms");
  t.freeze_timeout_ms = num("freeze_timeout_ms");
  t.descent_suppress_pw_s = num("descent_suppress_pw_s");
  t.descent_window_ms = num("descent_window_ms");
  // The start-up line tells the thresholds as read; the checks come after it.
  logger()->info(
      "Click detector: threshold={:.1f}° (template {:.1f}° + adjust {:.1f}°), release={:.1f}°, "
      "sustained={}ms, onset_rate={:.1f}°/s, freeze_eps={:.1f}°",
      t.threshold_deg(), t.threshold_template_deg, t.threshold_adjust_deg, t.release_threshold_deg,
      static_cast<long long>(t.sustained_ms), t.onset_angle_rate_deg_s, t.baseline_epsilon_deg);
  t.position_buffer_ms = num("position_buffer_ms");
  // The pitch smoothing divides by its time constant; a release threshold above
  // the trigger threshold would end every click on the frame after it fires.
  cfg.positive("metric_filter_tau_ms");
  cfg.require_not_above("release_threshold_deg", "threshold_template_deg + threshold_adjust_deg",
                        t.threshold_deg());
  return t;
}

ClickDetector::ClickDetector(const ClickTuning& tuning)
    : _tuning(tuning), _threshold(tuning.threshold_deg()) {}

ClickDetector::ClickDetector(const ojson& cfg)
    : ClickDetector(ClickTuning::from(SettingsReader(cfg, kSection))) {}

// The two smoothed pitch fields keep their values, but `_first_sample` makes the next update
// overwrite both with the raw pitch. `_baseline_value` and the start stamps may stay stale,
// because the state machine writes each of them again before it relies on it.
void ClickDetector::_clear_keeping_smoothing() {
  _state = ClickState::disabled;
  _priming_count = 0;
  _baseline_ready = false;
  _baseline_samples.clear();
  _first_sample = true;
  _last_pitch_ts = 0;
  _freeze_latched = false;
  _freeze_anchor.reset();
  _position_buffer.clear();
  _wrist_buffer.clear();
  _descent_pw_s = 0.0;
  _descent_block_logged = false;
}

void ClickDetector::reset() {
  _clear_keeping_smoothing();
  _smoothed_pitch = 0.0;
  _prev_smoothed_pitch = 0.0;
}

// Positive when the tip's y is larger than the knuckle's. Taking |dx| treats a finger pointing
// left or right alike and keeps the angle within ±90°: dy = 0.1 with dx = 0.1 or -0.1 gives 45°.
double ClickDetector::_compute_pitch(LandmarkView landmarks) const {
  const Point3& knuckle = landmark(landmarks, INDEX_MCP);
  const Point3& tip = landmark(landmarks, INDEX_TIP);
  double dy = tip[1] - knuckle[1];
  double dx = tip[0] - knuckle[0];
  double horizontal = std::max(std::fabs(dx), 1e-06);
  return std::atan2(dy, horizontal) * (180.0 / std::numbers::pi);
}

double ClickDetector::_baseline_median() const {
  return rest_window::median({_baseline_samples.begin(), _baseline_samples.end()});
}

// Walks back from the newest entry to the latest one at or below baseline + epsilon, then to the
// newest entry at least `anchor_margin_ms` older than that. With a baseline of 10°, epsilon 2°, a
// margin of 50 ms and entries at 0, 40, 80 and 120 ms with pitches 10, 11, 12 and 20°, the resting
// entry is the one at 80, the target time is 30 and the position at 0 is returned.
std::optional<ScreenPoint> ClickDetector::_find_pretilt_anchor() const {
  if (_position_buffer.empty()) return std::nullopt;
  const double rest_limit = _baseline_value + _tuning.baseline_epsilon_deg;
  auto rest = std::find_if(_position_buffer.rbegin(), _position_buffer.rend(),
                           [rest_limit](const PositionEntry& e) { return e.pitch <= rest_limit; });
  if (rest == _position_buffer.rend()) {
    logger()->warn(
        "Aim-freeze walk-back: no at-baseline frame in {}ms buffer (base={:.1f}°, eps={:.1f}°); "
        "using oldest entry",
        static_cast<long long>(_tuning.position_buffer_ms), _baseline_value,
        _tuning.baseline_epsilon_deg);
    const PositionEntry& oldest = _position_buffer.front();
    return ScreenPoint{oldest.x, oldest.y};
  }
  const double target = static_cast<double>(rest->ts) - _tuning.anchor_margin_ms;
  for (auto it = _position_buffer.rbegin(); it != _position_buffer.rend(); ++it) {
    if (static_cast<double>(it->ts) <= target) return ScreenPoint{it->x, it->y};
  }
  // The buffer does not reach back as far as the margin, so the resting entry itself is the
  // anchor.
  return ScreenPoint{rest->x, rest->y};
}

ClickResult ClickDetector::update(LandmarkView landmarks, double cursor_x, double cursor_y,
                                  bool cursor_engaged, double /*cursor_velocity*/,
                                  std::optional<double> body_wrist_y_px, double palm_width_px,
                                  bool gesture_active, std::int64_t timestamp_ms) {
  ClickResult result;
  const std::int64_t t = timestamp_ms;
  const bool have_landmarks = !landmarks.empty();
  const double raw_pitch = have_landmarks ? _compute_pitch(landmarks) : 0.0;

  // Smoothing: an exponential moving average in stamp time.
  double dt = 0.0;
  if (_first_sample) {
    // Starting from the raw pitch avoids a climb from an old value, which would look like a fast
    // tilt.
    _smoothed_pitch = _prev_smoothed_pitch = raw_pitch;
    _first_sample = false;
    _last_pitch_ts = t;
  } else {
    _prev_smoothed_pitch = _smoothed_pitch;
    dt = static_cast<double>(t - _last_pitch_ts);
    _last_pitch_ts = t;
    // A stamp that does not advance gives alpha 0 and the sample has no effect. A step equal to
    // the time constant gives 1 - 1/e, so about 63% of the new pitch is taken; longer steps come
    // closer to the raw value.
    double alpha = dt > 0 ? 1.0 - std::exp(-dt / _tuning.metric_filter_tau_ms) : 0.0;
    _smoothed_pitch = alpha * raw_pitch + (1.0 - alpha) * _smoothed_pitch;
  }
  result.pitch_deg = raw_pitch;
  result.pitch_smoothed = _smoothed_pitch;

  // Descent rate of the body wrist, in palm widths per second.
  if (body_wrist_y_px && palm_width_px > 1e-06) {
    // Measuring height in palm widths lets one limit serve near and far hands. Without a wrist, a
    // palm width or a rate from the window, the previous rate stands, so a descent goes on
    // blocking clicks until a new rate arrives or the state is cleared.
    const double h = *body_wrist_y_px / palm_width_px;
    if (auto rate = rest_window::windowed_rate(_wrist_buffer, t, h, _tuning.descent_window_ms)) {
      _descent_pw_s = *rate;
    }
  }
  const bool descending = _descent_pw_s > _tuning.descent_suppress_pw_s;
  if (!descending) _descent_block_logged = false;
  result.descent_pw_s = _descent_pw_s;

  // Cursor and pitch history for the anchor search.
  _position_buffer.push_back({t, cursor_x, cursor_y, _smoothed_pitch});
  const double pos_cutoff = static_cast<double>(t) - _tuning.position_buffer_ms;
  while (!_position_buffer.empty() &&
         static_cast<double>(_position_buffer.front().ts) < pos_cutoff) {
    _position_buffer.pop_front();
  }

  // Taken from the smoothed pitch: a rise of 2° in 20 ms is 100°/s. The first sample has dt 0 and
  // therefore no rate.
  const double pitch_rate = dt > 0 ? (_smoothed_pitch - _prev_smoothed_pitch) / (dt / 1000.0) : 0.0;

  // Placed after the smoothing and history steps so that the result still carries pitch and
  // descent values. The clear also removes the entries just pushed, so the histories hold engaged
  // frames only.
  if (!cursor_engaged || !have_landmarks) {
    _clear_keeping_smoothing();
    result.state = ClickState::disabled;
    return result;
  }

  auto add_sample = [this](double v) {
    if (_baseline_samples.size() == kBaselineCapacity) _baseline_samples.pop_front();
    _baseline_samples.push_back(v);
  };

  if (!_baseline_ready) {
    if (_baseline_samples.empty()) _baseline_start_ms = t;
    add_sample(_smoothed_pitch);
    // Both conditions must hold. With a window of 300 ms and frames 100 ms apart, the window is
    // full at the fourth sample, but the capture waits for the fifth at 400 ms. At high frame
    // rates the median covers just the last `kBaselineCapacity` samples.
    if (static_cast<double>(t - _baseline_start_ms) >= _tuning.baseline_window_ms &&
        _baseline_samples.size() >= 5) {
      _baseline_value = _baseline_median();
      _baseline_ready = true;
      _state = ClickState::ready;
      logger()->debug("Click baseline captured: {:.1f}° ({} samples)", _baseline_value,
                      _baseline_samples.size());
    } else {
      result.state = ClickState::disabled;
      return result;
    }
  }

  result.baseline_value = _baseline_value;
  double delta = _smoothed_pitch - _baseline_value;
  result.delta_from_baseline = delta;
  add_sample(_smoothed_pitch);
  // Samples are gathered in every state from here on, but the baseline moves only in `ready`;
  // during a held click it would follow the tilt and shrink delta. The result keeps the values
  // from before the correction, while the decisions below use the new delta.
  if (_state == ClickState::ready) {
    const double m = _baseline_median();
    if (std::fabs(m - _baseline_value) > _tuning.drift_threshold_deg) {
      _baseline_value = m;
      logger()->debug("Baseline drift corrected: {:.1f}°", _baseline_value);
      delta = _smoothed_pitch - _baseline_value;
    }
  }

  // A gesture forces `ready` from any state, so it also ends a held click and cuts a cooldown
  // short.
  if (gesture_active) {
    _priming_count = 0;
    _state = ClickState::ready;
    if (_freeze_latched) {
      _freeze_latched = false;
      _freeze_anchor.reset();
    }
    result.state = ClickState::ready;
    return result;
  }

  // Aim freeze.
  if (!_freeze_latched) {
    // The onset is judged by the speed of the tilt and not by its angle, so the aim can be pinned
    // before delta reaches the trigger threshold.
    if (pitch_rate > _tuning.onset_angle_rate_deg_s && !descending) {
      _freeze_latched = true;
      _freeze_start_ms = t;
      _freeze_anchor = _find_pretilt_anchor();
    }
  } else if (delta < _tuning.release_threshold_deg || descending ||
             static_cast<double>(t - _freeze_start_ms) > _tuning.freeze_timeout_ms) {
    // With a release threshold of 5°, a freeze latched at a delta of 2° is dropped here if the
    // next frame is still under 5°; a later fast frame can latch again with a new anchor.
    _freeze_latched = false;
    _freeze_anchor.reset();
  }
  result.aim_frozen = _freeze_latched;
  if (_freeze_latched && _freeze_anchor) result.click_position = _freeze_anchor;

  if (_state == ClickState::ready) {
    // The hold is measured from the first frame over the threshold. With `sustained_ms` 100 and
    // such frames at 0, 40, 80 and 120 ms, the click fires at 120. One frame below the threshold
    // or in a descent sets the count to 0 and the hold starts over.
    if (delta >= _threshold && !descending) {
      if (_priming_count == 0) _priming_start_ms = t;
      ++_priming_count;
      if (static_cast<double>(t - _priming_start_ms) >= _tuning.sustained_ms) {
        _state = ClickState::triggered;
        _trigger_start_ms = t;
        // True on the firing frame only: the triggered branch reports false while the click is
        // held, so a caller must look at every result.
        result.click_active = true;
        // A tilt too slow to latch the freeze has no anchor, and the click lands on the live
        // cursor.
        result.click_position = _freeze_anchor ? *_freeze_anchor : ScreenPoint{cursor_x, cursor_y};
        logger()->info(
            "CLICK at ({:.3f}, {:.3f}) delta={:.1f}° pitch={:.1f}° base={:.1f}° "
            "descent={:.1f}pw/s",
            result.click_position->first, result.click_position->second, delta, _smoothed_pitch,
            _baseline_value, _descent_pw_s);
      }
    } else {
      if (delta >= _threshold && !_descent_block_logged) {
        logger()->info(
            "CLICK SUPPRESSED: hand descending {:.1f}pw/s (delta={:.1f}° above threshold)",
            _descent_pw_s, delta);
        _descent_block_logged = true;
      }
      _priming_count = 0;
    }
  } else if (_state == ClickState::triggered) {
    result.click_active = false;
    // The freeze can time out while the click is still held; from then on the result has no click
    // position.
    if (_freeze_anchor) result.click_position = _freeze_anchor;
    // The time limit ends a click whose finger never comes back.
    if (delta < _tuning.release_threshold_deg ||
        static_cast<double>(t - _trigger_start_ms) > _tuning.auto_release_ms) {
      _state = ClickState::cooldown;
      _cooldown_start_ms = t;
      _priming_count = 0;
    }
  } else if (_state == ClickState::cooldown) {
    if (static_cast<double>(t - _cooldown_start_ms) >= _tuning.cooldown_ms) {
      // The ready branch has already been passed over on this frame, so priming can start on the
      // next one at the earliest.
      _state = ClickState::ready;
      _priming_count = 0;
    }
  }

  result.state = _state;
  const double elapsed = _priming_count > 0 ? static_cast<double>(t - _priming_start_ms) : 0.0;
  // 60 ms of a 100 ms hold gives 0.6. The floor of 1 ms avoids a division by zero, and since the
  // count survives the trigger, a held click goes on reporting its progress until release.
  result.prime_progress = std::min(1.0, elapsed / std::max(1.0, _tuning.sustained_ms));
  return result;
}

}  // namespace edge
