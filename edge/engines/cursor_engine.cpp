/*
 * Works out the cursor's visibility, shape and position for each frame. An update settles the pose
 * grace, then the engagement, then the mode and last the position, because each step reads the
 * outcome of those before it. While engaged, the fingertip's offset from the anchor is scaled,
 * filtered and limited before it moves the kept cursor; the hidden and palm modes leave that
 * cursor untouched.
 */
#include "edge/engines/cursor_engine.h"

#include <algorithm>
#include <cmath>

#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"

namespace edge {

namespace {

constexpr const char* kSection = "cursor";

double clamp01(double v) { return std::max(0.0, std::min(1.0, v)); }

}  // namespace

std::string_view to_text(CursorShape shape) {
  return shape == CursorShape::square ? "square" : "circle";
}

CursorTuning CursorTuning::from(const SettingsReader& cfg) {
  CursorTuning t;
  t.workspace_gain_x = cfg.number("workspace_gain_x");
  t.workspace_gain_y = cfg.number("workspace_gain_y");
  t.max_step_per_s = cfg.number("max_step_per_s");
  t.deadzone_norm = cfg.number("deadzone_norm");
  t.pose_grace_ms = cfg.number("pose_grace_ms");
  t.engage_min_ms = cfg.number("engage_min_ms");
  t.dt_gap_ms = cfg.number("dt_gap_ms");
  t.filter_min_cutoff = cfg.number("filter_min_cutoff");
  t.filter_beta = cfg.number("filter_beta");
  // The filter divides by its cutoff, which is min_cutoff + beta * |speed|.
  cfg.positive("filter_min_cutoff");
  cfg.not_negative("filter_beta");
  return t;
}

// Members are initialised in declaration order, so `_filter_x` must stay declared before
// `_filter_y`, which is built from it.
CursorEngine::CursorEngine(const CursorTuning& tuning)
    : _tuning(tuning),
      _filter_x(tuning.filter_min_cutoff, tuning.filter_beta, 1.0),
      _filter_y(_filter_x) {}

CursorEngine::CursorEngine(const ojson& cfg)
    : CursorEngine(CursorTuning::from(SettingsReader(cfg, kSection))) {}

void CursorEngine::reset() {
  _cursor = {0.5, 0.5};
  _engaged = false;
  _anchor.reset();
  _engage_start_ms.reset();
  _grace_start_ms.reset();
  _last_pose_active = false;
  _last_ts.reset();
  _filter_x.reset();
  _filter_y.reset();
}

ScreenPoint CursorEngine::_get_finger(LandmarkView landmarks) const {
  const Point3& tip = landmark(landmarks, INDEX_TIP);
  return {tip[0], tip[1]};
}

ScreenPoint CursorEngine::_palm_center(LandmarkView landmarks) const {
  return palm_center(landmarks);
}

void CursorEngine::_engage(LandmarkView landmarks, std::int64_t timestamp_ms) {
  // Without landmarks the start stamp in `update` survives, so engagement follows on the next
  // pointing frame that has them.
  if (landmarks.empty()) return;
  _anchor = _get_finger(landmarks);
  _cursor = {0.5, 0.5};
  _filter_x.reset();
  _filter_y.reset();
  _last_ts = timestamp_ms;
  _engaged = true;
  get_logger("edge.cursor_engine")
      ->info("Cursor engaged — anchor at ({:.3f}, {:.3f})", _anchor->first, _anchor->second);
}

void CursorEngine::_disengage(std::int64_t) {
  _engaged = false;
  _anchor.reset();
  _engage_start_ms.reset();
}

CursorResult CursorEngine::update(LandmarkView landmarks, bool hand_present, const PoseResult& pose,
                                  bool click_frozen, std::int64_t timestamp_ms,
                                  std::optional<ScreenPoint> click_position) {
  CursorResult result;
  const bool pointing = pose.hand_state == HandState::pointing;
  result.hand_state = pose.hand_state;

  // Pose grace.
  if (pointing) {
    _grace_start_ms.reset();
  } else if (_last_pose_active) {
    // Stamped only on the first frame after the pose is lost, so the grace runs out: lost at 1000
    // with a grace of 200 ms, it covers stamps up to 1199.
    _grace_start_ms = timestamp_ms;
  }
  _last_pose_active = pointing;
  const bool in_grace = _grace_start_ms && static_cast<double>(timestamp_ms - *_grace_start_ms) <
                                               _tuning.pose_grace_ms;
  result.in_grace = in_grace;

  // Engagement.
  if (pointing) {
    if (!_engaged) {
      // The stamp outlives a short loss covered by the grace. With `engage_min_ms` 100, pointing
      // from 0, lost at 60 and back at 100 engages at 100.
      if (!_engage_start_ms) _engage_start_ms = timestamp_ms;
      if (static_cast<double>(timestamp_ms - *_engage_start_ms) >= _tuning.engage_min_ms) {
        _engage(landmarks, timestamp_ms);
      }
    }
    if (_engaged) _engage_start_ms.reset();
  } else if (!in_grace && !click_frozen) {
    // A click freeze alone keeps the cursor engaged after the grace has run out.
    _engage_start_ms.reset();
    if (_engaged) _disengage(timestamp_ms);
  }
  result.engaged = _engaged;

  // Mode.
  if (_engaged && (pointing || in_grace || click_frozen)) {
    result.visible = true;
    result.cursor_shape = CursorShape::circle;
  } else if (hand_present && pose.hand_state == HandState::open_palm) {
    result.visible = true;
    result.cursor_shape = CursorShape::square;
  } else {
    result.visible = false;
    result.x = 0.5;
    result.y = 0.5;
    return result;
  }

  if (result.cursor_shape == CursorShape::square && !landmarks.empty()) {
    ScreenPoint palm = _palm_center(landmarks);
    result.x = clamp01(palm.first);
    result.y = clamp01(palm.second);
    return result;
  }

  if (!landmarks.empty() && hand_present && _anchor) {
    ScreenPoint finger = _get_finger(landmarks);
    // The anchor maps to the screen centre: with a gain of 2, a finger 0.1 to the right of it
    // gives 0.7. The reported target is not clamped and may lie off screen.
    double target_x = 0.5 + (finger.first - _anchor->first) * _tuning.workspace_gain_x;
    double target_y = 0.5 + (finger.second - _anchor->second) * _tuning.workspace_gain_y;
    result.target_x = target_x;
    result.target_y = target_y;

    double dt_ms = 0.0;
    if (_last_ts) dt_ms = static_cast<double>(timestamp_ms - *_last_ts);

    // `_last_ts` advances only on frames with a usable finger, so a run without landmarks counts
    // as a gap too. The cursor then jumps to its goal, since the step cap would make it crawl
    // there from an outdated place.
    if (dt_ms > _tuning.dt_gap_ms) {
      _filter_x.reset();
      _filter_y.reset();
      _cursor =
          (click_frozen && click_position) ? *click_position : ScreenPoint{target_x, target_y};
      _last_ts = timestamp_ms;
      result.x = clamp01(_cursor.first);
      result.y = clamp01(_cursor.second);
      result.aim_frozen = click_frozen;
      return result;
    }

    _last_ts = timestamp_ms;
    double dt_s = std::min(dt_ms, _tuning.dt_gap_ms) / 1000.0;
    // The engaging frame comes here with dt 0, as `_engage` has just set `_last_ts`; a positive
    // step is needed for the division below.
    if (dt_s <= 0) dt_s = 0.033;

    const double t_s = static_cast<double>(timestamp_ms) / 1000.0;
    double filtered_x = _filter_x.filter(target_x, t_s);
    double filtered_y = _filter_y.filter(target_y, t_s);
    double step_x = filtered_x - _cursor.first;
    double step_y = filtered_y - _cursor.second;
    const double step_norm = std::hypot(step_x, step_y);
    // Speed of the wanted step, before the cap and deadzone, and updated during a freeze as well.
    _velocity = step_norm / dt_s;

    // At 3 per second and 0.02 s the cap is 0.06, so a step of 0.12 is halved on both axes and
    // keeps its direction.
    const double max_step = _tuning.max_step_per_s * dt_s;
    if (step_norm > max_step) {
      double k = max_step / step_norm;
      step_x *= k;
      step_y *= k;
    }
    if (_tuning.deadzone_norm > 0 && step_norm > 0) {
      // Uses the length from before the cap. With a deadzone of 0.01, a step of 0.002 is scaled by
      // 0.2 to 0.0004, while one of 0.01 or more is not reduced.
      double k = std::min(1.0, step_norm / _tuning.deadzone_norm);
      step_x *= k;
      step_y *= k;
    }

    // A freeze without a position holds the cursor where it is. The filters have kept running, so
    // after the freeze the cursor heads for the current finger target.
    if (click_frozen && click_position) {
      _cursor = *click_position;
    } else if (!click_frozen) {
      _cursor = {_cursor.first + step_x, _cursor.second + step_y};
    }
    _cursor = {clamp01(_cursor.first), clamp01(_cursor.second)};
  }

  // Frames without a usable finger skip the block above and repeat the last cursor and velocity.
  result.x = clamp01(_cursor.first);
  result.y = clamp01(_cursor.second);
  result.velocity = _velocity;
  result.stable = _velocity < 0.5;
  result.aim_frozen = click_frozen;
  return result;
}

}  // namespace edge
