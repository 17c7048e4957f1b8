// Per-frame latency of the landmarkers, as the trackers drive them:
//   pose_track  a 1280x720 frame in video mode while the person is tracked (landmark model only)
//   pose_detect a 1280x720 frame with the detector run (image mode)
//   hand_crop   a 256x256 hand crop in video mode, tracked
//   face_crop   a head crop in video mode, tracked, blendshapes on
// Each with 1 and 4 inference threads (/threads:N). The counters give the median and the 95th
// percentile of the per-frame time in milliseconds.
// And the crop in front of the models on its own, from a 1280x720 frame (crop/<case>):
//   letterbox  the whole frame to 224x224, aspect kept, ZERO border (the pose detector's input)
//   edge       a rotated 256x256 region half below the frame, REPLICATE (a pose region)
//   inside     a rotated 256x256 region wholly inside the frame, REPLICATE
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "vision/tasks/image_to_tensor.h"
#include "vision/tasks/pipelines.h"

namespace {

using namespace vision::tasks;

const std::filesystem::path kShared = QM_SHARED_DIR;
const std::filesystem::path kModels = std::filesystem::path(QM_SOURCE_DIR) / "models";

Image load_rgb(const std::filesystem::path& path, cv::Size size) {
  cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (bgr.empty()) return {};
  cv::resize(bgr, bgr, size, 0, 0, cv::INTER_AREA);
  Image rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// A 1280x720 frame with a person: the recorded clip's first frame, else a photograph.
Image person_frame() {
  cv::VideoCapture video(
      (kShared / "testdata/videos/person_raises_hand_thumbs_up_720p.mp4").string());
  cv::Mat bgr;
  if (video.read(bgr) && bgr.cols == 1280 && bgr.rows == 720) {
    Image rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
  }
  return load_rgb(kShared / "testdata/images/person_pointing_up.jpg", {1280, 720});
}

template <class Fn>
void time_frames(benchmark::State& state, Fn&& frame) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    frame();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

bool ready(benchmark::State& state, const std::filesystem::path& bundle, const Image& frame) {
  if (!std::filesystem::exists(bundle)) {
    state.SkipWithError(("missing " + bundle.string()).c_str());
    return false;
  }
  if (frame.empty()) {
    state.SkipWithError(("missing pictures in " + (kShared / "testdata").string()).c_str());
    return false;
  }
  return true;
}

// Drives a video-mode landmarker on one frame; fails the run when it falls back to detection.
template <class Pipeline, class Options>
void tracked_frames(benchmark::State& state, Options options, const Image& frame) {
  options.running_mode = RunningMode::VIDEO;
  options.base_options.num_threads = static_cast<int>(state.range(0));
  Pipeline landmarker(options);
  int64_t stamp = 0;
  landmarker.detect_for_video(frame, stamp);  // the detection frame
  const int detections = landmarker.stats().detector_runs;
  time_frames(state,
              [&] { benchmark::DoNotOptimize(landmarker.detect_for_video(frame, ++stamp)); });
  if (landmarker.stats().detector_runs != detections) {
    state.SkipWithError("tracking was lost: the detector ran again");
  }
}

void pose_track(benchmark::State& state) {
  const auto bundle = kModels / "pose_landmarker_lite.task";
  const Image frame = person_frame();
  if (!ready(state, bundle, frame)) return;
  tracked_frames<PosePipeline>(state, PoseLandmarkerOptions{{bundle.string(), 1}}, frame);
}

void pose_detect(benchmark::State& state) {
  const auto bundle = kModels / "pose_landmarker_lite.task";
  const Image frame = person_frame();
  if (!ready(state, bundle, frame)) return;
  PoseLandmarkerOptions options{{bundle.string(), static_cast<int>(state.range(0))}};
  PosePipeline landmarker(options);
  time_frames(state, [&] { benchmark::DoNotOptimize(landmarker.detect(frame)); });
}

void hand_crop(benchmark::State& state) {
  const auto bundle = kModels / "hand_landmarker.task";
  const Image crop = load_rgb(kShared / "testdata/images/hand_thumb_up_closeup.jpg", {256, 256});
  if (!ready(state, bundle, crop)) return;
  tracked_frames<HandPipeline>(state, HandLandmarkerOptions{{bundle.string(), 1}}, crop);
}

void face_crop(benchmark::State& state) {
  const auto bundle = kModels / "face_landmarker.task";
  const Image crop = load_rgb(kShared / "testdata/images/face_closeup_portrait.jpg", {320, 260});
  if (!ready(state, bundle, crop)) return;
  FaceLandmarkerOptions options{{bundle.string(), 1}};
  options.output_face_blendshapes =
      ModelBundle::open(bundle.string()).has("face_blendshapes.tflite");
  tracked_frames<FacePipeline>(state, options, crop);
}

void crop(benchmark::State& state) {
  const Image frame = person_frame();
  if (frame.empty()) {
    state.SkipWithError(("missing pictures in " + (kShared / "testdata").string()).c_str());
    return;
  }
  struct Case {
    const char* name;
    NormRect rect;
    TensorSpec spec;
  };
  const float square = 9.0f / 16.0f;  // a region's width that is square in pixels
  const Case cases[] = {
      {"letterbox",
       {0.5f, 0.5f, 1.0f, 1.0f, 0.0f},
       {224, 224, -1.0f, 1.0f, true, BorderMode::ZERO}},
      {"edge", {0.5f, 1.0f, 0.8f * square, 0.8f, 0.15f}, {256, 256, 0.0f, 1.0f, false}},
      {"inside", {0.5f, 0.5f, 0.6f * square, 0.6f, 0.15f}, {256, 256, 0.0f, 1.0f, false}},
  };
  const Case& c = cases[state.range(0)];
  state.SetLabel(c.name);
  std::vector<float> out(static_cast<size_t>(c.spec.width) * c.spec.height * 3);
  for (auto _ : state) {
    image_to_tensor(frame, c.rect, c.spec, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void thread_counts(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(pose_track)->Apply(thread_counts);
BENCHMARK(pose_detect)->Apply(thread_counts);
BENCHMARK(hand_crop)->Apply(thread_counts);
BENCHMARK(face_crop)->Apply(thread_counts);
BENCHMARK(crop)->ArgName("case")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
