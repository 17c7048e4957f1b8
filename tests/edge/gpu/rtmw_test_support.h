// Fixtures of the GPU detector's tests: a scripted whole-body model that
// returns canned 133-point arrays and records the boxes it was given, a
// standing person laid out in raw pixels, a scripted matte, and the settings.
#pragma once

#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "edge/core/config.h"
#include "edge/gpu/rtmw_backend.h"
#include "edge/gpu/rtmw_landmarks.h"
#include "edge/gpu/rtmw_runtime.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/pnp_solver.h"
#include "tests/edge/gpu/gpu_test_support.h"

namespace edge::rtmw_testing {

// One person's whole-body output.
struct WbPerson {
  // Every array is sized for the full point set from the start, so any whole-body index can be
  // written directly. The default score of 0.9 lies well above the min_keypoint_score of 0.3 in
  // rtmw_cfg; a test lowers single scores to make points weak.
  std::vector<std::array<double, 2>> px = std::vector<std::array<double, 2>>(NUM_WHOLEBODY);
  std::vector<double> score = std::vector<double>(NUM_WHOLEBODY, 0.9);
  // The wrapper's decoded depth; -Z_RANGE/4 is a root-relative 0.
  std::vector<double> depth = std::vector<double>(NUM_WHOLEBODY, -Z_RANGE / 4.0);

  // Landmark k of the 33 (through the map).
  std::array<double, 2>& lm(int k) { return px[static_cast<std::size_t>(RTMW_TO_QM33[k])]; }
  double& lm_score(int k) { return score[static_cast<std::size_t>(RTMW_TO_QM33[k])]; }
  // Moves the image points only; depth and scores stay as they are.
  void shift(double dx, double dy) {
    for (auto& p : px) {
      p[0] += dx;
      p[1] += dy;
    }
  }
};

// A person facing the camera, centred on `cx`, head top at `top`, `height`
// pixels tall; the person's left is on the image's right.
inline WbPerson standing(double cx, double top, double height) {
  WbPerson p;
  const double H = height;
  // Offsets are fractions of the person's height, so the figure scales as a whole. With
  // standing(640, 100, 560) the left shoulder lands at x = 640 + 0.12 * 560 = 707.2 and y = 100 +
  // 0.18 * 560 = 200.8.
  auto at = [&](int k, double dx, double dy) { p.lm(k) = {cx + dx * H, top + dy * H}; };
  at(NOSE, 0.0, 0.06);
  at(LEFT_EYE, 0.02, 0.045);
  at(RIGHT_EYE, -0.02, 0.045);
  at(LEFT_EAR, 0.045, 0.055);
  at(RIGHT_EAR, -0.045, 0.055);
  at(LEFT_SHOULDER, 0.12, 0.18);
  at(RIGHT_SHOULDER, -0.12, 0.18);
  at(LEFT_ELBOW, 0.15, 0.33);
  at(RIGHT_ELBOW, -0.15, 0.33);
  at(LEFT_WRIST, 0.16, 0.47);
  at(RIGHT_WRIST, -0.16, 0.47);
  at(LEFT_HIP, 0.07, 0.52);
  at(RIGHT_HIP, -0.07, 0.52);
  at(LEFT_KNEE, 0.07, 0.72);
  at(RIGHT_KNEE, -0.07, 0.72);
  at(LEFT_ANKLE, 0.07, 0.95);
  at(RIGHT_ANKLE, -0.07, 0.95);
  // Every other whole-body point near its body part.
  for (int i = FOOT_BASE; i < FACE_BASE; ++i)
    p.px[static_cast<std::size_t>(i)] = {cx + (i < 20 ? 0.08 : -0.08) * H, top + 0.97 * H};
  // The face points form a short horizontal row around cx: index 57 sits exactly on it, and at a
  // height of 560 each step is 0.224 pixels.
  for (int i = FACE_BASE; i < LEFT_HAND_BASE; ++i)
    p.px[static_cast<std::size_t>(i)] = {cx + 0.0004 * H * (i - 57), top + 0.07 * H};
  for (int side = 0; side < 2; ++side) {
    const int base = side == 0 ? LEFT_HAND_BASE : RIGHT_HAND_BASE;
    const double wx = cx + (side == 0 ? 0.16 : -0.16) * H;
    for (int j = 0; j < HAND_POINTS; ++j) {
      // Lays the points out in rows of five below the wrist; j / 5 is meant as integer division.
      // Point 7 gives fx = 0 and fy = 2, so it lies straight under the wrist by 0.02 of the
      // height.
      const double fx = (j % 5) - 2.0, fy = 1.0 + j / 5;
      p.px[static_cast<std::size_t>(base + j)] = {wx + 0.008 * H * fx,
                                                  top + 0.47 * H + 0.01 * H * fy};
    }
  }
  // Landmarks 17-32 are points of the foot, face and hand blocks above.
  return p;
}

// Fills the three lists in step, one entry per person, so index n means the same person in each.
// The depth goes in as the wrapper would deliver it, before any correction, and no people gives
// three empty lists.
inline WholeBodyPose pose_of(const std::vector<WbPerson>& people) {
  WholeBodyPose out;
  for (const WbPerson& p : people) {
    std::vector<std::array<double, 3>> k3;
    for (std::size_t i = 0; i < NUM_WHOLEBODY; ++i)
      k3.push_back({p.px[i][0], p.px[i][1], p.depth[i]});
    out.keypoints.push_back(std::move(k3));
    out.scores.push_back(p.score);
    out.keypoints_2d.push_back(p.px);
  }
  return out;
}

// The whole-body model, scripted: every estimate call returns `last`, or
// fails once with `fail_next`.
class ScriptedWholeBody : public WholeBodyModel {
 public:
  // Held through a shared pointer so that a test can still read the record after the detector has
  // dropped the model.
  struct Log {
    std::mutex mutex;
    int detect_calls = 0;
    std::vector<std::vector<std::array<double, 4>>> estimate_boxes;
    WholeBodyOptions options;
  };

