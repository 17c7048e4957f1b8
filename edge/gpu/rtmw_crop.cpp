/*
 * Works out the box handed to the pose model from keypoints or from an existing box, in doubles
 * and with no state between calls. body_box_from_keypoints runs the path of score filter, span and
 * margin, then fit_aspect, then clamp_to_frame. deflate stands apart from that path and shrinks a
 * finished box.
 */
#include "edge/gpu/rtmw_crop.h"

#include <algorithm>
#include <cstddef>

#include "edge/core/errors.h"

namespace edge::rtmw_crop {

namespace {

// Plain floating-point division would turn a zero divisor into infinity or NaN edges, so it is
// stopped here.
double checked_div(double num, double den) {
  if (den == 0.0) throw ZeroDivisionError("float division by zero");
  return num / den;
}

// One axis of clamp_to_frame: shifted inside when it fits, else the whole axis.
std::pair<double, double> clamp_axis(double lo, double hi, int extent) {
  const double size = hi - lo;
  const double frame = static_cast<double>(extent);
  if (size <= frame) {
    // With a frame of 640, an axis of 600..700 starts at min(600, 540) and becomes 540..640;
    // -30..70 becomes 0..100.
    const double start = std::min(std::max(0.0, lo), frame - size);
    return {start, start + size};
  }
  return {0.0, frame};
}

}  // namespace

Box deflate(const Box& box, double factor) {
  const double cx = (box.x1 + box.x2) / 2.0;
  const double cy = (box.y1 + box.y2) / 2.0;
  // An edge pair 0..100 with factor 1.25 gets the half-width 100 / 2.5 = 40, so 10..90; growing
  // those 80 by 1.25 gives 100 again.
  const double hw = checked_div(box.x2 - box.x1, 2.0 * factor);
  const double hh = checked_div(box.y2 - box.y1, 2.0 * factor);
  return {cx - hw, cy - hh, cx + hw, cy + hh};
}

Box fit_aspect(const Box& box, double aspect) {
  const double cx = (box.x1 + box.x2) / 2.0;
  const double cy = (box.y1 + box.y2) / 2.0;
  double w = box.x2 - box.x1;
  double h = box.y2 - box.y1;
  // At aspect 0.75 a 100 x 100 box is too wide (100 > 75), so its height grows to 133.3.
  if (w > h * aspect) {
    h = checked_div(w, aspect);
  } else {
    w = h * aspect;
  }
  return {cx - w / 2.0, cy - h / 2.0, cx + w / 2.0, cy + h / 2.0};
}

Box clamp_to_frame(const Box& box, int frame_w, int frame_h) {
  const auto [x1, x2] = clamp_axis(box.x1, box.x2, frame_w);
  const auto [y1, y2] = clamp_axis(box.y1, box.y2, frame_h);
  return {x1, y1, x2, y2};
}

std::optional<Box> body_box_from_keypoints(const std::vector<std::array<double, 2>>& px,
                                           const std::vector<double>& scores, double min_score,
                                           double margin, int min_points, double aspect,
                                           int frame_w, int frame_h) {
  const std::size_t n = std::min(px.size(), scores.size());
  std::vector<std::array<double, 2>> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (scores[i] >= min_score) kept.push_back(px[i]);
  // The signed cast keeps a negative min_points from turning into a huge unsigned number.
  if (static_cast<long long>(kept.size()) < min_points) return std::nullopt;
  if (kept.empty()) throw ValueError("no keypoint reaches the score to take a body box from");
  double xmin = kept[0][0], xmax = kept[0][0], ymin = kept[0][1], ymax = kept[0][1];
  for (const auto& p : kept) {
    xmin = std::min(xmin, p[0]);
    xmax = std::max(xmax, p[0]);
    ymin = std::min(ymin, p[1]);
    ymax = std::max(ymax, p[1]);
  }
  const double cx = (xmax + xmin) / 2.0;
  const double cy = (ymax + ymin) / 2.0;
  const double w = (xmax - xmin) * margin;
  const double h = (ymax - ymin) * margin;
  const Box box{cx - w / 2.0, cy - h / 2.0, cx + w / 2.0, cy + h / 2.0};
  // Clamping comes last, so staying inside the frame wins over the aspect when an axis has to be
  // cut.
  return clamp_to_frame(fit_aspect(box, aspect), frame_w, frame_h);
}

}  // namespace edge::rtmw_crop
