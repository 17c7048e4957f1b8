/*
 * Turns pixels and relative depths into metres. solve_root_depth finds the camera distance,
 * HeadDepths::measure gives depths for the five head points from the head's turn and nod, and
 * reconstruct_world back-projects the landmarks at a given root. The functions do not call each
 * other, so the caller carries the values between them; the state kept is the caller's counters
 * and the two angle filters.
 */
#include "edge/gpu/rtmw_depth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace edge {

// Back-projecting both joints at root Z and setting their distance to length_m gives A*Z^2 + B*Z +
// C = 0. With fx = fy = 1000, joints at a = 100 and b = -100 on one row, equal depths and a length
// of 0.4 m, A = 0.04, B = 0 and C = -0.16, so Z = 2 m.
std::optional<double> solve_root_depth(const std::vector<RootSpan>& spans, double min_score,
                                       const LandmarkRow& u, const LandmarkRow& v,
                                       const LandmarkRow& z_rel, const LandmarkRow& score,
                                       const cv::Matx33d& cam, RootCounters& counters) {
  const double fx = cam(0, 0), fy = cam(1, 1), cx = cam(0, 2), cy = cam(1, 2);
  const double fx2 = fx * fx, fy2 = fy * fy;
  std::vector<double> roots;
  for (const RootSpan& s : spans) {
    const std::size_t i = static_cast<std::size_t>(s.i), j = static_cast<std::size_t>(s.j);
    // at() throws on an index outside the row, negative ones included, which covers the unchecked
    // [] reads below.
    if (score.at(i) < min_score || score.at(j) < min_score) {
      ++counters.span_reject_score;
      continue;
    }
    const double a = u[i] - cx, b = u[j] - cx;
    const double c = v[i] - cy, d = v[j] - cy;
    const double zi = z_rel[i], zj = z_rel[j];
    const double p = a * zi - b * zj;
    const double q = c * zi - d * zj;
    const double A = (a - b) * (a - b) / fx2 + (c - d) * (c - d) / fy2;
    if (A <= 1e-12) {
      ++counters.span_reject_degenerate;
      continue;
    }
    const double B = 2.0 * ((a - b) * p / fx2 + (c - d) * q / fy2);
    const double C = p * p / fx2 + q * q / fy2 + (zi - zj) * (zi - zj) - s.length_m * s.length_m;
    const double disc = B * B - 4.0 * A * C;
    if (disc < 0.0) {
      ++counters.span_reject_no_root;
      continue;
    }
    // A is positive here, so adding the square root gives the larger of the two roots.
    const double root = (-B + std::sqrt(disc)) / (2.0 * A);
    if (root > 0.0) roots.push_back(root);
  }
  counters.span_used += static_cast<long long>(roots.size());
  if (roots.empty()) {
    ++counters.root_fail;
    return std::nullopt;
  }
  ++counters.root_ok;
  std::sort(roots.begin(), roots.end());
  const std::size_t n = roots.size();
  // Roots 2.0, 2.1 and 3.5 give 2.1, so one outlying span does not drag the result; an even count
  // averages the middle two.
  return n % 2 == 1 ? roots[n / 2] : (roots[n / 2 - 1] + roots[n / 2]) / 2.0;
}

HeadDepths::HeadDepths(double ear_half_span_m, double nose_lever_m, Smoothing smoothing)
    : _half_span_m(ear_half_span_m), _nose_lever_m(nose_lever_m), _smoothing(smoothing) {}

