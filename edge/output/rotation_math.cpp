#include "edge/output/rotation_math.h"

#include <algorithm>
#include <cmath>

namespace edge {

namespace {

constexpr double kMinNorm = 1e-06;
constexpr double kOppositeDot = -0.999999;

}  // namespace

double _v_dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 _v_cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

std::optional<Vec3> _v_norm(const Vec3& v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (n < kMinNorm) return std::nullopt;
  return Vec3{v[0] / n, v[1] / n, v[2] / n};
}

Quat _q_mul(const Quat& a, const Quat& b) {
  const auto [ax, ay, az, aw] = a;
  const auto [bx, by, bz, bw] = b;
  return {aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
          aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz};
}

Quat _q_conj(const Quat& q) { return {-q[0], -q[1], -q[2], q[3]}; }

Vec3 _q_rot(const Quat& q, const Vec3& v) {
  const auto [x, y, z, w] = q;
  const Vec3 t = {2.0 * (y * v[2] - z * v[1]), 2.0 * (z * v[0] - x * v[2]),
                  2.0 * (x * v[1] - y * v[0])};
  return {v[0] + w * t[0] + (y * t[2] - z * t[1]), v[1] + w * t[1] + (z * t[0] - x * t[2]),
          v[2] + w * t[2] + (x * t[1] - y * t[0])};
}

Quat _swing_quat(const Vec3& rest_dir, const Vec3& actual_dir) {
  const double d = _v_dot(rest_dir, actual_dir);
  if (d < kOppositeDot) {
    std::optional<Vec3> axis = _v_norm(_v_cross(rest_dir, {0.0, 1.0, 0.0}));
    if (!axis) axis = _v_norm(_v_cross(rest_dir, {1.0, 0.0, 0.0}));
    // Only a rest direction far shorter than a unit vector leaves no axis;
    // the identity is then as good an answer as any.
    if (!axis) return kIdentityQuat;
    return {(*axis)[0], (*axis)[1], (*axis)[2], 0.0};
  }
  const Vec3 c = _v_cross(rest_dir, actual_dir);
  const Quat q = {c[0], c[1], c[2], 1.0 + d};
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

Quat _quat_from_frame(const Vec3& right, const Vec3& up, const Vec3& forward) {
  const double m00 = right[0], m01 = up[0], m02 = forward[0];
  const double m10 = right[1], m11 = up[1], m12 = forward[1];
  const double m20 = right[2], m21 = up[2], m22 = forward[2];
  const double tr = m00 + m11 + m22;
  if (tr > 0.0) {
    const double s = std::sqrt(tr + 1.0) * 2.0;
    return {(m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s, 0.25 * s};
  }
  if (m00 > m11 && m00 > m22) {
    const double s = std::sqrt(1.0 + m00 - m11 - m22) * 2.0;
    return {0.25 * s, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s};
  }
  if (m11 > m22) {
    const double s = std::sqrt(1.0 + m11 - m00 - m22) * 2.0;
    return {(m01 + m10) / s, 0.25 * s, (m12 + m21) / s, (m02 - m20) / s};
  }
  const double s = std::sqrt(1.0 + m22 - m00 - m11) * 2.0;
  return {(m02 + m20) / s, (m12 + m21) / s, 0.25 * s, (m10 - m01) / s};
}

std::optional<Quat> _twist_onto(const Vec3& axis, const Vec3& have, const Vec3& want) {
  const auto flatten = [&axis](const Vec3& v) {
    const double d = _v_dot(v, axis);
    return _v_norm({v[0] - d * axis[0], v[1] - d * axis[1], v[2] - d * axis[2]});
  };
  const std::optional<Vec3> a = flatten(have);
  const std::optional<Vec3> b = flatten(want);
  if (!a || !b) return std::nullopt;
  const double dot = std::max(-1.0, std::min(1.0, _v_dot(*a, *b)));
  double ang = std::acos(dot);
  if (_v_dot(_v_cross(*a, *b), axis) < 0.0) ang = -ang;
  const double s = std::sin(ang / 2.0);
  return Quat{axis[0] * s, axis[1] * s, axis[2] * s, std::cos(ang / 2.0)};
}

double _twist_angle_rad(const Quat& q, const Vec3& axis) {
  const double p = q[0] * axis[0] + q[1] * axis[1] + q[2] * axis[2];
  return 2.0 * std::atan2(p, q[3]);
}

Quat _axis_angle_quat(const Vec3& axis, double rad) {
  const double s = std::sin(rad / 2.0);
  return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(rad / 2.0)};
}

Vec3 _rotate_about_axis(const Vec3& v, const Vec3& axis, double rad) {
  const double c = std::cos(rad);
  const double s = std::sin(rad);
  const Vec3 cross = _v_cross(axis, v);
  const double dot = _v_dot(axis, v);
  Vec3 out{};
  for (int i = 0; i < 3; ++i) out[i] = v[i] * c + cross[i] * s + (axis[i] * dot) * (1.0 - c);
  return out;
}

}  // namespace edge
