/*
 * Computes a smoothed crop window that follows a detection, or an anchor point when no recent
 * detection is held. SteeredFollow::step() picks the target, FollowWindow::step() snaps or glides
 * to it, and _box_around() turns the result into whole pixels inside the frame. The window and the
 * held detection carry over between steps until reset() clears both.
 */
#include "edge/tracking/follow_core.h"

#include <algorithm>
#include <cmath>

#include "edge/core/settings_reader.h"
#include "edge/core/text.h"

namespace edge {

namespace {

// The corner of one axis: centred, then shifted inside a long enough frame.
int box_corner(double centre, int size, int frame_len) {
  auto corner = static_cast<int>(round_half_even_int(centre - size / 2.0));
  // Corner 0 goes with the side that _box_around() cuts to the frame, so a short axis is covered
  // whole. Otherwise, with size 200 in a frame of 640, centre 50 gives corner 0 and centre 600
  // gives 440.
  if (frame_len < size) return 0;
  return std::max(0, std::min(corner, frame_len - size));
}

}  // namespace

Box _box_around(double wx, double wy, int size, int frame_w, int frame_h) {
  return {box_corner(wx, size, frame_w), box_corner(wy, size, frame_h), std::min(size, frame_w),
          std::min(size, frame_h)};
}

FollowTuning FollowTuning::from(const SettingsReader& cfg, const char* scale_key,
                                const char* ttl_key) {
  FollowTuning t;
  t.scale = cfg.number(scale_key);
  t.min_size_px = cfg.number("min_size_px");
  t.max_size_px = cfg.number("max_size_px");
  t.smoothing_tau_ms = cfg.number("smoothing_tau_ms");
  t.ttl_ms = cfg.number(ttl_key);
  return t;
}

void SteeredFollow::reset() {
  _window.reset();
  _detection.reset();
}

Box SteeredFollow::step(double anchor_x, double anchor_y, double net, int frame_w, int frame_h,
                        std::int64_t timestamp_ms) {
  CropTarget target{anchor_x, anchor_y, net};
  if (_detection.fresh(timestamp_ms, _tuning.ttl_ms)) {
    target = _detection_target(*_detection.center_norm, _detection.size_px, _tuning.scale,
                               _tuning.min_size_px, _tuning.max_size_px, anchor_x, anchor_y,
                               frame_w, frame_h);
  }
  // The net stays the snap distance even when a detection has set the target and its size.
  return _window.step(target, net, _tuning.smoothing_tau_ms, timestamp_ms, frame_w, frame_h);
}

void HeldDetection::reset() {
  center_norm.reset();
  size_px = 0.0;
  ts = 0;
}

void HeldDetection::keep(const std::optional<std::array<double, 2>>& center, double size,
                         std::int64_t timestamp_ms) {
  if (!(size > 0.0) || !center) return;
  center_norm = center;
  size_px = size;
  ts = timestamp_ms;
}

bool HeldDetection::fresh(std::int64_t now_ms, double ttl_ms) const {
  // The limit is inclusive: with a ttl of 300, age 300 still steers and 301 does not.
  return center_norm && size_px > 0.0 && static_cast<double>(now_ms - ts) <= ttl_ms;
}

CropTarget _detection_target(const std::array<double, 2>& center_norm, double detected_px,
                             double scale, double min_size, double max_size, double anchor_x,
                             double anchor_y, int frame_w, int frame_h) {
  const double size = std::max(min_size, std::min(max_size, detected_px * scale));
  const double cx = frame_w - center_norm[0] * frame_w;
  const double cy = center_norm[1] * frame_h;
  const double half = size / 2.0;
  // With size 200, anchor 800 and cx 960 the centre is held at 900, where the window's edge
  // touches the anchor.
  return {std::min(std::max(cx, anchor_x - half), anchor_x + half),
          std::min(std::max(cy, anchor_y - half), anchor_y + half), size};
}

void FollowWindow::reset() {
  cx.reset();
  cy.reset();
  size.reset();
  last_ts = 0;
}

Box FollowWindow::step(const CropTarget& target, double jump, double tau_ms,
                       std::int64_t timestamp_ms, int frame_w, int frame_h) {
  // Clearing cx is enough, since it is the flag for having a window and the branch below rewrites
  // all three values.
  if (cx && std::hypot(target.cx - *cx, target.cy - *cy) > jump) cx.reset();
  if (!cx) {
    cx = target.cx;
    cy = target.cy;
    size = target.size;
    last_ts = timestamp_ms;
  } else {
    const double a = _time_step_alpha(last_ts, timestamp_ms, tau_ms);
    *cx += a * (target.cx - *cx);
    *cy += a * (target.cy - *cy);
    *size += a * (target.size - *size);
  }
  // Rounding affects the box alone; the stored centre and size keep their fractions, so small
  // glide steps add up.
  return _box_around(*cx, *cy, static_cast<int>(round_half_even_int(*size)), frame_w, frame_h);
}

double _time_step_alpha(std::int64_t& last_ts, std::int64_t timestamp_ms, double tau_ms) {
  if (last_ts <= 0) {
    last_ts = timestamp_ms;
    return 1.0;
  }
  const std::int64_t dt = timestamp_ms - last_ts;
  last_ts = timestamp_ms;
  if (dt <= 0) return 0.0;
  // A time constant of zero or below means no smoothing: follow the target.
  if (tau_ms <= 0.0) return 1.0;
  // Steps compose: two of 50 ms leave the same remainder as one of 100 ms. With tau_ms at 100, a
  // 100 ms step covers about 63 percent of the distance.
  return 1.0 - std::exp(-static_cast<double>(dt) / tau_ms);
}

}  // namespace edge
