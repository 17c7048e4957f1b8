/*
 * Detects a palm press as a shortening of the wrist-to-knuckle distance against a learned rest
 * length, and uses the sideways lean at that moment to choose the forward or back action. update()
 * reduces the landmarks to a distance and an x position, and _step() feeds them to the hand's
 * PalmBaseline, tracks the body wrist's speed and decides. Baselines are kept per hand, but the
 * armed flag, the cooldown and the wrist speed are shared. Baselines outlast a lost hand and
 * idle(); only reset() discards them.
 */
#include "edge/engines/wave_palm_detector.h"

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
ojson opt(const std::optional<bool>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(const std::optional<HandSide>& v) {
  return v ? ojson(std::string(lower_text(*v))) : ojson(nullptr);
}

}  // namespace

std::string_view to_text(PalmStage stage) {
  switch (stage) {
    case PalmStage::reset:
      return "reset";
    case PalmStage::idled:
      return "idled";
    case PalmStage::no_hand:
      return "no_hand";
    case PalmStage::baseline_pending:
      return "baseline_pending";
    case PalmStage::live:
      return "live";
  }
  return "reset";
}

PalmBaseline::PalmBaseline(double window_ms, double drift_frac, double release_frac)
    : _window_ms(window_ms), _drift_frac(drift_frac), _release_frac(release_frac) {}

// The first baseline needs a covered window; after that the stored values change only when the
// rest length drifts far enough.
void PalmBaseline::observe(std::int64_t ts, double wm_dist, double wm_x) {
  _samples.push_back({ts, wm_dist, wm_x});
  const double cutoff = static_cast<double>(ts) - _window_ms;
  while (_samples.size() > 1 && static_cast<double>(_samples.front().ts) < cutoff) {
    _samples.pop_front();
  }
  const std::size_t n = _samples.size();
  if (n < 5) return;
  std::vector<double> lengths;
  lengths.reserve(n);
  for (const Sample& s : _samples) lengths.push_back(s.dist);
  std::sort(lengths.begin(), lengths.end());
  // The 75th percentile reads the rest length even while the user presses.
  const double rest = lengths[static_cast<std::size_t>(static_cast<double>(n - 1) * 0.75)];
  // Keeps an adopted dist above zero, which the drift, shrink and lean divisions rely on.
  if (rest <= 1e-06) return;

  std::vector<double> resting, all;
  for (const Sample& s : _samples) {
    all.push_back(s.wx);
    // A press also shifts the x position, so the lean origin comes from samples near the rest
    // length: with rest 0.20 and a release fraction of 0.1, those from 0.18 up.
    if (s.dist >= rest * (1.0 - _release_frac)) resting.push_back(s.wx);
  }
  // median() must not get an empty list, hence the fallback to all samples.
  const double rest_wx = rest_window::median(resting.empty() ? all : resting);

  if (!ready) {
    if (rest_window::covers(_samples.front().ts, _samples.back().ts, n, _window_ms)) {
      dist = rest;
      wx = rest_wx;
      ready = true;
    }
    return;
  }
  // Both values are replaced together so the lean origin matches the length. With dist 0.20 and a
  // drift limit of 0.15, a rest of 0.21 (0.05) is ignored and 0.24 (0.2) is adopted.
  if (std::fabs(rest - dist) / dist > _drift_frac) {
    dist = rest;
    wx = rest_wx;
  }
}

PalmPressTuning PalmPressTuning::from(const SettingsReader& cfg) {
  PalmPressTuning t;
  t.press_enter_frac = cfg.number("press_enter_frac");
  t.press_release_frac = cfg.number("press_release_frac");
  t.lean_deadband_frac = cfg.number("lean_deadband_frac");
  // telemetry() echoes these settings values as written and looks them up by these same three
  // keys.
  t.thresholds_as_written["press_enter"] = cfg.at("press_enter_frac");
  t.thresholds_as_written["press_release"] = cfg.at("press_release_frac");
  t.thresholds_as_written["lean_deadband"] = cfg.at("lean_deadband_frac");
  t.baseline_window_ms = cfg.number("baseline_window_ms");
  t.baseline_drift_frac = cfg.number("baseline_drift_frac");
  t.wrist_descent_px_s = cfg.number("wrist_descent_px_s");
  t.descent_window_ms = cfg.number("descent_window_ms");
  t.press_cooldown_ms = cfg.number("press_cooldown_ms");
  t.forward_label = cfg.text("forward_label");
  t.back_label = cfg.text("back_label");
  t.forward_action = cfg.text("forward_action");
  t.back_action = cfg.text("back_action");
  // A release above the enter depth would re-arm a held press on every frame.
  cfg.require_not_above("press_release_frac", "press_enter_frac");
  return t;
}

