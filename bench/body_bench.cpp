// Cost of one body cycle beyond the pose model: candidates, tracks,
// selection, smoothing, occlusion and presence, for one and three people.
// The landmarker is a stand-in that hands back prepared results at no cost.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "edge/tracking/body_detector.h"
#include "edge/core/logging.h"

namespace {

namespace vt = vision::tasks;

// Plays prepared results in turn; records nothing.
class ReplayLandmarker : public vt::PoseLandmarker {
 public:
  explicit ReplayLandmarker(std::vector<vt::PoseLandmarkerResult> results)
      : _results(std::move(results)) {}
  vt::PoseLandmarkerResult detect(const vt::Image&) override { return next(); }
  vt::PoseLandmarkerResult detect_for_video(const vt::Image&, int64_t) override { return next(); }
  void close() override {}

 private:
  vt::PoseLandmarkerResult next() {
    const vt::PoseLandmarkerResult& r = _results[_i];
    _i = (_i + 1) % _results.size();
    return r;
  }
  std::vector<vt::PoseLandmarkerResult> _results;
  std::size_t _i = 0;
};

// People standing side by side, swaying a little from frame to frame.
std::vector<vt::PoseLandmarkerResult> scripted_people(int persons) {
  std::vector<vt::PoseLandmarkerResult> frames;
  for (int f = 0; f < 8; ++f) {
    vt::PoseLandmarkerResult r;
    for (int p = 0; p < persons; ++p) {
      const float cx = 0.25f + 0.25f * static_cast<float>(p) + 0.004f * static_cast<float>(f % 4);
      vt::NormalizedLandmarks lm(33);
      vt::Landmarks world(33);
      for (int i = 0; i < 33; ++i) {
        const float dx = 0.002f * static_cast<float>(i % 7) - 0.006f;
        const float y = 0.15f + 0.022f * static_cast<float>(i);
        lm[i] = {cx + dx, y, -0.1f, 0.9f, 0.95f};
        world[i] = {dx, y - 0.5f, 0.05f, 0.9f, 0.95f};
      }
      lm[11].x = cx + 0.08f;
      lm[12].x = cx - 0.08f;
      r.pose_landmarks.push_back(lm);
      r.pose_world_landmarks.push_back(world);
    }
    frames.push_back(std::move(r));
  }
  return frames;
}

edge::ojson shipped_body_detection() {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/edge/config/tuning.json");
  return edge::resolve_config(edge::ojson::parse(in).at("body_detection"), 720);
}

// Frame size as a parameter: a tiny frame isolates the per-person work; a
// 1280 x 720 frame adds the colour conversion the detector does once per
// cycle.
void BM_BodyUpdate(benchmark::State& state) {
  const int persons = static_cast<int>(state.range(0));
  const int width = static_cast<int>(state.range(1));
  const int height = width * 9 / 16;
  edge::get_logger("edge.body_detector")->set_level(spdlog::level::warn);
  auto frames = scripted_people(persons);
  edge::BodyDetector detector(shipped_body_detection(), [frames](const vt::PoseLandmarkerOptions&) {
    return std::make_unique<ReplayLandmarker>(frames);
  });
  if (!detector.initialize()) {
    state.SkipWithError("detector did not initialize");
    return;
  }
  const cv::Mat frame(height, width, CV_8UC3, cv::Scalar::all(40));
  std::int64_t ts = 1000;
  for (auto _ : state) {
    ts += 33;
    edge::BodyResult r = detector.update(frame, ts);
    benchmark::DoNotOptimize(r);
  }
  state.counters["persons"] = persons;
}

BENCHMARK(BM_BodyUpdate)
    ->ArgNames({"persons", "width"})
    ->Args({1, 64})
    ->Args({3, 64})
    ->Args({1, 1280})
    ->Args({3, 1280})
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
