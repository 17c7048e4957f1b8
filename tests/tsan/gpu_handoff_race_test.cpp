// The GPU backend's thread hand-offs: jobs and their results through the
// worker pools, the runtime's first activation and probe raced from two
// threads, and the detector's hand and matte jobs left running by cycles that
// end early while the body thread switches the mask and closes. Run under
// ThreadSanitizer by scripts/tsan.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "edge/core/logging.h"
#include "edge/gpu/rtmw_backend.h"
#include "edge/gpu/rtmw_landmarks.h"
#include "edge/gpu/rtmw_runtime.h"
#include "edge/core/worker_pool.h"
#include "tests/testing/temp_folder.h"
#include "vision/tasks/fake_landmarkers.h"

namespace edge {
namespace {

namespace fs = std::filesystem;

// Pixel values of 1 in the first channel make each sum 120 * 160 = 19200, and adding i ties a
// result to its job: results[5] must be 19205.
TEST(GpuHandoffRace, PoolJobsShareAFrameAndHandBackTheirResults) {
  const cv::Mat frame(120, 160, CV_8UC3, cv::Scalar(1, 2, 3));
  std::vector<std::shared_future<double>> results;
  {
    WorkerPool pool("race-pool", 2);
    for (int i = 0; i < 400; ++i) {
      // Capturing the Mat by value copies its header and shares the pixels by reference count, so
      // both workers read the same memory.
      results.push_back(pool.submit([frame, i] {
        // True for 0, 97, 194, 291 and 388, the five failures counted at the end.
        if (i % 97 == 0) throw RuntimeError("job failed");
        return cv::sum(frame)[0] + i;
      }));
    }
    // Jobs still queued are run, not dropped, so each future has a value or an exception by the
    // time the pool is gone. Submitting afterwards must throw.
    pool.shutdown(WorkerPool::Queued::run);
    EXPECT_THROW(pool.submit([] { return 0; }), RuntimeError);
  }
  int failed = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    try {
      // get() rethrows what the job threw, here on the test's own thread.
      EXPECT_EQ(results[i].get(), 120.0 * 160.0 + static_cast<double>(i));
    } catch (const RuntimeError&) {
      ++failed;
    }
  }
  EXPECT_EQ(failed, 5);
}

// A loader that succeeds without any library on disk: its runtime offers the CPU provider alone
// and refuses to create sessions, and TensorRT counts as not installed.
class ReadyLoader : public RuntimeLoader {
 public:
  class Runtime : public InferenceRuntime {
   public:
    std::vector<std::string> available_providers() override { return {kCpuProvider}; }
    fs::path package_dir() const override { return "/nonexistent/onnxruntime"; }
    void preload_dlls() override {}
    std::shared_ptr<InferenceSession> create_session(const fs::path&,
                                                     const ProviderChain&) override {
      throw RuntimeError("no sessions here");
    }
  };
  void load_wrapper() override {}
  std::shared_ptr<InferenceRuntime> load_runtime() override { return runtime; }
  fs::path load_tensorrt() override { throw ModuleNotFoundError("none"); }
  // One instance per loader, so repeated loads hand out the same runtime.
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
};

// Starts no process and reports a default outcome.
class NullRunner : public ProcessRunner {
 public:
  ProcessOutcome run(const std::vector<std::string>&, std::chrono::milliseconds) override {
    return {};
  }
};

TEST(GpuHandoffRace, FirstActivationAndProbeFromTwoThreadsAgree) {
  testing::TempFolder tmp;
  fs::create_directories(tmp / "RTMW" / "onnxruntime");
  get_logger("edge.rtmw_runtime")->set_level(spdlog::level::warn);
  // A first activation happens once per GpuRuntime, so each round builds a fresh one to race it
  // again.
  for (int round = 0; round < 20; ++round) {
    GpuRuntime runtime({std::make_shared<ReadyLoader>(), platform_library_shim(),
                        std::make_shared<NullRunner>(), [&] { return tmp / "RTMW"; }, nullptr});
    // Each thread writes its own pair, and both are read after the joins, so the test adds no race
    // of its own.
    std::pair<bool, std::string> a, b;
    std::thread loop([&] { a = runtime.probe(); });
    std::thread download([&] {
      EXPECT_TRUE(runtime.activate());
      b = runtime.probe();
    });
    loop.join();
    download.join();
    // Whichever thread got there first, both must report the same answer, and its flag is false
    // with this CPU-only loader.
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.first);
  }
}

// ---- the detector ----

