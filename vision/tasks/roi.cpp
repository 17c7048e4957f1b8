/*
 * Does the geometry between image, crop and model output. Detections and landmarks become rotated
 * rects, transform_rect() adjusts them, and project_landmarks() carries crop results back through
 * the same rect. Positions and sizes are stored as image fractions, but angles, distances and
 * rotations are computed in pixels, since fractions distort them when the image is not square. The
 * functions keep no state.
 */
#include "vision/tasks/roi.h"

#include <algorithm>
#include <array>
#include <limits>
#include <numbers>

namespace vision::tasks {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// On a 200 x 100 image an offset of (0.1, 0.1) is (20, 10) pixels, an angle of about 27 degrees
// rather than 45.
cv::Point2f to_px(cv::Point2f p, int w, int h) {
  return {p.x * static_cast<float>(w), p.y * static_cast<float>(h)};
}

}  // namespace

// Subtracts whole turns: 3pi/2 gives floor(1.25) = 1 turn and so -pi/2, while pi itself becomes
// -pi.
float normalize_angle(float a) { return a - 2.0f * kPi * std::floor((a + kPi) / (2.0f * kPi)); }

float rotation_from_points(cv::Point2f p0, cv::Point2f p1, int image_w, int image_h,
                           float target_angle) {
  cv::Point2f a = to_px(p0, image_w, image_h);
  cv::Point2f b = to_px(p1, image_w, image_h);
  // The minus sign turns the y-down image axis into the y-up one atan2 assumes. With target pi/2,
  // a second point directly to the right has angle 0, so the rotation is pi/2, a clockwise quarter
  // turn.
  return normalize_angle(target_angle - std::atan2(-(b.y - a.y), b.x - a.x));
}

NormRect transform_rect(NormRect r, int image_w, int image_h, const RectTransform& t) {
  const float W = static_cast<float>(image_w);
  const float H = static_cast<float>(image_h);
  if (r.rotation == 0.0f) {
    r.x_center += r.width * t.shift_x;
    r.y_center += r.height * t.shift_y;
  } else {
    // The shift runs along the rect's own axes, so it is rotated in pixels before it is added to
    // the centre.
    const float c = std::cos(r.rotation);
    const float s = std::sin(r.rotation);
    const float dx = W * r.width * t.shift_x;
    const float dy = H * r.height * t.shift_y;
    r.x_center += (dx * c - dy * s) / W;
    r.y_center += (dx * s + dy * c) / H;
  }
  if (t.square_long) {
    const float side = std::max(r.width * W, r.height * H);
    r.width = side / W;
    r.height = side / H;
  }
  r.width *= t.scale_x;
  r.height *= t.scale_y;
  return r;
}

// On an 800 x 400 image, centre (0.5, 0.5) and scale point (0.5, 0.25) are 100 pixels apart, so
// the side is 200 pixels: width 0.25, height 0.5. Coinciding points give a size of zero.
NormRect rect_from_alignment_points(cv::Point2f center, cv::Point2f scale_point, int image_w,
                                    int image_h, float target_angle) {
  cv::Point2f c = to_px(center, image_w, image_h);
  cv::Point2f s = to_px(scale_point, image_w, image_h);
  const float side = 2.0f * static_cast<float>(cv::norm(s - c));
  NormRect r;
  r.x_center = center.x;
  r.y_center = center.y;
  r.width = side / static_cast<float>(image_w);
  r.height = side / static_cast<float>(image_h);
  r.rotation = rotation_from_points(center, scale_point, image_w, image_h, target_angle);
  return r;
}

NormRect rect_from_detection_box(const Detection& d, size_t kp_from, size_t kp_to, int image_w,
                                 int image_h, float target_angle) {
  NormRect r;
  r.x_center = d.xmin + d.width / 2.0f;
  r.y_center = d.ymin + d.height / 2.0f;
  r.width = d.width;
  r.height = d.height;
  // at() throws when the detection lacks one of the keypoints. The rotation is only recorded;
  // width and height stay those of the upright box.
  r.rotation = rotation_from_points(d.keypoints.at(kp_from), d.keypoints.at(kp_to), image_w,
                                    image_h, target_angle);
  return r;
}

