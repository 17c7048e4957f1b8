// Developer check of the body-tracking output path on a recorded take: the
// real pose landmarker, the metric 3-D solve, the hand landmarker on both
// wrists, then the bone solve, seam handoff and bone filter, and the
// transmitter sending OSC and VMC to receivers of its own on 127.0.0.1. It
// reads the VMC stream back off the wire and reports the send rate, the
// datagrams per body cycle and how the bone rotations behave from frame to
// frame. With --check it exits 1 when a rotation is not finite, not of unit
// length or steps further than the bone filter's limit allows, and 77 when
// the video or a model is missing.
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <numbers>
#include <opencv2/videoio.hpp>
#include <string>

#include "edge/core/config.h"
#include "edge/output/bone_filter.h"
#include "edge/output/bone_solve.h"
#include "edge/output/osc_output.h"
#include "edge/output/seam_handoff.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/hand_crop.h"
#include "edge/tracking/hand_tracker.h"
#include "edge/tracking/pnp_solver.h"
#include "tests/edge/output/osc_wire.h"

namespace {

using namespace edge;

// Distinct from 1, so that a caller can tell a missing video or model from a failed check.
constexpr int kSkip = 77;

const char* kUsage =
    "usage: vmc_video_run --video FILE [--pose-model FILE] [--hand-model FILE] [--check]\n";

// Returns the angle in degrees of the rotation leading from a to b, both taken as unit
// quaternions. Since q and -q are the same rotation, the absolute value drops the sign; the caller
// looks for sign flips itself. Identity against a quarter turn gives a dot of 0.7071, acos 45
// degrees, doubled 90. The cap at 1.0 keeps rounding from pushing acos out of its domain. A NaN
// dot also comes out of std::min as 1.0, hence angle 0, so non-finite input has to be caught by
// the norm test in main.
double angle_deg(const Quat& a, const Quat& b) {
  const double d = std::fabs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]);
  return 2.0 * std::acos(std::min(1.0, d)) * 180.0 / std::numbers::pi;
}