  ScriptedWholeBody(std::shared_ptr<Log> log, std::vector<std::string> det_providers,
                    std::vector<std::string> pose_providers)
      : _log(std::move(log)) {
    _det = {std::make_shared<gpu_testing::FakeSession>(std::move(det_providers)), "yolox.onnx"};
    _pose = {std::make_shared<gpu_testing::FakeSession>(std::move(pose_providers)), "rtmw3d.onnx"};
  }

  std::optional<std::vector<std::vector<double>>> detect(const cv::Mat&) override {
    ++_log->detect_calls;
    // A set on_detect replaces the default single box entirely, and its nullopt is passed on as it
    // is, which is how a test scripts a frame without a detection.
    if (on_detect) return on_detect();
    return std::vector<std::vector<double>>{{400, 100, 880, 700, 0.9}};
  }
  WholeBodyPose estimate(const cv::Mat&,
                         const std::vector<std::array<double, 4>>& bboxes) override {
    // Recorded before the failure check, so a call that throws still leaves its boxes in the log.
    _log->estimate_boxes.push_back(bboxes);
    if (fail_next) {
      // The message is copied out and the flag cleared before throwing, so exactly one call fails
      // and the next returns the pose again.
      const std::string why = *fail_next;
      fail_next.reset();
      throw RuntimeError(why);
    }
    return last;
  }
  std::pair<int, int> model_input_size() const override { return {288, 384}; }

  // The pose every call returns, unless the next call is to fail.
  WholeBodyPose last;
  std::optional<std::string> fail_next;
  std::function<std::optional<std::vector<std::vector<double>>>()> on_detect;

 private:
  std::shared_ptr<Log> _log;
};

// A matting model that answers as told and counts its calls.
class ScriptedMatte : public PersonMatte {
 public:
  // Shared by every matte built from the same Rig, so the counts add up across instances: built
  // reaches 2 when a second model is made.
  struct Log {
    int built = 0;
    int initialized = 0;
    int resets = 0;
    int closes = 0;
    int mattes = 0;
    bool load_ok = true;
    bool throw_next = false;
  };
  explicit ScriptedMatte(std::shared_ptr<Log> log) : _log(std::move(log)) { ++_log->built; }
  bool initialize() override {
    ++_log->initialized;
    // Read anew at each initialize, so a test can flip load_ok between two attempts.
    _ready = _log->load_ok;
    return _ready;
  }
  bool ready() const override { return _ready; }
  std::shared_ptr<const cv::Mat> matte(const cv::Mat& frame) override {
    // Counts attempts, including the one that throws.
    ++_log->mattes;
    if (_log->throw_next) {
      _log->throw_next = false;
      throw RuntimeError("matte broke");
    }
    // The mask takes its size from the input frame, so a test can tell from the size which image
    // was matted.
    return std::make_shared<const cv::Mat>(frame.rows, frame.cols, CV_32F, cv::Scalar(0.5));
  }
  void reset() override { ++_log->resets; }
  void close() override { ++_log->closes; }

