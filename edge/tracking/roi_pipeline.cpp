/*
 * Turns body keypoints into a square crop around the raised wrist, in three stages: score the
 * wrist heights, pick a hand with a margin and a dwell time, then smooth and clamp the window.
 * Palm detections arrive separately and are held for later frames; while one is fresh it steers
 * the crop, otherwise the wrist does. Selection, window and held palm are shared between callers,
 * so the entry points that touch them take one mutex and the private helpers run with it already
 * held. Losing the wrist clears all three together.
 */
#include "edge/tracking/roi_pipeline.h"

#include <algorithm>
#include <cmath>

#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/tracking/body_result.h"
#include "edge/tracking/hand_result.h"

namespace edge {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("edge.roi_pipeline");
  return log;
}

}  // namespace

std::string_view to_text(RoiMode mode) {
  switch (mode) {
    case RoiMode::acquiring:
      return "acquiring";
    case RoiMode::tracking:
      return "tracking";
    case RoiMode::none:
      // Values outside the enumerators also leave the switch and read as "none".
      break;
  }
  return "none";
}

std::string_view to_text(RoiState state) {
  switch (state) {
    case RoiState::acquiring:
      return "acquiring";
    case RoiState::tracking:
      return "tracking";
    case RoiState::no_hand:
      break;
  }
  return "no_hand";
}

RoiTuning RoiTuning::from(const SettingsReader& cfg) {
  RoiTuning t;
  t.crop = CropFollowTuning::from(cfg);
  t.present_sweet_below_sw = cfg.number("present_sweet_below_sw");
  t.present_waist_below_sw = cfg.number("present_waist_below_sw");
  t.present_enter = cfg.number("present_enter");
  t.present_exit = cfg.number("present_exit");
  t.hand_switch_margin = cfg.number("hand_switch_margin");
  t.hand_switch_duration_ms = cfg.number("hand_switch_duration_ms");
  return t;
}

RoiPipeline::RoiPipeline(const RoiTuning& tuning) : _tuning(tuning) {}

RoiPipeline::RoiPipeline(const ojson& cfg)
    : RoiPipeline(RoiTuning::from(SettingsReader(cfg, "roi"))) {}

bool RoiPipeline::hand_presented() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _state != RoiState::no_hand;
}

RoiState RoiPipeline::state() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _state;
}

// The mutex is not recursive, so code already holding it must call _enter_no_hand directly, as
// update does.
void RoiPipeline::reset() {
  std::lock_guard<std::mutex> hold(_lock);
  _enter_no_hand();
}

double RoiPipeline::_shoulder_width_raw(const std::optional<Point>& ls,
                                        const std::optional<Point>& rs) {
  if (!ls || !rs) return 0.0;
  return std::hypot((*rs)[0] - (*ls)[0], (*rs)[1] - (*ls)[1]);
}

// Height is measured in shoulder widths, which makes the score independent of distance from the
// camera. Since y grows downward, a wrist above its shoulder gives a negative d and scores 1.0.
// With a sweet limit of 0.5 and a waist limit of 1.5, d = 1.0 scores 0.5. A missing point or zero
// shoulder width scores 0.0 and avoids the division.
double RoiPipeline::_height_score(const std::optional<Point>& wrist_px,
                                  const std::optional<Point>& shoulder_px,
                                  double shoulder_width) const {
  if (!wrist_px || !shoulder_px || shoulder_width <= 0.0) return 0.0;
  const double d = ((*wrist_px)[1] - (*shoulder_px)[1]) / shoulder_width;
  if (d <= _tuning.present_sweet_below_sw) return 1.0;
  if (d >= _tuning.present_waist_below_sw) return 0.0;
  return (_tuning.present_waist_below_sw - d) /
         (_tuning.present_waist_below_sw - _tuning.present_sweet_below_sw);
}

