// The vector and quaternion operations of the skeleton solve, on the worked
// values of their conventions and branches.
#include "edge/output/rotation_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace edge {
namespace {

constexpr double kPi = std::numbers::pi;

// The default tolerance of 1e-15 leaves room only for last-bit rounding on components of about
// unit size.
void expect_vec(const Vec3& got, const Vec3& want, double tol = 1e-15) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}
// A `tol` of 0.0 asks for exact equality. Components run x, y, z, w, and the sign counts: q and -q
// are the same rotation, yet one does not pass for the other here.
void expect_quat(const Quat& got, const Quat& want, double tol = 0.0) {
  for (int i = 0; i < 4; ++i) {
    if (tol == 0.0) {
      EXPECT_EQ(got[i], want[i]) << "component " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
    }
  }
}

TEST(RotationMath, NormaliseCrossAndDot) {
  EXPECT_FALSE(_v_norm({0.0, 0.0, 0.0}));
  // This vector is 5e-07 long and is refused, while the next one, 1e-06 long, is normalised, so
  // the cutoff lies between them and its upper end is accepted.
  EXPECT_FALSE(_v_norm({3e-07, 4e-07, 0.0}));
  EXPECT_EQ(*_v_norm({1e-06, 0.0, 0.0}), (Vec3{1.0, 0.0, 0.0}));
  EXPECT_EQ(*_v_norm({3.0, 4.0, 0.0}), (Vec3{0.6, 0.8, 0.0}));
  EXPECT_EQ(_v_cross({1, 0, 0}, {0, 1, 0}), (Vec3{0, 0, 1}));
  EXPECT_EQ(_v_dot({1, 2, 3}, {4, -5, 6}), 12.0);
}

TEST(RotationMath, HamiltonProductAppliesTheRightFactorFirst) {
  // With z = k and x = i, k·i = +j; swapping the factors in the next check gives -j, which pins
  // the order of the product.
  expect_quat(_q_mul({0.0, 0.0, 1.0, 0.0}, {1.0, 0.0, 0.0, 0.0}), {0.0, 1.0, 0.0, 0.0});
  expect_quat(_q_mul({1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}), {0.0, -1.0, 0.0, 0.0});
  const Quat q = {0.1, -0.2, 0.3, 0.9};
  expect_quat(_q_mul(kIdentityQuat, q), q);
  expect_quat(_q_mul(q, kIdentityQuat), q);
  expect_quat(_q_mul({0.5, 0.5, 0.5, 0.5}, _q_conj({0.5, 0.5, 0.5, 0.5})), {0.0, 0.0, 0.0, 1.0});
  expect_vec(_q_rot({0, 0, 0.7071067811865476, 0.7071067811865476}, {1, 0, 0}), {0, 1, 0});
  // Rotating by a·b is rotating by b, then by a.
  const Quat a = _axis_angle_quat({0, 0, 1}, 0.7);
  // The two axes differ because turns about one shared axis commute and would not show swapped
  // factors.
  const Quat b = _axis_angle_quat({1, 0, 0}, -1.1);
  const Vec3 v = {0.3, -0.4, 1.2};
  expect_vec(_q_rot(_q_mul(a, b), v), _q_rot(a, _q_rot(b, v)), 1e-15);
}

TEST(RotationMath, SwingTakesTheShortArcAndHalfTurnsAboutAReferenceAxis) {
  expect_quat(_swing_quat({1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}),
              {0.0, 0.0, 0.7071067811865475, 0.7071067811865475});
  expect_quat(_swing_quat({0.6, 0.8, 0.0}, {0.6, 0.8, 0.0}), {0.0, 0.0, 0.0, 1.0});
  // Opposite vectors have a zero cross product, so the half turn needs a chosen axis. The expected
  // one is the start vector crossed with y (x × y = z, z × y = -x), or with x when the start is y
  // itself (y × x = -z).
  expect_quat(_swing_quat({1.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}), {0.0, 0.0, 1.0, 0.0});
  expect_quat(_swing_quat({0.0, 0.0, 1.0}, {0.0, 0.0, -1.0}), {-1.0, 0.0, 0.0, 0.0});
  expect_quat(_swing_quat({0.0, 1.0, 0.0}, {0.0, -1.0, 0.0}), {0.0, 0.0, -1.0, 0.0});
  // A dot product of exactly -0.999999 takes the general branch (w kept,
  // not the half turn's 0).
  const Quat q = _swing_quat({1.0, 0.0, 0.0}, {-0.999999, 0.0, 0.0});
  // The vectors are parallel, so the cross product is zero and only w = 1 - 0.999999 is left,
  // which normalising brings to 1.
  EXPECT_EQ(q[3], 1.0);
  // Either side zero: the identity.
  expect_quat(_swing_quat({0, 0, 0}, {1, 0, 0}), kIdentityQuat);
}