 private:
  std::shared_ptr<Log> _log;
  bool _ready = false;
};

// Reads the project's own tuning file and not a copy, so a change to those settings also reaches
// the tests built on them.
inline ojson tuning() {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/edge/config/tuning.json");
  return ojson::parse(in);
}

inline ojson body_cfg(bool smoothing = true) {
  ojson b = resolve_config(tuning().at("body_detection"), 720);
  b["landmark_smoothing"]["enabled"] = smoothing;
  return b;
}

// The empty accel block leaves TensorRT off, and hands are disabled. matte_interval_frames is left
// out on purpose of the schedule test, which adds it per case and checks the default without it.
inline ojson rtmw_cfg() {
  return ojson::parse(R"({
    "mode": "balanced", "backend": "onnxruntime", "device": "cuda",
    "min_keypoint_score": 0.3, "shoulder_width_m": 0.38, "hip_width_m": 0.3,
    "torso_height_m": 0.5, "det_interval_frames": 3,
    "accel": {},
    "body_crop": {"margin": 1.2, "min_points": 8},
    "hand": {"enabled": false, "crop_floor_px": 224, "crop_tau_ms": 60},
    "matte": {"model": "rvm.onnx", "device": "cuda", "encoder_short_side_px": 270,
              "input_short_side_px": 720}
  })");
}

inline ojson roi_cfg() {
  return ojson::parse(R"({"acquiring_size_px": 300, "tracking_scale_pw": 5.0,
    "min_size_px": 160, "max_size_px": 720, "smoothing_tau_ms": 80,
    "hand_result_cache_ms": 500})");
}

// The settings are copied once into a shared snapshot that the reader function keeps alive, so the
// Section outlives the caller's JSON and does not see later changes to it.
inline Section section_of(const ojson& rtmw) {
  auto snap = std::make_shared<const ojson>(ojson{{"rtmw", rtmw}});
  return Section([snap] { return RawSnapshot(snap); }, "rtmw");
}

inline PnPSolver pnp() {
  const ojson t = tuning();
  return PnPSolver(t.at("camera_intrinsics"), t.at("body_3d"));
}

// A detector over scripted collaborators; everything stays reachable.
struct Rig {
  gpu_testing::ScriptedGpu gpu;
  PnPSolver solver = pnp();
  std::shared_ptr<ScriptedWholeBody::Log> model_log = std::make_shared<ScriptedWholeBody::Log>();
  // Does not own the model: it is null until the model factory runs, and valid only as long as the
  // detector keeps that model.
  ScriptedWholeBody* model = nullptr;
  std::vector<std::string> det_providers = {kCudaProvider, kCpuProvider};
  std::vector<std::string> pose_providers = {kCudaProvider, kCpuProvider};
  std::shared_ptr<ScriptedMatte::Log> matte_log = std::make_shared<ScriptedMatte::Log>();
  vision::tasks::HandLandmarkerFactory hand_factory;
  // The detector's clock in seconds; time stands still until a test changes this value.
  double now = 10.0;
  // Declared last so that it is destroyed first, while the runtime, the logs and the clock value
  // it reaches through pointers and captures still exist.
  std::unique_ptr<RtmwDetector> det;

  explicit Rig(ojson rtmw = rtmw_cfg(), ojson body = body_cfg(), ojson roi = roi_cfg()) {
    // A package path that does not exist keeps the tests from picking up libraries installed on
    // the machine.
    gpu.loader->runtime->package = "/nonexistent/RTMW/onnxruntime";
    build(std::move(rtmw), std::move(body), std::move(roi));
  }
  // Can be called again to get a detector with other settings. The logs are not renewed, so their
  // counts carry on from the earlier detector.
  void build(ojson rtmw, ojson body = body_cfg(), ojson roi = roi_cfg()) {
    RtmwServices s;
    s.runtime = &gpu.runtime;
    // The factories and the clock capture this, so a Rig must stay at one address. The provider
    // lists are read when the factory runs, so a test can change them up to that point.
    s.model_factory = [this](const WholeBodyOptions& o) {
      model_log->options = o;
      auto m = std::make_unique<ScriptedWholeBody>(model_log, det_providers, pose_providers);
      // The plain pointer is taken before ownership passes to the detector, which keeps the model
      // scriptable afterwards.
      model = m.get();
      return m;
    };
    s.hand_factory = [this](const vision::tasks::HandLandmarkerOptions& o)
        -> std::unique_ptr<vision::tasks::HandLandmarker> {
      // Without a hand_factory, asking for a hand model fails with the task library's own error
      // type, so a test that needs hands must set one first.
      if (!hand_factory) throw vision::tasks::TaskError("no hand model in this test");
      return hand_factory(o);
    };
    s.matte_factory = [this](const ojson&, const std::filesystem::path&) {
      return std::make_unique<ScriptedMatte>(matte_log);
    };
    s.models_dir = std::filesystem::path(QM_SOURCE_DIR) / "models";
    s.downloaded_models = "/nonexistent/downloaded";
    s.clock = [this] { return now; };
    det = std::make_unique<RtmwDetector>(body, section_of(rtmw), solver, roi, std::move(s));
  }
};

inline cv::Mat frame(int w = 1280, int h = 720) {
  // cv::Mat takes rows before columns, so height comes first here although the parameters start
  // with the width.
  return cv::Mat(h, w, CV_8UC3, cv::Scalar(40, 80, 120));
}

}  // namespace edge::rtmw_testing
