// Conversions between the coordinate spaces: raw pixels (the unmirrored
// camera frame), screen space (its mirror, x' = W - x), camera space (metres,
// pinhole with the principal point at the exact frame centre) and the avatar
// output frame (all three axes negated). Pure functions; divisions by zero and
// short points are errors, never silent infinities or reads past the end.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "edge/core/errors.h"

namespace edge {

// A point: x, y and whatever rides along (visibility, depth).
using Point = std::vector<double>;

double mirror_x_px(double x, int frame_w);
std::vector<Point> mirror_points_px(const std::vector<Point>& points, int frame_w);

std::pair<double, double> raw_px_to_screen_frac(double x_px, double y_px, int frame_w, int frame_h);
std::pair<double, double> screen_frac_to_raw_px(double fx, double fy, int frame_w, int frame_h);

// The unit-depth ray of a raw pixel in camera space.
std::array<double, 3> px_to_ray(double x_px, double y_px, int frame_w, int frame_h, double fx_px,
                                double fy_px);
// The raw pixel of a camera-space point (x, y, z, ...).
std::pair<double, double> cam_to_px(const Point& p_cam, int frame_w, int frame_h, double fx_px,
                                    double fy_px);

namespace coords_detail {
[[noreturn]] void throw_index(std::size_t index, std::size_t size);
// A Python-style index (negative counts from the end) checked against `size`.
std::size_t checked_index(long long index, std::size_t size);
}  // namespace coords_detail

// The 2-D distance between the index and little-finger knuckles of 21 hand
// landmarks (rows of at least two columns).
template <typename Rows>
double palm_width(const Rows& points_xy, int index_mcp = 5, int pinky_mcp = 17) {
  using coords_detail::checked_index;
  const std::size_t n = std::size(points_xy);
  const auto& a = points_xy[checked_index(index_mcp, n)];
  const auto& b = points_xy[checked_index(pinky_mcp, n)];
  if (std::size(a) < 2) coords_detail::throw_index(1, std::size(a));
  if (std::size(b) < 2) coords_detail::throw_index(1, std::size(b));
  return std::hypot(static_cast<double>(a[0]) - b[0], static_cast<double>(a[1]) - b[1]);
}

// The 2-D distance between two shoulder points.
template <typename P>
double shoulder_width(const P& left_xy, const P& right_xy) {
  if (std::size(left_xy) < 2) coords_detail::throw_index(1, std::size(left_xy));
  if (std::size(right_xy) < 2) coords_detail::throw_index(1, std::size(right_xy));
  return std::hypot(static_cast<double>(right_xy[0]) - left_xy[0],
                    static_cast<double>(right_xy[1]) - left_xy[1]);
}

// Fractions of the frame size as pixels, rounded half to even; ValueError for
// a fraction that is not finite.
long long frac_of_width_px(double frac, int frame_w);
long long frac_of_height_px(double frac, int frame_h);
double frac_of_height_px_f(double frac, int frame_h);

// Camera or body-world metres to the avatar output frame: (-x, -y, -z).
std::array<double, 3> camera_to_unity(const Point& p);
inline std::array<double, 3> camera_to_unity(const std::array<double, 3>& p) {
  return {-p[0], -p[1], -p[2]};
}

}  // namespace edge