// The bones of one received VMC bundle, in their order.
std::vector<std::pair<std::string, Quat>> vmc_bones(const std::string& packet) {
  std::vector<std::pair<std::string, Quat>> out;
  for (const output_test::OscMessage& m : output_test::decode(packet)) {
    if (m.address != "/VMC/Ext/Bone/Pos") continue;
    Quat q{};
    // Argument 0 is the bone name, 1 to 3 are passed over, and 4 to 7 hold the quaternion. A
    // message with too few arguments or other types throws here instead of yielding a made-up
    // rotation.
    for (int c = 0; c < 4; ++c) q[c] = std::get<float>(m.args.at(4 + c));
    out.emplace_back(std::get<std::string>(m.args.at(0)), q);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string video, pose_model = "models/pose_landmarker_lite.task",
                     hand_model = "models/hand_landmarker.task";
  bool check = false;
  // An option that needs a value but stands last fails the i + 1 < argc test and ends in the usage
  // branch, as an unknown argument does.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--check") {
      check = true;
    } else if ((a == "--video" || a == "--pose-model" || a == "--hand-model") && i + 1 < argc) {
      (a == "--video" ? video : a == "--pose-model" ? pose_model : hand_model) = argv[++i];
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (video.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  cv::VideoCapture capture(video);
  if (!capture.isOpened()) {
    std::cout << "SKIP: cannot open " << video << "\n";
    return kSkip;
  }
  const int w = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
  const int h = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
  // Containers without a frame rate report 0; 30 keeps the divisions by fps below defined.
  const double fps = capture.get(cv::CAP_PROP_FPS) > 0 ? capture.get(cv::CAP_PROP_FPS) : 30.0;

  std::ifstream tuning_file(std::string(QM_SOURCE_DIR) + "/edge/config/tuning.json");
  const ojson tuning = ojson::parse(tuning_file);
  // The settings are resolved against the frame height, so the video has to be open before the
  // detector can be built.
  BodyDetector detector(resolve_config(tuning.at("body_detection"), h));
  if (!detector.initialize(pose_model)) {
    std::cout << "SKIP: the pose landmarker does not load " << pose_model << "\n";
    return kSkip;
  }
  // One tracker per side, because each is updated with the crop of its own wrist.
  std::map<HandSide, std::unique_ptr<HandTracker>> trackers;
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    trackers[side] =
        std::make_unique<HandTracker>(tuning.at("roi").at("hand_result_cache_ms").get<double>());
    if (!trackers[side]->initialize(hand_model)) {
      std::cout << "SKIP: the hand landmarker does not load " << hand_model << "\n";
      return kSkip;
    }
  }
  PnPSolver solver(tuning.at("camera_intrinsics"), tuning.at("body_3d"));
  const BoneSolveSettings solve(tuning.at("bone_solve"));
  SeamHandoff seam(tuning.at("bone_solve"));
  const ojson& smoothing = tuning.at("body_detection").at("bone_smoothing");
  BoneFilter filter(smoothing, "body_detection.bone_smoothing");
  const double max_step_deg_s = smoothing.at("max_step_deg_per_s").get<double>();
  // Lives outside the frame loop and is handed by pointer to every bone solve, so what the solve
  // keeps in it carries over to the next frame.
  GateState gates;

  // The receivers come first: the ports they listen on are read into the configuration that the
  // transmitter is built from.
  output_test::UdpReceiver osc_rx, vmc_rx;
  auto cfg = EdgeConfig::from_json({{"output",
                                     {{"osc_enabled", true},
                                      {"osc_host", "127.0.0.1"},
                                      {"osc_port", osc_rx.port()},
                                      {"osc_send_2d", true},
                                      {"osc_send_3d", true},
                                      {"vmc_enabled", true},
                                      {"vmc_host", "127.0.0.1"},
                                      {"vmc_port", vmc_rx.port()}}}});
  OscOutput out(*cfg);

  int frames = 0, cycles_with_bones = 0, cycles_with_hand_bones = 0, bad_quats = 0, jumps = 0;
  long long osc_datagrams = 0, vmc_datagrams = 0, osc_bytes = 0;
  // The minimums start at the largest size_t, so the first cycle replaces them.
  std::size_t osc_min = ~std::size_t{0}, osc_max = 0, vmc_min = ~std::size_t{0}, vmc_max = 0;
  std::size_t max_bones = 0;
  double max_step_seen = 0.0, send_seconds = 0.0;
  std::string worst_bone;
  std::map<std::string, Quat> previous;  // the last bundle's bones
  // Whole milliseconds, 33 at 30 fps. The same rounded value advances the timestamps and scales
  // the limit, so the filter and the check work with the same interval. A maximum of 600 deg/s
  // would allow 600 * 33 / 1000 = 19.8 degrees per frame.
  const auto frame_ms = static_cast<std::int64_t>(std::llround(1000.0 / fps));
  const double limit_deg = max_step_deg_s * static_cast<double>(frame_ms) / 1000.0;

  cv::Mat frame;
  // Timestamps are made up from the frame count, not read from the container, which makes them
  // evenly spaced and independent of how fast this loop runs.
  for (std::int64_t ts = 1000; capture.read(frame); ts += frame_ms, ++frames) {
    const BodyResult body = detector.update(frame, ts);
    HandsMap hands;
    for (HandSide side : {HandSide::Left, HandSide::Right}) {
      // Stays empty when there is no wrist crop. The tracker is updated all the same, so it sees
      // every timestamp and hands always holds both sides.
      std::optional<RoiResult> roi;
      if (const auto box = wrist_crop(body, side, w, h)) {
        roi = RoiResult{};
        roi->crop_x1 = (*box)[0];
        roi->crop_y1 = (*box)[1];
        roi->crop_w = (*box)[2];
        roi->crop_h = (*box)[3];
      }
      hands.push_back({side, trackers[side]->update(frame, roi, ts)});
    }
    const Pose3DResult pose = solver.solve_body(body, w, h);
    HandSources sources;
    BoneMap bones;
    // Without world keypoints the bones and sources stay empty, yet the handoff and the filter
    // below still run for this timestamp.
    if (!body.keypoints_world_m.empty()) {
      bones = vmc_bone_rotations(body.keypoints_world_m, &pose, &hands, static_cast<double>(w) / h,
                                 &solve, &sources, &gates);
    }
    // The handoff works on the solved bones and the filter runs last, so the filter's output is
    // what goes on the wire and what the step limit is checked against.
    seam.apply(bones, sources, ts);
    bones = filter.apply(std::move(bones), ts);
    if (!bones.empty()) ++cycles_with_bones;
    if (bones.contains("LeftIndexProximal") || bones.contains("RightIndexProximal")) {
      ++cycles_with_hand_bones;
    }

    // Only send_body lies between the two clock readings; detection and solving are left out of
    // the reported cost.
    const double t0 = OscOutput::steady_seconds();
    out.send_body(body, &pose, w, h, ts, &bones, &hands);
    send_seconds += OscOutput::steady_seconds() - t0;

    // Drained after every send, so that the counts belong to this frame. A cycle from which
    // nothing arrives counts as 0 and pulls the minimum down.
    const std::vector<std::string> osc = osc_rx.drain();
    const std::vector<std::string> vmc = vmc_rx.drain();
    osc_datagrams += static_cast<long long>(osc.size());
    vmc_datagrams += static_cast<long long>(vmc.size());
    for (const std::string& p : osc) osc_bytes += static_cast<long long>(p.size());
    osc_min = std::min(osc_min, osc.size());
    osc_max = std::max(osc_max, osc.size());
    vmc_min = std::min(vmc_min, vmc.size());
    vmc_max = std::max(vmc_max, vmc.size());

    std::map<std::string, Quat> current;
    for (const std::string& p : vmc) {
      for (const auto& [name, q] : vmc_bones(p)) {
        const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        // The finiteness test is needed on its own, because a NaN norm would compare false against
        // the tolerance and pass as good.
        if (!std::isfinite(n) || std::fabs(n - 1.0) > 1e-5) ++bad_quats;
        // Only bones that were also in the last cycle are compared; one that newly appears or
        // comes back after a gap has no step to measure.
        if (const auto it = previous.find(name); it != previous.end()) {
          const Quat& a = it->second;
          // The signed dot is kept beside the angle, since angle_deg gives 0 for q followed by -q.
          // A negative value counts as a jump even when the rotation itself barely moved.
          const double dot = a[0] * q[0] + a[1] * q[1] + a[2] * q[2] + a[3] * q[3];
          const double step = angle_deg(a, q);
          if (step > max_step_seen) {
            max_step_seen = step;
            worst_bone = name;
          }
          // Floats on the wire: allow their rounding.
          if (dot < 0.0 || step > limit_deg + 0.05) ++jumps;
        }
        current[name] = q;
      }
      max_bones = std::max(max_bones, current.size());
    }
    // Replaced as a whole, not merged, so a bone missing from this cycle is forgotten and its next
    // appearance starts afresh.
    previous = std::move(current);
  }

  const OutputStats stats = out.counters();
  // A double of at least 1: the means below divide without truncating, and a video without frames
  // does not divide by zero.
  const double cycles = frames > 0 ? frames : 1;
  std::cout << "video " << video << ": " << frames << " frames " << w << "x" << h << " at " << fps
            << " fps\n"
            << "body cycles with bones: " << cycles_with_bones
            << ", with finger bones: " << cycles_with_hand_bones
            << ", most bones in one bundle: " << max_bones << "\n"
            << "OSC datagrams per cycle: min " << osc_min << ", mean " << osc_datagrams / cycles
            << ", max " << osc_max << " (mean " << osc_bytes / std::max(1.0, double(osc_datagrams))
            << " bytes)\n"
            << "VMC datagrams per cycle: min " << vmc_min << ", max " << vmc_max << "\n"
            << "send rate at the video's cadence: "
            << (osc_datagrams + vmc_datagrams) / cycles * fps << " datagrams/s ("
            << osc_datagrams / cycles * fps << " OSC + " << vmc_datagrams / cycles * fps
            << " VMC)\n"
            << "send_body mean cost: " << send_seconds / cycles * 1e6 << " us\n"
            << "counters: osc " << stats.osc_packets << ", vmc " << stats.vmc_packets
            << ", last error '" << stats.last_error << "'\n"
            << "largest frame-to-frame bone step: " << max_step_seen << " deg (" << worst_bone
            << "), limit " << limit_deg << " deg per " << frame_ms << " ms\n"
            << "non-unit or non-finite rotations: " << bad_quats
            << ", steps over the limit or sign flips: " << jumps << "\n";
  // Without --check the figures are only reported and do not affect the exit code.
  if (!check) return 0;
  // Bones must appear in more than half of the frames; the halving is integer, so 101 frames need
  // at least 51. A minimum and maximum of 1 mean exactly one VMC datagram in every cycle, and the
  // counter comparisons require that each datagram the transmitter counted was also received.
  const bool ok = frames > 0 && cycles_with_bones > frames / 2 && bad_quats == 0 && jumps == 0 &&
                  vmc_min == 1 && vmc_max == 1 && stats.osc_packets == osc_datagrams &&
                  stats.vmc_packets == vmc_datagrams && stats.last_error.empty();
  std::cout << (ok ? "CHECK OK\n" : "CHECK FAILED\n");
  return ok ? 0 : 1;
}
