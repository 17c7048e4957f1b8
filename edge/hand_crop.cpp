/*
 * Computes crop windows in raw pixels, either in one go from a wrist and the shoulder width or
 * frame by frame through CropFollower. In the follower, feed stores the latest usable palm; crop
 * turns it, or the bare wrist when there is none, into a target, smooths centre and size over time
 * and passes them to _box_around. Both work on the same state under _lock, and a frame without a
 * visible wrist clears that state.
 */
#include "edge/hand_crop.h"

#include <algorithm>
#include <cmath>

#include "edge/body_detector.h"
#include "edge/coords.h"
#include "edge/errors.h"
#include "edge/hand_tracker.h"
#include "edge/text.h"

namespace edge {

namespace {

double required_number(const ojson& cfg, const char* key) {
  if (!cfg.contains(key)) throw KeyError(key);
  return cfg.at(key).get<double>();
}

// The corner of one axis: centred, then shifted inside a long enough frame.
int box_corner(double centre, int size, int frame_len) {
  // In a frame 640 long with size 160, centre 100 gives corner 20, while centre 600 gives 520,
  // which is pulled back to 640 - 160 = 480.
  auto corner = static_cast<int>(round_half_even_int(centre - size / 2.0));
  if (frame_len < size) return 0;
  return std::max(0, std::min(corner, frame_len - size));
}

}  // namespace

// Each axis is cut on its own, so the box need not stay square: size 800 in a 1280 x 720 frame
// gives 800 x 720.
Box _box_around(double wx, double wy, int size, int frame_w, int frame_h) {
  return {box_corner(wx, size, frame_w), box_corner(wy, size, frame_h), std::min(size, frame_w),
          std::min(size, frame_h)};
}

std::optional<Box> wrist_crop(const BodyResult& body, const std::string& side, int frame_w,
                              int frame_h) {
  const auto& raw = body.keypoints_raw_px;
  if (raw.empty()) return std::nullopt;
  const auto& wrist = raw.at(side == "Left" ? LEFT_WRIST : RIGHT_WRIST);
  if (wrist.at(2) < MIN_VISIBILITY) return std::nullopt;
  const double shoulder_px = shoulder_width(raw.at(LEFT_SHOULDER), raw.at(RIGHT_SHOULDER));
  if (shoulder_px <= 1.0) return std::nullopt;
  // Shoulders 200 px apart give 200 * 1.25 = 250; 100 px gives 125, raised to 160; 700 px gives
  // 875, lowered to 800.
  const double side_px = std::max<double>(
      MIN_CROP_PX, std::min<double>(MAX_CROP_PX, shoulder_px * CROP_SHOULDER_FRACTION));
  return _box_around(wrist.at(0), wrist.at(1), static_cast<int>(side_px), frame_w, frame_h);
}

// The acquiring size has two uses in crop: the window's side while no palm is known, and the
// distance beyond which the window jumps.
CropFollower::CropFollower(const ojson& roi_cfg)
    : _acquiring(required_number(roi_cfg, "acquiring_size_px")),
      _scale(required_number(roi_cfg, "tracking_scale_pw")),
      _min(required_number(roi_cfg, "min_size_px")),
      _max(required_number(roi_cfg, "max_size_px")),
      _tau_ms(required_number(roi_cfg, "smoothing_tau_ms")),
      _ttl_ms(required_number(roi_cfg, "hand_result_cache_ms")) {}

void CropFollower::reset() {
  std::lock_guard<std::mutex> hold(_lock);
  _reset();
}

// Needs _lock to be held already. crop calls it under the lock, and since std::mutex is not
// recursive, calling reset there instead would deadlock.
void CropFollower::_reset() {
  _smooth_cx.reset();
  _smooth_cy.reset();
  _smooth_size.reset();
  _last_smooth_ts = 0;
  _palm_center_norm.reset();
  _palm_width_px = 0.0;
  _last_detection_ts = 0;
}

std::optional<Box> CropFollower::crop(const BodyResult& body, const std::string& side, int frame_w,
                                      int frame_h, std::int64_t frame_ts_ms) {
  std::lock_guard<std::mutex> hold(_lock);
  const auto& raw = body.keypoints_raw_px;
  if (raw.empty()) {
    _reset();
    return std::nullopt;
  }
  const auto& wrist = raw.at(side == "Left" ? LEFT_WRIST : RIGHT_WRIST);
  if (wrist.at(2) < MIN_VISIBILITY) {
    _reset();
    return std::nullopt;
  }
  const double wrist_cx = wrist.at(0);
  const double wrist_cy = wrist.at(1);

  // A stored palm counts until it is more than _ttl_ms older than this frame, so the stamps given
  // to feed and crop must come from the same clock.
  const bool have_palm = _palm_center_norm && _palm_width_px > 0.0 &&
                         static_cast<double>(frame_ts_ms - _last_detection_ts) <= _ttl_ms;
  CropTarget target{wrist_cx, wrist_cy, _acquiring};
  if (have_palm) {
    target = _palm_target(*_palm_center_norm, _palm_width_px, _scale, _min, _max, wrist_cx,
                          wrist_cy, frame_w, frame_h);
  }
  const auto [cx, cy, size] = target;

  // A target a whole net away is another hand: jump instead of sliding.
  if (_smooth_cx && std::hypot(cx - *_smooth_cx, cy - *_smooth_cy) > _acquiring) {
    // Clearing x alone is enough: the branch below tests only _smooth_cx and then sets all three
    // values.
    _smooth_cx.reset();
  }
  if (!_smooth_cx) {
    _smooth_cx = cx;
    _smooth_cy = cy;
    _smooth_size = size;
    _last_smooth_ts = frame_ts_ms;
  } else {
    // Taken once for all three values, because _alpha moves the stamp and a second call for the
    // same frame would return 0.0.
    const double a = _alpha(frame_ts_ms);
    *_smooth_cx += a * (cx - *_smooth_cx);
    *_smooth_cy += a * (cy - *_smooth_cy);
    *_smooth_size += a * (size - *_smooth_size);
  }
  return _box_around(*_smooth_cx, *_smooth_cy, static_cast<int>(round_half_even_int(*_smooth_size)),
                     frame_w, frame_h);
}

void CropFollower::feed(const HandResult& hand, std::int64_t timestamp_ms) {
  std::lock_guard<std::mutex> hold(_lock);
  // An unusable result leaves the last palm in place, and crop goes on using it until it expires.
  // The negated comparison also turns away a NaN width.
  if (!hand.hand_present || !(hand.palm_width_px > 0.0) || !hand.palm_center_norm) return;
  _palm_center_norm = *hand.palm_center_norm;
  _palm_width_px = hand.palm_width_px;
  _last_detection_ts = timestamp_ms;
}

CropTarget _palm_target(const std::array<double, 2>& palm_center_norm, double palm_width_px,
                        double scale, double min_size, double max_size, double wrist_cx,
                        double wrist_cy, int frame_w, int frame_h) {
  const double size = std::max(min_size, std::min(max_size, palm_width_px * scale));
  // Screen x runs opposite to raw x: fraction 0.25 of a 640 wide frame becomes 640 - 160 = 480.
  const double palm_cx = frame_w - palm_center_norm[0] * frame_w;
  const double palm_cy = palm_center_norm[1] * frame_h;
  const double half = size / 2.0;
  // With size 200 and the wrist at 300, a palm at 450 is held to 400, which keeps the wrist on the
  // window's edge.
  return {std::min(std::max(palm_cx, wrist_cx - half), wrist_cx + half),
          std::min(std::max(palm_cy, wrist_cy - half), wrist_cy + half), size};
}

double _time_step_alpha(std::int64_t& last_ts, std::int64_t timestamp_ms, double tau_ms) {
  // Zero stands for "no stamp yet", so real stamps must be positive or every step would count as
  // the first.
  if (last_ts <= 0) {
    last_ts = timestamp_ms;
    return 1.0;
  }
  const std::int64_t dt = timestamp_ms - last_ts;
  // The stamp moves even when time runs backwards, so the next step is measured from the earlier
  // time instead of stalling until the old stamp is passed.
  last_ts = timestamp_ms;
  if (dt <= 0) return 0.0;
  // A time constant of zero or below means no smoothing: follow the target.
  if (tau_ms <= 0.0) return 1.0;
  // With tau_ms 100 and 33 ms between frames the factor is about 0.28, so a target 100 px away
  // moves the window 28 px.
  return 1.0 - std::exp(-static_cast<double>(dt) / tau_ms);
}

double CropFollower::_alpha(std::int64_t timestamp_ms) {
  return _time_step_alpha(_last_smooth_ts, timestamp_ms, _tau_ms);
}

}  // namespace edge
