// Fixtures of the output tests: bodies and hands built in the avatar output
// frame, the bone_solve section and one whole body cycle.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/core/logging.h"
#include "edge/output/bone_types.h"
#include "edge/output/rotation_math.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/pnp_solver.h"
#include "tests/edge/output/osc_wire.h"

namespace edge::output_test {

constexpr double kDeg = std::numbers::pi / 180.0;

// The messages one module's logger writes while this lives.
class LogLines {
 public:
  explicit LogLines(const std::string& logger)
      : _logger(get_logger(logger)),
        _sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    _sink->set_pattern("%l|%v");
    _logger->sinks().push_back(_sink);
  }
  ~LogLines() { std::erase(_logger->sinks(), _sink); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The texts logged at `level` ("info", "warning") since the last clear().
  std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> out;
    const std::vector<std::string> all = _sink->last_formatted();
    const std::string prefix = level + "|";
    for (std::size_t i = _skip; i < all.size(); ++i) {
      std::string line = all[i];
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  bool empty() const { return _sink->last_formatted().size() == _skip; }
  void clear() { _skip = _sink->last_formatted().size(); }

 private:
  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink;
  std::size_t _skip = 0;
};

// ---- bodies ----

// A standing body in T-pose in the avatar output frame (+x its own right, +y
// up, +z facing), hip midpoint at the origin, every landmark at `vis`. The
// shoulders lean forward by the pose model's torso lean, so the solved hips
// and spine are the identity.
struct TPoseBody {
  std::array<Vec3, 33> u{};
  std::array<double, 33> vis{};

  explicit TPoseBody(double v = 0.9) {
    vis.fill(v);
    const double sy = 0.5 * std::cos(18.0 * kDeg);
    const double sz = 0.5 * std::sin(18.0 * kDeg);
    u[0] = {0.0, sy + 0.25, sz + 0.1};
    u[1] = {-0.03, sy + 0.28, sz + 0.08};
    u[2] = {0.03, sy + 0.28, sz + 0.08};
    u[3] = {-0.08, sy + 0.25, sz};
    u[4] = {0.08, sy + 0.25, sz};
    u[5] = {-0.2, sy, sz};
    u[6] = {0.2, sy, sz};
    u[7] = {-0.5, sy, sz};
    u[8] = {0.5, sy, sz};
    u[9] = {-0.8, sy, sz};
    u[10] = {0.8, sy, sz};
    u[11] = {-0.1, 0.0, 0.0};
    u[12] = {0.1, 0.0, 0.0};
    u[13] = {-0.1, -0.45, 0.0};
    u[14] = {0.1, -0.45, 0.0};
    u[15] = {-0.1, -0.9, 0.0};
    u[16] = {0.1, -0.9, 0.0};
    for (int i = 17; i <= 22; ++i) u[i] = {0.01 * (i - 20), sy + 0.22, sz + 0.09};
    u[23] = {-0.9, sy, sz - 0.03};
    u[24] = {0.9, sy, sz - 0.03};
    u[25] = {-0.9, sy, sz};
    u[26] = {0.9, sy, sz};
    u[27] = {-0.85, sy, sz + 0.04};
    u[28] = {0.85, sy, sz + 0.04};
    u[29] = {-0.1, -0.95, -0.05};
    u[30] = {0.1, -0.95, -0.05};
    u[31] = {-0.1, -0.95, 0.15};
    u[32] = {0.1, -0.95, 0.15};
  }

  // The body world landmarks the pose model would give: the output frame negated.
  std::vector<WorldPoint> world() const {
    std::vector<WorldPoint> out;
    for (std::size_t i = 0; i < 33; ++i) out.push_back({-u[i][0], -u[i][1], -u[i][2], vis[i]});
    return out;
  }
  // The same points as camera-space joints of a solved pose, moved by `offset`
  // (in the output frame).
  std::vector<std::array<double, 3>> camera(const Vec3& offset = {0, 0, -2.5}) const {
    std::vector<std::array<double, 3>> out;
    for (const Vec3& p : u) {
      out.push_back({-(p[0] + offset[0]), -(p[1] + offset[1]), -(p[2] + offset[2])});
    }
    return out;
  }
};

// ---- hands ----

// A hand in its rest pose in the output frame: along the side's rest axis,
// palm down, thumb forward along 45 degrees, fingers straight.
inline std::array<Vec3, 21> rest_hand(HandSide side) {
  const double sx = side == HandSide::Left ? -1.0 : 1.0;
  std::array<Vec3, 21> u{};
  u[0] = {0, 0, 0};
  for (int j = 1; j <= 4; ++j) u[j] = {sx * 0.1 * j, 0.0, 0.1 * j};
  const double across[4] = {0.2, 0.0, -0.2, -0.4};
  for (int f = 0; f < 4; ++f) {
    for (int j = 0; j < 4; ++j) u[5 + 4 * f + j] = {sx * (0.8 + 0.2 * j), 0.0, across[f]};
  }
  return u;
}

// Every point turned by `rad` about the unit `axis` through the wrist.
inline std::array<Vec3, 21> rolled(std::array<Vec3, 21> u, const Vec3& axis, double rad) {
  for (Vec3& p : u) p = _rotate_about_axis(p, axis, rad);
  return u;
}

// Hand points back to the landmarks the hand tracker reports (x and z on
// the frame-width scale, y downwards), shifted to `at` in image fractions.
inline HandLandmarks to_landmarks(const std::array<Vec3, 21>& u, double aspect = 1.0,
                                  std::array<double, 2> at = {0.5, 0.5}, double scale = 0.1) {
  HandLandmarks lm{};
  for (std::size_t i = 0; i < 21; ++i) {
    lm[i] = {at[0] + scale * u[i][0] / aspect, at[1] - scale * u[i][1], -scale * u[i][2] / aspect};
  }
  return lm;
}

inline HandResult live_hand(const HandLandmarks& lm) {
  HandResult h;
  h.hand_present = true;
  h.landmarks = lm;
  return h;
}

// The bone_solve section of the tests.
inline ojson bone_solve_cfg() {
  return {{"vis_enter", 0.6},
          {"vis_exit", 0.4},
          {"forearm_roll_split", 0.5},
          {"head_pitch_deg", 18.6},
          {"head_pitch_ray_deg", 6.4},
          {"chirality_lever_min", 0.15},
          {"chirality_facing_min", 0.35},
          {"handoff_blend_ms", 200},
          {"handoff_hysteresis_ms", 250},
          {"handoff_reappear_ms", 400}};
}

inline Quat about_z(double deg) { return _axis_angle_quat({0, 0, 1}, deg * kDeg); }

inline double qdot(const Quat& a, const Quat& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}
// The angle between two rotations, degrees.
inline double angle_deg(const Quat& a, const Quat& b) {
  return 2.0 * std::acos(std::min(1.0, std::fabs(qdot(a, b)))) / kDeg;
}

// ---- one body cycle ----

constexpr int kW = 640;
constexpr int kH = 480;

// A person with all 33 landmarks seen, in a 640 x 480 frame.
inline BodyResult full_body() {
  BodyResult b;
  b.person_present = true;
  for (int i = 0; i < 33; ++i) {
    b.keypoints_px.push_back({10.0 + 10 * i, 20.0 + 5 * i, 0.5 + i / 100.0});
  }
  b.keypoints_world_m = TPoseBody().world();
  return b;
}

inline Pose3DResult valid_pose() {
  Pose3DResult p;
  p.valid = true;
  p.translation_m = {0.1, -0.2, 2.5};
  p.rotation_deg = {10.0, -20.0, 30.0};
  p.distance_m = 2.51;
  p.reproj_error_px = 1.25;
  p.keypoints_cam_m = TPoseBody().camera();
  return p;
}

inline HandsMap two_hands() {
  return {{HandSide::Left, live_hand(to_landmarks(rest_hand(HandSide::Left)))},
          {HandSide::Right, live_hand(to_landmarks(rest_hand(HandSide::Right)))}};
}

}  // namespace edge::output_test