WavePalmDetector::WavePalmDetector(const PalmPressTuning& tuning) : _tuning(tuning) { reset(); }

WavePalmDetector::WavePalmDetector(const ojson& cfg, const std::string&, bool)
    : WavePalmDetector(PalmPressTuning::from(SettingsReader(cfg, kSection))) {}

WavePalmDetector::Telemetry WavePalmDetector::_blank_tel(PalmStage stage) {
  Telemetry t;
  t.stage = stage;
  return t;
}

WavePalmDetector::Telemetry WavePalmDetector::_tel_row(PalmStage stage) const {
  Telemetry t = _blank_tel(stage);
  t.thresholds = true;
  return t;
}

ojson WavePalmDetector::telemetry() const {
  const ojson null(nullptr);
  ojson row = ojson::object();
  row["stage"] = to_text(_tel.stage);
  row["hand"] = opt(_tel.hand);
  row["shrink_frac"] = opt(_tel.shrink_frac);
  row["press_enter"] = _tel.thresholds ? _tuning.thresholds_as_written.at("press_enter") : null;
  row["press_release"] = _tel.thresholds ? _tuning.thresholds_as_written.at("press_release") : null;
  row["lean_frac"] = opt(_tel.lean_frac);
  row["toward_thumb"] = opt(_tel.toward_thumb);
  row["lean_deadband"] = _tel.thresholds ? _tuning.thresholds_as_written.at("lean_deadband") : null;
  row["baseline_ready"] = _tel.baseline_ready;
  row["baseline_dist"] = opt(_tel.baseline_dist);
  row["descent_px_s"] = opt(_tel.descent_px_s);
  row["descent_limit"] =
      _tel.thresholds ? ojson(round_half_even(_tuning.wrist_descent_px_s, 1)) : null;
  row["armed"] = opt(_tel.armed);
  row["cooled"] = opt(_tel.cooled);
  row["fired"] = _tel.fired;
  return row;
}

// The cooldown and wrist history stay, so a press right after idling still waits out the last one.
void WavePalmDetector::idle() {
  _armed = true;
  _last_hand.reset();
  _tel = _tel_row(PalmStage::idled);
}

void WavePalmDetector::reset() {
  _baselines.clear();
  _armed = true;
  _last_hand.reset();
  _wrist_buf.clear();
  _descent_cur = 0.0;
  _last_fire_ms.reset();
  _tel = _tel_row(PalmStage::reset);
}

GestureResult WavePalmDetector::update(LandmarkView landmarks, bool hand_present,
                                       std::optional<HandSide> active_hand,
                                       std::optional<double> body_wrist_y_px,
                                       std::int64_t timestamp_ms) {
  if (!hand_present || landmarks.size() < 10) {
    _armed = true;
    _last_hand.reset();
    _tel = _tel_row(PalmStage::no_hand);
    return {};
  }
  const double wm_dist = hand_angles::wrist_mcp_dist(landmarks);
  const double wm_x = hand_angles::wrist_mcp_x(landmarks);
  return _step(wm_dist, wm_x, active_hand, hand_present, body_wrist_y_px, timestamp_ms);
}

