/*
 * Sends a body cycle as up to two streams, plain OSC values and VMC bone messages, each switched
 * by live settings. send_body has the messages built; OSC groups are split into datagram-sized
 * bundles while a VMC cycle stays in one, and both end in _send, which resolves the host, sends
 * and keeps the error state. Send failures are recorded and logged, whereas a missing 3-D pose or
 * a zero frame size throws.
 */
#include "edge/output/osc_output.h"

#include <array>
#include <chrono>

#include "edge/core/coords.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/output/bone_solve.h"
#include "edge/output/osc_encoding.h"

namespace edge {

namespace {

// How long a name lookup is reused before the name service is asked again.
constexpr double kResolveRefreshS = 5.0;
constexpr std::size_t kResolvedKept = 4;

std::shared_ptr<spdlog::logger> logger() {
  static auto log = get_logger("edge.osc_output");
  return log;
}

// The fixed address texts, made once: every cycle sends the same few hundred.
struct Addresses {
  std::array<std::array<std::string, 3>, kNumLandmarks> d2;                         // x, y, vis
  std::array<std::array<std::string, 4>, kNumLandmarks> d3;                         // x, y, z, vis
  std::array<std::array<std::array<std::string, 2>, kHandLandmarkCount>, 2> hand;  // x, y
};

const Addresses& addresses() {
  // A function-local static is built on the first call, and the language makes concurrent first
  // calls wait until it is complete.
  static const Addresses a = [] {
    Addresses out;
    for (std::size_t i = 0; i < kNumLandmarks; ++i) {
      const std::string name(LANDMARK_NAMES[i]);
      out.d2[i] = {"/quillmote/2d/" + name + "/x", "/quillmote/2d/" + name + "/y",
                   "/quillmote/2d/" + name + "/vis"};
      out.d3[i] = {"/quillmote/3d/" + name + "/x", "/quillmote/3d/" + name + "/y",
                   "/quillmote/3d/" + name + "/z", "/quillmote/3d/" + name + "/vis"};
    }
    for (int s = 0; s < 2; ++s) {
      const std::string side = s == 0 ? "left" : "right";
      for (int i = 0; i < kHandLandmarkCount; ++i) {
        const std::string base = "/quillmote/hand/" + side + "/" + std::to_string(i);
        out.hand[s][i] = {base + "/x", base + "/y"};
      }
    }
    return out;
  }();
  return a;
}

std::size_t landmark_index(std::size_t i) {
  if (i >= kNumLandmarks) {
    throw IndexError("landmark " + std::to_string(i) + " has no name (" +
                     std::to_string(kNumLandmarks) + " landmarks)");
  }
  return i;
}

double ratio(double value, int size) {
  // Floating-point division by zero would put an infinity or NaN on the wire, so a zero frame size
  // is an error instead.
  if (size == 0) throw ZeroDivisionError("float division by zero");
  return value / size;
}

bool occluded(const BodyResult& body, std::size_t i) {
  // When the flag list is shorter than the landmarks, or empty, the landmarks past its end count
  // as visible.
  return i < body.keypoints_occluded.size() && body.keypoints_occluded[i];
}

// One live `output` key through the settings reader, read when it is needed.
SettingsReader output_now(const Section& out) { return SettingsReader(out.get(), "output"); }

}  // namespace

ojson to_json(const OutputStats& stats) {
  ojson out = ojson::object();
  out["osc_packets"] = stats.osc_packets;
  out["vmc_packets"] = stats.vmc_packets;
  out["last_send_ts_ms"] = stats.last_send_ts_ms;
  out["last_error"] = stats.last_error;
  return out;
}

double OscOutput::steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Members initialise in declaration order, so _clock has to be declared before _t0, which calls
// it, and _cfg_raw before _output.
OscOutput::OscOutput(std::function<RawSnapshot()> cfg_raw, Clock monotonic)
    : _cfg_raw(std::move(cfg_raw)),
      _output(_cfg_raw, "output"),
      _clock(std::move(monotonic)),
      _t0(_clock()),
      _last_error_cell(std::make_shared<const std::string>()) {}

OscOutput::OscOutput(const EdgeConfig& cfg, Clock monotonic)
    : OscOutput(cfg.raw_source(), std::move(monotonic)) {}

// Each value is loaded on its own, so a snapshot taken during a send may pair a new packet count
// with the previous timestamp.
OutputStats OscOutput::counters() const {
  OutputStats s;
  s.osc_packets = _osc_packets.load();
  s.vmc_packets = _vmc_packets.load();
  s.last_send_ts_ms = _last_send_ts_ms.load();
  if (const auto text = _last_error_cell.load()) s.last_error = *text;
  return s;
}

void OscOutput::send_body(const BodyResult& body, const Pose3DResult* pose3d, int frame_w,
                          int frame_h, std::int64_t timestamp_ms, const BoneMap* bones,
                          const HandsMap* hands) {
  const Section& out = _output;
  const bool osc_on = output_now(out).truth("osc_enabled");
  const bool vmc_on = output_now(out).truth("vmc_enabled");
  if (!osc_on && !vmc_on) return;
  if (osc_on) _send_osc(out, body, pose3d, frame_w, frame_h, hands);
  if (vmc_on) {
    // A given map is used even when empty, and then reports no tracking. Only a null pointer leads
    // to a solve here, from world landmarks alone with the default thresholds; an empty landmark
    // list skips it, because the solve throws for fewer than 33.
    if (bones != nullptr) {
      _send_vmc(out, pose3d, *bones);
    } else {
      const BoneMap derived =
          body.keypoints_world_m.empty() ? BoneMap{} : vmc_bone_rotations(body.keypoints_world_m);
      _send_vmc(out, pose3d, derived);
    }
  }
  // Also reached when a send failed, since _send reports that by its return value; an exception
  // skips it, as does having both streams off.
  _last_send_ts_ms.store(timestamp_ms);
}

void OscOutput::_send_osc(const Section& out, const BodyResult& body, const Pose3DResult* pose3d,
                          int frame_w, int frame_h, const HandsMap* hands) {
  const Addresses& addr = addresses();
  const std::string host = output_now(out).text("osc_host");
  const int port = output_now(out).integer("osc_port");
  const double person = body.person_present ? 1.0 : 0.0;

  std::vector<const SideHand*> body_hands;
  if (hands != nullptr) {
    for (const SideHand& h : *hands)
      if (h.result.landmarks) body_hands.push_back(&h);
  }

  if (output_now(out).truth("osc_send_2d")) {
    std::vector<std::string> list2d;
    list2d.reserve(1 + 3 * body.keypoints_px.size());
    list2d.push_back(osc_message_f("/quillmote/person", person));
    for (std::size_t i = 0; i < body.keypoints_px.size(); ++i) {
      if (occluded(body, i)) continue;
      const auto& names = addr.d2[landmark_index(i)];
      const KeypointPx& p = body.keypoints_px[i];
      // Pixels become fractions of the frame: x = 320 in a frame 640 wide is sent as 0.5. The hand
      // landmarks below are fractions already.
      list2d.push_back(osc_message_f(names[0], ratio(p[0], frame_w)));
      list2d.push_back(osc_message_f(names[1], ratio(p[1], frame_h)));
      list2d.push_back(osc_message_f(names[2], p[2]));
    }
    if (!body_hands.empty()) {
      std::vector<std::string> hand_list;
      hand_list.reserve(body_hands.size() * 2 * kHandLandmarkCount);
      for (const SideHand* h : body_hands) {
        const auto& names = addr.hand[h->side == HandSide::Left ? 0 : 1];
        const HandLandmarks& lm = *h->result.landmarks;
        for (std::size_t i = 0; i < lm.size(); ++i) {
          hand_list.push_back(osc_message_f(names[i][0], lm[i][0]));
          hand_list.push_back(osc_message_f(names[i][1], lm[i][1]));
        }
      }
      _send_group(hand_list, host, port);
    }
    _send_group(list2d, host, port);
  }

  if (output_now(out).truth("osc_send_3d")) {
    // A null pose is an error, but a pose marked invalid is normal and sends only the person and
    // valid messages. Any 2-D groups have been handed to _send_group by this point.
    if (pose3d == nullptr) throw ValueError("osc_send_3d is on but no 3-D pose was given");
    std::vector<std::string> list3d;
    list3d.push_back(osc_message_f("/quillmote/person", person));
    list3d.push_back(osc_message_f("/quillmote/3d/valid", pose3d->valid ? 1.0 : 0.0));
    if (pose3d->valid) {
      // The 10 counts the two messages above plus position, rotation, distance and quality: 2 + 3
      // + 3 + 2.
      list3d.reserve(10 + 4 * pose3d->keypoints_cam_m.size());
      const auto pos = camera_to_unity(pose3d->translation_m);
      list3d.push_back(osc_message_f("/quillmote/3d/position/x", pos[0]));
      list3d.push_back(osc_message_f("/quillmote/3d/position/y", pos[1]));
      list3d.push_back(osc_message_f("/quillmote/3d/position/z", pos[2]));
      list3d.push_back(osc_message_f("/quillmote/3d/rotation/x", -pose3d->rotation_deg[0]));
      list3d.push_back(osc_message_f("/quillmote/3d/rotation/y", -pose3d->rotation_deg[1]));
      list3d.push_back(osc_message_f("/quillmote/3d/rotation/z", -pose3d->rotation_deg[2]));
      list3d.push_back(osc_message_f("/quillmote/3d/distance", pose3d->distance_m));
      list3d.push_back(osc_message_f("/quillmote/3d/quality", pose3d->reproj_error_px));
      for (std::size_t i = 0; i < pose3d->keypoints_cam_m.size(); ++i) {
        if (occluded(body, i)) continue;
        const auto& names = addr.d3[landmark_index(i)];
        const auto p = camera_to_unity(pose3d->keypoints_cam_m[i]);
        list3d.push_back(osc_message_f(names[0], p[0]));
        list3d.push_back(osc_message_f(names[1], p[1]));
        list3d.push_back(osc_message_f(names[2], p[2]));
        // Visibility comes from the pixel landmark of the same index, so its message is left out
        // when that list is shorter.
        if (i < body.keypoints_px.size()) {
          list3d.push_back(osc_message_f(names[3], body.keypoints_px[i][2]));
        }
      }
    }
    _send_group(list3d, host, port);
  }
}

void OscOutput::_send_group(const std::vector<std::string>& messages, const std::string& host,
                            int port) {
  // A bundle that fails is not counted, and the remaining ones are still tried.
  for (const std::string& bundle : osc_bundles_within_mtu(messages)) {
    if (_send(bundle, host, port, "osc")) ++_osc_packets;
  }
}

void OscOutput::_send_vmc(const Section& out, const Pose3DResult* pose3d, const BoneMap& bones) {
  const std::string host = output_now(out).text("vmc_host");
  const int port = output_now(out).integer("vmc_port");
  const double t = _clock() - _t0;
  // An empty map still sends the two status messages, with 0 as the last argument of the first, so
  // the stream goes on while nobody is tracked.
  const int tracking = bones.empty() ? 0 : 1;

  std::vector<std::string> messages;
  messages.reserve(3 + bones.size());
  messages.push_back(osc_message("/VMC/Ext/OK", {1, 3, 0, tracking}));
  messages.push_back(osc_message("/VMC/Ext/T", {t}));
  if (!bones.empty()) {
    // Without a valid pose the root stays at the origin while the bones still turn.
    std::array<double, 3> root{0.0, 0.0, 0.0};
    if (pose3d != nullptr && pose3d->valid) root = camera_to_unity(pose3d->translation_m);
    // The zeros are written 0.0 because OscArg takes its type tag from the C++ type: a plain 0
    // would go out as an integer. The root carries a position with the identity rotation; bones
    // carry a rotation with a zero position.
    messages.push_back(
        osc_message("/VMC/Ext/Root/Pos", {"root", root[0], root[1], root[2], 0.0, 0.0, 0.0, 1.0}));
    for (const auto& [name, q] : bones) {
      messages.push_back(
          osc_message("/VMC/Ext/Bone/Pos", {name, 0.0, 0.0, 0.0, q[0], q[1], q[2], q[3]}));
    }
  }
  // One datagram per cycle, whatever its size: avatar programs apply a
  // cycle's bones together.
  if (_send(osc_bundle(messages), host, port, "vmc")) ++_vmc_packets;
}

// Yields the address or the lookup's error text. Both are cached, so an unknown host is not looked
// up again for every packet. The reference points into _resolved and must not be kept past the
// next call, which may change that list.
const std::variant<std::uint32_t, std::string>& OscOutput::_resolve(const std::string& host) {
  const double now = _clock();
  for (Resolved& r : _resolved) {
    if (r.host != host) continue;
    // An entry stamped at 10.0 s serves up to and including 15.0 and is looked up again after
    // that, keeping its place in the list.
    if (now - r.at_s > kResolveRefreshS) {
      r.address = resolve_ipv4(host);
      r.at_s = now;
    }
    return r.address;
  }
  // Drops the entry added longest ago, however recently it was used, before a fifth goes in.
  if (_resolved.size() >= kResolvedKept) _resolved.erase(_resolved.begin());
  _resolved.push_back(Resolved{host, now, resolve_ipv4(host)});
  return _resolved.back().address;
}

void OscOutput::_set_error(std::string text) {
  // Every successful send sets an empty text, so stopping when nothing changed spares an
  // allocation per packet. Otherwise a fresh immutable string is swapped in, and a reader holding
  // the old one keeps it intact.
  if (text == _last_error) return;
  _last_error = std::move(text);
  _last_error_cell.store(std::make_shared<const std::string>(_last_error));
}

bool OscOutput::_send(std::string_view packet, const std::string& host, int port,
                      std::string_view kind) {
  std::optional<std::string> error;
  // The range is checked before the cast to 16 bits, which would turn 65536 into port 0.
  if (port < 0 || port > 65535) {
    error = "port must be 0-65535";
  } else {
    const auto& address = _resolve(host);
    if (const auto* message = std::get_if<std::string>(&address)) {
      error = *message;
    } else {
      error =
          _sock.send_to(packet, std::get<std::uint32_t>(address), static_cast<std::uint16_t>(port));
    }
  }
  if (error) {
    // The text is set before the log call, which prints it. _had_error limits logging to changes
    // between working and failing, so a dead host does not add a line per packet. Both streams
    // share the text and the flag, which therefore describe the latest send.
    _set_error(std::string(kind) + " -> " + host + ":" + std::to_string(port) + ": " + *error);
    if (!_had_error) {
      logger()->warn("Output send now failing: {}", _last_error);
      _had_error = true;
    }
    return false;
  }
  if (_had_error) {
    logger()->info("Output send recovered ({} -> {}:{})", kind, host, port);
    _had_error = false;
  }
  _set_error("");
  return true;
}

}  // namespace edge