class Model : public WholeBodyModel {
 public:
  Model() {
    _det.onnx_model = "det.onnx";
    _pose.onnx_model = "pose.onnx";
  }
  // One fixed person box, inside the 1280 x 720 frame used below.
  std::optional<std::vector<std::vector<double>>> detect(const cv::Mat&) override {
    return std::vector<std::vector<double>>{{400, 100, 880, 700}};
  }
  WholeBodyPose estimate(const cv::Mat&, const std::vector<std::array<double, 4>>&) override {
    // Calls 3, 6, 9 and so on throw, which ends those detector cycles early, possibly with hand
    // and matte jobs still running.
    if (++_calls % 3 == 0) throw RuntimeError("every third cycle fails");
    WholeBodyPose out;
    std::vector<std::array<double, 3>> k3;
    std::vector<std::array<double, 2>> k2;
    for (int i = 0; i < NUM_WHOLEBODY; ++i) {
      // Lays the points on a grid 12 wide: i = 0 lands at (560, 120), i = 13 at column 1, row 1,
      // which is (574, 165).
      const double x = 560 + (i % 12) * 14.0, y = 120 + (i / 12) * 45.0;
      k3.push_back({x, y, -Z_RANGE / 4});
      k2.push_back({x, y});
    }
    out.keypoints.push_back(k3);
    out.scores.push_back(std::vector<double>(NUM_WHOLEBODY, 0.9));
    out.keypoints_2d.push_back(k2);
    return out;
  }
  std::pair<int, int> model_input_size() const override { return {288, 384}; }

 private:
  int _calls = 0;
};

class Matte : public PersonMatte {
 public:
  bool initialize() override { return true; }
  bool ready() const override { return true; }
  std::shared_ptr<const cv::Mat> matte(const cv::Mat& frame) override {
    _state += 1;  // the recurrent state: only ever one job at a time
    // Keeps the job busy for a while, so that it can still be running when its cycle ends.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return std::make_shared<const cv::Mat>(frame.rows, frame.cols, CV_32F, cv::Scalar(0.5));
  }
  void reset() override { _state = 0; }
  void close() override { _state = -1; }

 private:
  // A plain int on purpose of the check: matte(), reset() and close() all write it, so if two of
  // them overlap without synchronisation ThreadSanitizer reports it.
  int _state = 0;
};

TEST(GpuHandoffRace, JobsLeftByEarlyEndingCyclesNeverMeetAResetOrAClose) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/edge/config/tuning.json");
  const ojson tuning = ojson::parse(in);
  ojson rtmw = tuning.at("rtmw");
  rtmw["device"] = "cpu";
  rtmw["det_interval_frames"] = 2;
  const ojson roi = ojson::parse(R"({"acquiring_size_px": 300, "tracking_scale_pw": 5.0,
    "min_size_px": 160, "max_size_px": 720, "smoothing_tau_ms": 80, "hand_result_cache_ms": 500})");
  // The section's source below hands out this same immutable record each time, so settings stay
  // constant during the run.
  auto snap = std::make_shared<const ojson>(ojson{{"rtmw", rtmw}});
  const PnPSolver solver(tuning.at("camera_intrinsics"), tuning.at("body_3d"));
  auto script = std::make_shared<vision::tasks::HandLandmarkerScript>();
  for (auto name : {"edge.rtmw_backend", "edge.hand_tracker", "edge.rtmw_runtime"})
    get_logger(name)->set_level(spdlog::level::err);

  // Declared before the detector, which gets a bare pointer to it through the services, so it is
  // destroyed after the detector.
  GpuRuntime runtime({std::make_shared<ReadyLoader>(), platform_library_shim(),
                      std::make_shared<NullRunner>(), [] { return fs::path("/nonexistent"); },
                      nullptr});
  RtmwServices s;
  s.runtime = &runtime;
  s.model_factory = [](const WholeBodyOptions&) { return std::make_unique<Model>(); };
  s.hand_factory = vision::tasks::fake_hand_landmarker_factory(script);
  s.matte_factory = [](const ojson&, const fs::path&) { return std::make_unique<Matte>(); };
  s.models_dir = "/nonexistent/models";
  s.downloaded_models = "/nonexistent/downloaded";
  RtmwDetector det(resolve_config(tuning.at("body_detection"), 720),
                   Section([snap] { return RawSnapshot(snap); }, "rtmw"), solver, roi, s);
  ASSERT_TRUE(det.initialize());
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(9, 9, 9));
  for (int i = 0; i < 60; ++i) {
    // False for i = 3, 10, 17 and so on up to 59: the mask goes off for one frame and comes back
    // on the next, while earlier jobs may still be running.
    det.set_segmentation(i % 7 != 3);
    // Timestamps advance 33 ms a frame, from 1000 to 2947.
    const BodyResult r = det.update(frame, 1000 + 33 * i);
    const auto hands = det.hands();
    // What the hands hold depends on thread timing, so only the upper bound is checked.
    EXPECT_LE(hands->size(), 2u);
    (void)r;
  }
  det.close();
}

}  // namespace
}  // namespace edge