GestureResult WavePalmDetector::_step(double wm_dist, double wm_x,
                                      std::optional<HandSide> active_hand, bool hand_present,
                                      std::optional<double> body_wrist_y_px, std::int64_t ts) {
  GestureResult result;
  // update() does not test active_hand, so a hand of unknown side ends here.
  if (!hand_present || !active_hand) {
    _armed = true;
    _last_hand.reset();
    _tel = _tel_row(PalmStage::no_hand);
    return result;
  }

  if (body_wrist_y_px) {
    if (auto rate = rest_window::windowed_rate(_wrist_buf, ts, *body_wrist_y_px,
                                               _tuning.descent_window_ms)) {
      // Positive means y is growing: from 300 to 330 px in 200 ms is 150 px/s. When no rate is
      // available, the last one stays in force, so a missed reading does not lift the descent
      // block.
      _descent_cur = *rate;
    }
  }
  const bool descending = _descent_cur > _tuning.wrist_descent_px_s;

  auto it = _baselines.find(*active_hand);
  if (it == _baselines.end()) {
    it = _baselines
             .emplace(*active_hand,
                      PalmBaseline(_tuning.baseline_window_ms, _tuning.baseline_drift_frac,
                                   _tuning.press_release_frac))
             .first;
  }
  PalmBaseline& bl = it->second;
  bl.observe(ts, wm_dist, wm_x);

  _tel = _tel_row(PalmStage::baseline_pending);
  _tel.hand = active_hand;
  _tel.descent_px_s = round_half_even(_descent_cur, 1);
  if (!bl.ready) return result;

  // A change of hand re-arms at once, but the shared cooldown still applies.
  if (_last_hand != active_hand) {
    _armed = true;
    _last_hand = active_hand;
  }
  // Dividing by the rest length makes both fractions independent of the hand's size in the image.
  // With rest 0.20, a distance of 0.15 is a shrink of 0.25, and an x shift of 0.02 is a lean of
  // 0.1.
  const double shrink_frac = (bl.dist - wm_dist) / bl.dist;
  const double lean_frac = (wm_x - bl.wx) / bl.dist;
  // Strictly below, so even with equal release and enter fractions one frame cannot both re-arm
  // and fire, and a held press fires once.
  if (shrink_frac < _tuning.press_release_frac) _armed = true;
  // Mirrors the lean so that one sign means the same side for both hands: a lean of -0.1 counts as
  // +0.1 for the right hand, towards forward, and as -0.1 for the left, towards back.
  const double fwd_sign = active_hand == HandSide::Right ? -1.0 : 1.0;
  const double toward_thumb = lean_frac * fwd_sign;
  const bool cooled =
      !_last_fire_ms || static_cast<double>(ts - *_last_fire_ms) >= _tuning.press_cooldown_ms;

  _tel.stage = PalmStage::live;
  _tel.baseline_ready = true;
  _tel.baseline_dist = round_half_even(bl.dist, 4);
  _tel.shrink_frac = round_half_even(shrink_frac, 4);
  _tel.lean_frac = round_half_even(lean_frac, 4);
  _tel.toward_thumb = round_half_even(toward_thumb, 4);
  // Recorded before the decision, so the row of a firing frame shows armed as true.
  _tel.armed = _armed;
  _tel.cooled = cooled;

  if (_armed && cooled && shrink_frac >= _tuning.press_enter_frac && !descending) {
    const std::string* label = nullptr;
    const std::string* action = nullptr;
    // A press inside the deadband picks no direction and stays armed, so it can still fire on a
    // later frame once the hand leans.
    if (toward_thumb >= _tuning.lean_deadband_frac) {
      label = &_tuning.forward_label;
      action = &_tuning.forward_action;
    } else if (toward_thumb <= -_tuning.lean_deadband_frac) {
      label = &_tuning.back_label;
      action = &_tuning.back_action;
    }
    // An empty label switches its direction off without using up the arming or starting the
    // cooldown.
    if (label && !label->empty()) {
      result.recognized = true;
      result.label = *label;
      result.action = *action;
      result.confidence =
          std::min(1.0, std::fabs(lean_frac) / std::max(_tuning.lean_deadband_frac, 1e-06));
      _armed = false;
      _last_fire_ms = ts;
      get_logger("edge.wave_palm_detector")
          ->info("WAVE PALM: {} (action={}, shrink={:.2f}, lean={:.2f}, hand={})", *label, *action,
                 shrink_frac, lean_frac, lower_text(*active_hand));
    }
  }
  _tel.fired = result.recognized;
  return result;
}

}  // namespace edge
