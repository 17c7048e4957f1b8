#include "edge/core/coords.h"

#include <limits>

#include "edge/core/text.h"

namespace edge {

namespace coords_detail {

void throw_index(std::size_t index, std::size_t size) {
  throw IndexError("index " + std::to_string(index) + " is out of bounds for size " +
                   std::to_string(size));
}

std::size_t checked_index(long long index, std::size_t size) {
  long long n = static_cast<long long>(size);
  long long i = index < 0 ? index + n : index;
  if (i < 0 || i >= n) {
    throw IndexError("index " + std::to_string(index) + " is out of bounds for size " +
                     std::to_string(size));
  }
  return static_cast<std::size_t>(i);
}

}  // namespace coords_detail

namespace {

double divide(double a, double b) {
  if (b == 0.0) throw ZeroDivisionError("float division by zero");
  return a / b;
}

long long to_pixels(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw ValueError("cannot convert float infinity to integer");
  double r = round_half_even(value, 0);
  if (r >= 9.2233720368547758e18 || r < -9.2233720368547758e18) {
    throw ValueError("pixel count out of range");
  }
  return static_cast<long long>(r);
}

}  // namespace

double mirror_x_px(double x, int frame_w) { return static_cast<double>(frame_w) - x; }

std::vector<Point> mirror_points_px(const std::vector<Point>& points, int frame_w) {
  std::vector<Point> out;
  out.reserve(points.size());
  for (const Point& p : points) {
    if (p.empty()) coords_detail::throw_index(0, 0);
    Point q = p;
    q[0] = static_cast<double>(frame_w) - p[0];
    out.push_back(std::move(q));
  }
  return out;
}

std::pair<double, double> raw_px_to_screen_frac(double x_px, double y_px, int frame_w,
                                                int frame_h) {
  double qx = divide(x_px, frame_w);
  double qy = divide(y_px, frame_h);
  return {1.0 - qx, qy};
}

std::pair<double, double> screen_frac_to_raw_px(double fx, double fy, int frame_w, int frame_h) {
  return {(1.0 - fx) * frame_w, fy * frame_h};
}

std::array<double, 3> px_to_ray(double x_px, double y_px, int frame_w, int frame_h, double fx_px,
                                double fy_px) {
  double cx = frame_w / 2.0;
  double cy = frame_h / 2.0;
  return {divide(x_px - cx, fx_px), divide(y_px - cy, fy_px), 1.0};
}

std::pair<double, double> cam_to_px(const Point& p_cam, int frame_w, int frame_h, double fx_px,
                                    double fy_px) {
  if (p_cam.size() < 3) coords_detail::throw_index(p_cam.size(), p_cam.size());
  double x = p_cam[0], y = p_cam[1], z = p_cam[2];
  double cx = frame_w / 2.0;
  double cy = frame_h / 2.0;
  return {cx + divide(fx_px * x, z), cy + divide(fy_px * y, z)};
}

long long frac_of_width_px(double frac, int frame_w) { return to_pixels(frac * frame_w); }

long long frac_of_height_px(double frac, int frame_h) { return to_pixels(frac * frame_h); }

double frac_of_height_px_f(double frac, int frame_h) { return frac * frame_h; }

std::array<double, 3> camera_to_unity(const Point& p) {
  if (p.size() < 3) coords_detail::throw_index(p.size(), p.size());
  return {-p[0], -p[1], -p[2]};
}

}  // namespace edge