std::optional<RoiResult> RoiPipeline::update(const BodyResult& body, std::int64_t timestamp_ms,
                                             int frame_w, int frame_h) {
  std::lock_guard<std::mutex> hold(_lock);

  // A body that does not control the cursor yields no points at all, so the wrist lookup below
  // fails and the hand is dropped.
  const auto* landmarks = body.controls_cursor ? &body.keypoints_raw_px : nullptr;
  auto raw_pt = [landmarks](int index) -> std::optional<Point> {
    if (landmarks == nullptr || landmarks->empty()) return std::nullopt;
    const auto& p = landmarks->at(index);
    return Point{p.at(0), p.at(1)};
  };

  // The same body result can be passed for several frames; its scores are then reused, while hand
  // selection still runs so that the switch time keeps counting.
  if (body.capture_ts_ms != _last_scored_body_ts) {
    _last_scored_body_ts = body.capture_ts_ms;
    const auto ls = raw_pt(LEFT_SHOULDER);
    const auto rs = raw_pt(RIGHT_SHOULDER);
    const double sw = _shoulder_width_raw(ls, rs);
    _left_score = _height_score(raw_pt(LEFT_WRIST), ls, sw);
    _right_score = _height_score(raw_pt(RIGHT_WRIST), rs, sw);
  }

  _select_hand(timestamp_ms);

  std::optional<Point> wrist;
  double score = 0.0;
  if (_active_hand == HandSide::Left) {
    wrist = raw_pt(LEFT_WRIST);
    score = _left_score;
  } else if (_active_hand == HandSide::Right) {
    wrist = raw_pt(RIGHT_WRIST);
    score = _right_score;
  }
  // Two thresholds give hysteresis: with enter 0.6 and exit 0.4, a score of 0.5 keeps a presented
  // hand but does not start one.
  const double threshold =
      _state != RoiState::no_hand ? _tuning.present_exit : _tuning.present_enter;
  if (!wrist || score < threshold) {
    if (_state != RoiState::no_hand) _enter_no_hand();
    return std::nullopt;
  }
  // Must run before the state changes below, as this is the only sign that the hand has just
  // appeared.
  if (_state == RoiState::no_hand) {
    _reset_smoothing();
    logger()->info("ROI: NO_HAND -> presented (hand={} score={})", lower_text(_active_hand),
                   fixed(score, 2));
  }

  const double wrist_cx = (*wrist)[0];
  const double wrist_cy = (*wrist)[1];
  // The wrist-centred net is the fallback target; a fresh palm replaces it.
  CropTarget target{wrist_cx, wrist_cy, _tuning.crop.acquiring_size_px};
  if (_palm.fresh(timestamp_ms, _tuning.crop.follow.ttl_ms)) {
    _state = RoiState::tracking;
    target = _detection_target(*_palm.center_norm, _palm.size_px, _tuning.crop.follow.scale,
                               _tuning.crop.follow.min_size_px, _tuning.crop.follow.max_size_px,
                               wrist_cx, wrist_cy, frame_w, frame_h);
  } else {
    _state = RoiState::acquiring;
  }

  const RoiMode mode = _state == RoiState::tracking ? RoiMode::tracking : RoiMode::acquiring;
  RoiResult roi =
      _compute_roi(target.cx, target.cy, target.size, frame_w, frame_h, mode, timestamp_ms);
  roi.active_hand = _active_hand;
  roi.left_score = _left_score;
  roi.right_score = _right_score;
  return roi;
}

void RoiPipeline::feed_detection(const HandResult& hand, std::int64_t timestamp_ms) {
  std::lock_guard<std::mutex> hold(_lock);
  // A result without a hand leaves the held palm in place, so a brief miss does not drop tracking;
  // the palm ages out through ttl_ms.
  if (hand.hand_present) _palm.keep(hand.palm_center_norm, hand.palm_width_px, timestamp_ms);
}

void RoiPipeline::_select_hand(std::int64_t timestamp_ms) {
  const double left = _left_score;
  const double right = _right_score;
  // Starting from the active hand means scores within the margin favour no change. With margin 0.1
  // and left active at 0.50, right must exceed 0.60.
  std::optional<HandSide> preferred = _active_hand;
  if (left > right + _tuning.hand_switch_margin) {
    preferred = HandSide::Left;
  } else if (right > left + _tuning.hand_switch_margin) {
    preferred = HandSide::Right;
  }

  // The first pick needs neither margin nor dwell time; a tie goes to left, and two zero scores
  // pick nobody.
  if (!_active_hand) {
    if (left > 0.0 || right > 0.0) _active_hand = left >= right ? HandSide::Left : HandSide::Right;
    return;
  }

  if (preferred != _active_hand) {
    if (_switch_candidate != preferred) {
      _switch_candidate = preferred;
      // The dwell time starts when the challenger first leads.
      _switch_start_ms = timestamp_ms;
    } else if (static_cast<double>(timestamp_ms - _switch_start_ms) >=
               _tuning.hand_switch_duration_ms) {
      const std::optional<HandSide> old_hand = _active_hand;
      _active_hand = preferred;
      _switch_candidate.reset();
      // The window restarts at its next target instead of gliding over from the old hand.
      _reset_smoothing();
      logger()->info("ROI: hand switch {} -> {}  L={} R={}", lower_text(old_hand),
                     lower_text(_active_hand), fixed(left, 2), fixed(right, 2));
    }
  } else {
    // Losing the lead even once discards the challenger, so the dwell time must be uninterrupted.
    _switch_candidate.reset();
  }
}