TEST(RotationMath, QuaternionFromFrameTakesEachShepperdBranch) {
  struct Case {
    Vec3 right, up, forward;
    Quat want;
  };
  // Each frame lists the images of x, y and z. The three half turns have trace -1 and w = 0, so w
  // cannot be the divisor; their largest diagonal entry is the x, y and z one in turn.
  const Case cases[] = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.0, 0.0, 0.0, 1.0}},
      {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {1.0, 0.0, 0.0, 0.0}},
      {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}, {0.0, 1.0, 0.0, 0.0}},
      {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {0.0, 0.0, 1.0, 0.0}},
      // Trace exactly 0 and three equal diagonal entries: branch 4.
      {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0.5, 0.5, 0.5, 0.5}},
      {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {0.0, 0.0, 0.7071067811865475, 0.7071067811865476}},
  };
  for (const Case& c : cases) {
    const Quat q = _quat_from_frame(c.right, c.up, c.forward);
    expect_quat(q, c.want);
    // Turning the basis vectors back into the frame also checks the expected values in the table
    // against the rotation convention.
    expect_vec(_q_rot(q, {1, 0, 0}), c.right);
    expect_vec(_q_rot(q, {0, 1, 0}), c.up);
    expect_vec(_q_rot(q, {0, 0, 1}), c.forward);
  }
}

TEST(RotationMath, TwistAboutAnAxisAndItsAngle) {
  expect_quat(*_twist_onto({0, 0, 1}, {1, 0, 0}, {0, 1, 0}),
              {0.0, 0.0, 0.7071067811865475, 0.7071067811865476});
  expect_quat(*_twist_onto({0, 0, 1}, {0, 1, 0}, {1, 0, 0}),
              {0.0, 0.0, -0.7071067811865475, 0.7071067811865476});
  // A vector along the axis has no part perpendicular to it, hence no twist angle and an empty
  // result.
  EXPECT_FALSE(_twist_onto({0, 0, 1}, {0, 0, 2}, {0, 1, 0}));
  // Only the perpendicular parts count: both vectors reduce to +x, so the twist is zero.
  expect_quat(*_twist_onto({0, 0, 1}, {1, 0, 5}, {3, 0, -1}), {0.0, 0.0, 0.0, 1.0});
  expect_quat(*_twist_onto({0, 0, 1}, {1, 0, 0}, {-1, 0, 0}),
              {0.0, 0.0, 1.0, 6.123233995736766e-17});

  EXPECT_DOUBLE_EQ(_twist_angle_rad(_axis_angle_quat({0, 0, 1}, 0.5), {0, 0, 1}), 0.5);
  EXPECT_EQ(_twist_angle_rad({0.0, 0.0, 0.0, 1.0}, {0, 0, 1}), 0.0);
  // The angle is not wrapped: the negated identity reads as a full turn, 2π, where the identity
  // reads 0.
  EXPECT_EQ(_twist_angle_rad({0.0, 0.0, 0.0, -1.0}, {0, 0, 1}), 6.283185307179586);
  expect_quat(_axis_angle_quat({1, 0, 0}, kPi), {1.0, 0.0, 0.0, 6.123233995736766e-17});
}

TEST(RotationMath, RodriguesAgreesWithTheQuaternionRotation) {
  // The x component is cos(π/2) in double precision, which is not quite zero.
  const Vec3 r = _rotate_about_axis({1, 0, 0}, {0, 0, 1}, kPi / 2);
  EXPECT_EQ(r, (Vec3{6.123233995736766e-17, 1.0, 0.0}));
  EXPECT_EQ(_rotate_about_axis({0.3, -2, 5}, {0, 0, 1}, 0.0), (Vec3{0.3, -2, 5}));
  // The axis is brought to unit length first, as both formulas compared below take a unit axis.
  const Vec3 axis = *_v_norm({1, 2, -0.5});
  const Vec3 v = {0.4, -0.1, 0.9};
  expect_vec(_rotate_about_axis(v, axis, 1.3), _q_rot(_axis_angle_quat(axis, 1.3), v), 1e-15);
}

}  // namespace
}  // namespace edge
