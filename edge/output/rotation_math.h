// The vector and quaternion operations of the skeleton solve, and with them
// its conventions: quaternions (x, y, z, w); right-handed axes; _q_mul(a, b)
// applies b first, then a; a rotation matrix is handed over as its columns
// (right, up, forward). Pure functions; none normalises what it is given.
#pragma once

#include <optional>

#include "edge/output/bone_types.h"

namespace edge {

double _v_dot(const Vec3& a, const Vec3& b);
Vec3 _v_cross(const Vec3& a, const Vec3& b);
// The unit vector, or none for a vector shorter than 1e-06.
std::optional<Vec3> _v_norm(const Vec3& v);
Quat _q_mul(const Quat& a, const Quat& b);
Quat _q_conj(const Quat& q);
// v rotated by the unit quaternion q.
Vec3 _q_rot(const Quat& q, const Vec3& v);
// The shortest-arc rotation carrying the unit `rest_dir` onto the unit
// `actual_dir`; a half turn about an axis across `rest_dir` when they are opposite.
Quat _swing_quat(const Vec3& rest_dir, const Vec3& actual_dir);
// The rotation whose matrix has the columns right, up, forward (Shepperd's
// method); exact for an orthonormal right-handed frame.
Quat _quat_from_frame(const Vec3& right, const Vec3& up, const Vec3& forward);
// The rotation about the unit `axis` that best carries `have` onto `want`, or
// none when either lies along the axis.
std::optional<Quat> _twist_onto(const Vec3& axis, const Vec3& have, const Vec3& want);
// The signed angle of q's twist about the unit `axis`, radians, not wrapped.
double _twist_angle_rad(const Quat& q, const Vec3& axis);
Quat _axis_angle_quat(const Vec3& axis, double rad);
// v turned by `rad` about the unit `axis` (Rodrigues).
Vec3 _rotate_about_axis(const Vec3& v, const Vec3& axis, double rad);

}  // namespace edge
