// Fixtures of the output tests: bodies and hands built in the avatar output
// frame, the bone_solve section, a UDP receiver on 127.0.0.1 and a small OSC
// reader for what it receives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/core/logging.h"
#include "edge/output/bone_types.h"
#include "edge/output/rotation_math.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/pnp_solver.h"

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

// ---- the wire ----

// A UDP socket bound to 127.0.0.1 on a free port, collecting datagrams.
class UdpReceiver {
 public:
  UdpReceiver() : _fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (_fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      throw std::runtime_error("bind");
    }
    socklen_t len = sizeof(a);
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    _port = ntohs(a.sin_port);
    int big = 1 << 22;
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
  ~UdpReceiver() { ::close(_fd); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  int port() const { return _port; }

  // Datagrams until `count` have arrived or nothing came for `quiet_ms`
  // (loopback delivers within the send call, so a short wait suffices).
  std::vector<std::string> receive(std::size_t count, int quiet_ms = 30) {
    std::vector<std::string> out;
    std::string buf(65536, '\0');
    while (out.size() < count) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) break;
      const ssize_t n = ::recv(_fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whatever is waiting now.
  std::vector<std::string> drain() { return receive(1u << 20, 20); }

 private:
  int _fd;
  int _port = 0;
};

using OscValue = std::variant<float, std::int32_t, std::string>;

struct OscMessage {
  std::string address;
  std::string tags;
  std::vector<OscValue> args;
};

namespace detail {
inline std::uint32_t be32(const std::string& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("short OSC packet");
  return (std::uint32_t(std::uint8_t(b[at])) << 24) |
         (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
inline std::string str(const std::string& b, std::size_t& at) {
  const std::size_t end = b.find('\0', at);
  if (end == std::string::npos) throw std::runtime_error("unterminated OSC string");
  std::string s = b.substr(at, end - at);
  at = (end / 4 + 1) * 4;
  return s;
}
inline OscMessage message(const std::string& b) {
  std::size_t at = 0;
  OscMessage m;
  m.address = str(b, at);
  m.tags = str(b, at);
  for (char t : m.tags.substr(1)) {
    if (t == 'f') {
      m.args.emplace_back(std::bit_cast<float>(be32(b, at)));
      at += 4;
    } else if (t == 'i') {
      m.args.emplace_back(static_cast<std::int32_t>(be32(b, at)));
      at += 4;
    } else if (t == 's') {
      m.args.emplace_back(str(b, at));
    } else {
      throw std::runtime_error("unknown OSC tag");
    }
  }
  if (at != b.size()) throw std::runtime_error("trailing bytes in OSC message");
  return m;
}
}  // namespace detail

// The messages of one datagram: a bundle's elements, or a lone message.
inline std::vector<OscMessage> decode(const std::string& packet) {
  std::vector<OscMessage> out;
  if (packet.rfind(std::string("#bundle\0", 8), 0) != 0) {
    out.push_back(detail::message(packet));
    return out;
  }
  if (packet.substr(8, 8) != std::string("\0\0\0\0\0\0\0\1", 8)) {
    throw std::runtime_error("bundle time tag is not 'immediately'");
  }
  std::size_t at = 16;
  while (at < packet.size()) {
    const std::uint32_t n = detail::be32(packet, at);
    at += 4;
    if (at + n > packet.size()) throw std::runtime_error("bundle element past the end");
    out.push_back(detail::message(packet.substr(at, n)));
    at += n;
  }
  return out;
}

inline float f(const OscMessage& m, std::size_t i = 0) { return std::get<float>(m.args.at(i)); }

}  // namespace edge::output_test