// Logs before overwriting the state, since the message names the old one. Dropping the palm makes
// the next presented hand start from the wrist net.
void RoiPipeline::_enter_no_hand() {
  if (_state != RoiState::no_hand) logger()->info("ROI: {} -> NO_HAND", to_text(_state));
  _state = RoiState::no_hand;
  _active_hand.reset();
  _switch_candidate.reset();
  _palm.reset();
  _reset_smoothing();
}

RoiResult RoiPipeline::_compute_roi(double cx, double cy, double size, int frame_w, int frame_h,
                                    RoiMode mode, std::int64_t timestamp_ms) {
  // A target further away than the acquiring size is treated as a new position and snapped to,
  // since gliding there would leave the crop off the hand meanwhile. _smooth_cx stands for all
  // three values, which are set and cleared together.
  if (_smooth_cx) {
    const double jump = std::hypot(cx - *_smooth_cx, cy - *_smooth_cy);
    if (jump > _tuning.crop.acquiring_size_px) _reset_smoothing();
  }
  if (!_smooth_cx) {
    // A snap leaves the smoothing stamp alone, so the next step lands on its
    // target (factor 1.0) and smoothing proper resumes on the frame after.
    _smooth_cx = cx;
    _smooth_cy = cy;
    _smooth_size = size;
  } else {
    const double a = _time_alpha(timestamp_ms);
    *_smooth_cx += a * (cx - *_smooth_cx);
    *_smooth_cy += a * (cy - *_smooth_cy);
    *_smooth_size += a * (size - *_smooth_size);
  }
  return _make_roi(*_smooth_cx, *_smooth_cy, *_smooth_size, frame_w, frame_h, mode);
}

RoiResult RoiPipeline::_make_roi(double cx, double cy, double size, int frame_w, int frame_h,
                                 RoiMode mode) {
  const double half = size / 2.0;
  double x1 = cx - half, y1 = cy - half, x2 = cx + half, y2 = cy + half;
  // Shifting keeps the full size at an edge: in a 640 px wide frame, size 200 at cx 600 spans 500
  // to 700 and becomes 440 to 640.
  if (x2 > frame_w) {
    x1 -= x2 - frame_w;
    x2 = frame_w;
  }
  if (y2 > frame_h) {
    y1 -= y2 - frame_h;
    y2 = frame_h;
  }
  // Runs after the right and bottom shifts, which can push the near corner below zero when the
  // square exceeds the frame.
  if (x1 < 0.0) {
    x2 -= x1;
    x1 = 0.0;
  }
  if (y1 < 0.0) {
    y2 -= y1;
    y1 = 0.0;
  }
  const int ix1 = static_cast<int>(std::max(0.0, x1));
  const int iy1 = static_cast<int>(std::max(0.0, y1));
  // Cuts what shifting could not fit: size 800 in a 640 px wide frame ends as 0 to 640, so the
  // crop is no longer square. A zero frame size gives an empty crop.
  const int ix2 = static_cast<int>(std::min(static_cast<double>(frame_w), x2));
  const int iy2 = static_cast<int>(std::min(static_cast<double>(frame_h), y2));
  RoiResult roi;
  roi.crop_x1 = ix1;
  roi.crop_y1 = iy1;
  roi.crop_w = ix2 - ix1;
  roi.crop_h = iy2 - iy1;
  roi.mode = mode;
  return roi;
}

double RoiPipeline::_time_alpha(std::int64_t timestamp_ms) {
  return _time_step_alpha(_last_smooth_ts, timestamp_ms, _tuning.crop.follow.smoothing_tau_ms);
}

void RoiPipeline::_reset_smoothing() {
  _smooth_cx.reset();
  _smooth_cy.reset();
  _smooth_size.reset();
  _last_smooth_ts = 0;
}

}  // namespace edge