std::optional<std::array<double, 5>> HeadDepths::measure(const LandmarkRow& u, const LandmarkRow& v,
                                                         const LandmarkRow& score,
                                                         std::int64_t timestamp_ms) {
  double lowest = score[0];
  for (int k : HEAD_IDX) lowest = std::min(lowest, score[static_cast<std::size_t>(k)]);
  if (lowest < 0.2) return std::nullopt;

  const double mx = (u[LEFT_EAR] + u[RIGHT_EAR]) / 2.0;
  const double my = (v[LEFT_EAR] + v[RIGHT_EAR]) / 2.0;
  const double ex = u[LEFT_EAR] - u[RIGHT_EAR];
  const double ey = v[LEFT_EAR] - v[RIGHT_EAR];
  const double half = std::hypot(ex, ey) / 2.0;
  // This also keeps the divisions by `half` below away from zero.
  if (half < 4.0) return std::nullopt;

  // cr and sr are the cosine and sine of the ear line's tilt. Turning the nose offset back by it
  // and dividing by half the ear spacing removes head roll and image scale.
  const double cr = ex / (2.0 * half);
  const double sr = ey / (2.0 * half);
  const double dx = u[NOSE] - mx;
  const double dy = v[NOSE] - my;
  const double rx = (dx * cr + dy * sr) / half;
  const double ry = (-dx * sr + dy * cr) / half;

  const double H = _half_span_m;
  const double FY = 0.02;
  const double FZ = -_nose_lever_m;
  const double RM = std::hypot(FY, FZ);
  // RM and PSI are the length and angle of the ear-midpoint-to-nose lever, so a nod simply adds to
  // PSI.
  const double PSI = std::atan2(FZ, FY);
  double yaw = 0.0, pitch = 0.0;
  // Pitch needs yaw because turning the head shortens the ear spacing by cos(yaw), and yaw needs
  // pitch, so both are refined from yaw 0. The minus before acos picks the solution with the nose
  // in front of the ears.
  for (int pass = 0; pass < 3; ++pass) {
    const double a = ry * H * std::cos(yaw) / RM;
    if (std::fabs(a) > 1.0) return std::nullopt;
    pitch = -std::acos(a) - PSI;
    const double den = RM * std::sin(pitch + PSI);
    if (std::fabs(den) < 0.0001) return std::nullopt;
    yaw = std::atan(rx * H / den);
  }
  constexpr double kDeg = 180.0 / std::numbers::pi;
  if (std::fabs(yaw) * kDeg > 70.0 || std::fabs(pitch) * kDeg > 70.0) return std::nullopt;

  // Smoothing follows the last refusal, so a rejected head feeds no sample to the filters. Their
  // order is fixed: pitch, then yaw.
  if (_smoothing.enabled) {
    const double t = static_cast<double>(timestamp_ms) / 1000.0;
    if (_filters.empty()) {
      _filters.emplace_back(_smoothing.min_cutoff, _smoothing.beta, _smoothing.d_cutoff);
      _filters.emplace_back(_smoothing.min_cutoff, _smoothing.beta, _smoothing.d_cutoff);
    }
    pitch = _filters[0].filter(pitch, t);
    yaw = _filters[1].filter(yaw, t);
  }

  std::array<double, 5> depths{};
  for (std::size_t k = 0; k < HEAD_MODEL.size(); ++k) {
    const auto& [X, Y, Z] = HEAD_MODEL[k];
    const double z1 = Y * std::sin(pitch) + Z * std::cos(pitch);
    depths[k] = -X * std::sin(yaw) + z1 * std::cos(yaw);
  }
  // Copied by value, because the loop overwrites depths[0] first.
  const double nose = depths[0];
  for (double& d : depths) d -= nose;
  return depths;
}

std::vector<WorldPoint> reconstruct_world(const LandmarkRow& u, const LandmarkRow& v,
                                          const LandmarkRow& z_rel, const LandmarkRow& score,
                                          const cv::Matx33d& cam, double root_m) {
  const double fx = cam(0, 0), fy = cam(1, 1), cx = cam(0, 2), cy = cam(1, 2);
  std::array<std::array<double, 3>, kNumLandmarks> cam_pts{};
  for (std::size_t i = 0; i < kNumLandmarks; ++i) {
    // A landmark 200 px right of cx at z = 2 m with fx = 1000 lies 0.4 m off the axis.
    const double z = root_m + z_rel[i];
    cam_pts[i] = {(u[i] - cx) * z / fx, (v[i] - cy) * z / fy, z};
  }
  std::array<double, 3> hip{};
  for (std::size_t a = 0; a < 3; ++a) hip[a] = (cam_pts[LEFT_HIP][a] + cam_pts[RIGHT_HIP][a]) / 2.0;
  std::vector<WorldPoint> rows;
  rows.reserve(kNumLandmarks);
  for (std::size_t i = 0; i < kNumLandmarks; ++i) {
    rows.push_back(
        {cam_pts[i][0] - hip[0], cam_pts[i][1] - hip[1], cam_pts[i][2] - hip[2], score[i]});
  }
  return rows;
}

}  // namespace edge