float rect_iou(const NormRect& a, const NormRect& b) {
  const float ax0 = a.x_center - a.width / 2, ax1 = a.x_center + a.width / 2;
  const float ay0 = a.y_center - a.height / 2, ay1 = a.y_center + a.height / 2;
  const float bx0 = b.x_center - b.width / 2, bx1 = b.x_center + b.width / 2;
  const float by0 = b.y_center - b.height / 2, by1 = b.y_center + b.height / 2;
  const float iw = std::min(ax1, bx1) - std::max(ax0, bx0);
  const float ih = std::min(ay1, by1) - std::max(ay0, by0);
  // Rects that are apart or only touch stop here; otherwise two negative extents would multiply to
  // a positive area. Two 0.4 squares shifted by 0.2 go on to 0.08 / 0.24, about 0.33.
  if (iw <= 0.0f || ih <= 0.0f) return 0.0f;
  const float inter = iw * ih;
  const float uni = a.width * a.height + b.width * b.height - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

Detection remove_letterbox(Detection d, const Letterbox& pad) {
  // The share of the tensor the image really covers. With 0.25 padding at top and bottom, sy is
  // 0.5, so a box from 0.25 with height 0.5 becomes one from 0 with height 1. Sizes are scaled but
  // not shifted.
  const float sx = 1.0f - pad.left - pad.right;
  const float sy = 1.0f - pad.top - pad.bottom;
  d.xmin = (d.xmin - pad.left) / sx;
  d.ymin = (d.ymin - pad.top) / sy;
  d.width /= sx;
  d.height /= sy;
  for (cv::Point2f& k : d.keypoints) {
    k.x = (k.x - pad.left) / sx;
    k.y = (k.y - pad.top) / sy;
  }
  return d;
}

void project_landmarks(NormalizedLandmarks& lms, const NormRect& rect, int image_w, int image_h,
                       DepthScale depth) {
  const float W = static_cast<float>(image_w);
  const float H = static_cast<float>(image_h);
  const float c = std::cos(rect.rotation);
  const float s = std::sin(rect.rotation);
  // Rotation mixes x and y, so both are taken to pixels first and divided by the image size
  // afterwards.
  const float w_px = rect.width * W;
  const float h_px = rect.height * H;
  // Without rotation both scales equal the rect's width. At a quarter turn a 200 pixel wide rect
  // on an 800 x 400 image gives 0.25 for RECT_WIDTH but 0.5 for ROTATED_AXES.
  const float z_scale = depth == DepthScale::RECT_WIDTH
                            ? rect.width
                            : w_px * std::sqrt(c * c / (W * W) + s * s / (H * H));
  for (NormalizedLandmark& lm : lms) {
    // Rotation is about the crop's middle, so (0.5, 0.5) lands exactly on the rect's centre.
    const float x = lm.x - 0.5f;
    const float y = lm.y - 0.5f;
    lm.x = rect.x_center + (w_px * c * x - h_px * s * y) / W;
    lm.y = rect.y_center + (w_px * s * x + h_px * c * y) / H;
    lm.z *= z_scale;
  }
}

void rotate_world_landmarks(Landmarks& lms, float rotation) {
  const float c = std::cos(rotation);
  const float s = std::sin(rotation);
  for (Landmark& lm : lms) {
    // Both values are copied first because lm.x is overwritten before lm.y is computed. Depth does
    // not change.
    const float x = lm.x, y = lm.y;
    lm.x = c * x - s * y;
    lm.y = s * x + c * y;
  }
}

// Finds the hand's direction, turns the chosen points upright, takes their tight box there and
// rotates its centre back. Landmarks outside kPartial have no influence; at() throws if the list
// is too short.
NormRect hand_landmarks_to_rect(const NormalizedLandmarks& lms, int image_w, int image_h) {
  static constexpr std::array<size_t, 12> kPartial = {0, 1, 2, 3, 5, 6, 9, 10, 13, 14, 17, 18};
  const float W = static_cast<float>(image_w);
  const float H = static_cast<float>(image_h);
  auto px = [&](size_t i) { return cv::Point2f(lms.at(i).x * W, lms.at(i).y * H); };
  const cv::Point2f p0 = px(0);
  // A weighted mean: point 9 counts half, points 5 and 13 a quarter each.
  const cv::Point2f p1 = ((px(5) + px(13)) * 0.5f + px(9)) * 0.5f;
  const float rotation = normalize_angle(kPi / 2.0f - std::atan2(-(p1.y - p0.y), p1.x - p0.x));
  float minx = std::numeric_limits<float>::max(), maxx = -minx, miny = minx, maxy = -minx;
  for (size_t i : kPartial) {
    cv::Point2f p = px(i);
    minx = std::min(minx, p.x);
    maxx = std::max(maxx, p.x);
    miny = std::min(miny, p.y);
    maxy = std::max(maxy, p.y);
  }
  // Serves only as the pivot; the centre found below is turned back around the same point.
  const cv::Point2f axis_center((minx + maxx) / 2.0f, (miny + maxy) / 2.0f);
  const float c = std::cos(-rotation), s = std::sin(-rotation);
  float rminx = std::numeric_limits<float>::max(), rmaxx = -rminx, rminy = rminx, rmaxy = -rminx;
  for (size_t i : kPartial) {
    cv::Point2f d = px(i) - axis_center;
    const float rx = d.x * c - d.y * s;
    const float ry = d.x * s + d.y * c;
    rminx = std::min(rminx, rx);
    rmaxx = std::max(rmaxx, rx);
    rminy = std::min(rminy, ry);
    rmaxy = std::max(rmaxy, ry);
  }
  const float pcx = (rminx + rmaxx) / 2.0f, pcy = (rminy + rmaxy) / 2.0f;
  const float cr = std::cos(rotation), sr = std::sin(rotation);
  NormRect r;
  r.x_center = (axis_center.x + pcx * cr - pcy * sr) / W;
  r.y_center = (axis_center.y + pcx * sr + pcy * cr) / H;
  // The sides are measured along the rotated axes, yet divided by W and H, because
  // project_landmarks() multiplies them by the same values.
  r.width = (rmaxx - rminx) / W;
  r.height = (rmaxy - rminy) / H;
  r.rotation = rotation;
  return r;
}

// The box is taken in fractions over every landmark and is not tightened along the rotation,
// unlike in hand_landmarks_to_rect(). An empty list ends in an exception from at().
NormRect landmarks_box_rect(const NormalizedLandmarks& lms, size_t i0, size_t i1, int image_w,
                            int image_h, float target_angle) {
  float minx = std::numeric_limits<float>::max(), maxx = -minx, miny = minx, maxy = -minx;
  for (const NormalizedLandmark& lm : lms) {
    minx = std::min(minx, lm.x);
    maxx = std::max(maxx, lm.x);
    miny = std::min(miny, lm.y);
    maxy = std::max(maxy, lm.y);
  }
  NormRect r;
  r.x_center = (minx + maxx) / 2.0f;
  r.y_center = (miny + maxy) / 2.0f;
  r.width = maxx - minx;
  r.height = maxy - miny;
  r.rotation = rotation_from_points({lms.at(i0).x, lms.at(i0).y}, {lms.at(i1).x, lms.at(i1).y},
                                    image_w, image_h, target_angle);
  return r;
}

}  // namespace vision::tasks
