// Latency of one inference of each landmark model with 1 and 4 threads
// (benchmarks named <model file stem>/threads:<n>; the median of the
// repetitions is the figure to read), and the peak resident memory after
// loading all of them (printed in the context block as peak_rss_after_load).
// Models come from models/tflite (scripts/setup); inputs are the synthetic
// pattern of the reference set.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vision/tflite/interpreter.h"

namespace fs = std::filesystem;
using vision::tflite::Interpreter;

namespace {

const char* const kModels[] = {"pose_detection",
                               "pose_landmark_lite",
                               "pose_landmark_full",
                               "pose_landmark_heavy",
                               "palm_detection_full",
                               "palm_detection_lite",
                               "hand_landmark_full",
                               "hand_landmark_lite",
                               "face_detection_short_range",
                               "face_landmark",
                               "face_bundle_face_detector",
                               "face_bundle_face_landmarks_detector",
                               "face_bundle_face_blendshapes"};
const int kThreads[] = {1, 4};

std::map<std::string, std::unique_ptr<Interpreter>> g_models;  // key: stem/threads:n

void fill_synthetic(Interpreter& m) {
  for (size_t k = 0; k < m.input_count(); ++k) {
    float* p = m.input_data(k);
    const size_t n = m.input_info(k).element_count();
    for (size_t i = 0; i < n; ++i) {
      p[i] = static_cast<float>(
          static_cast<double>((static_cast<int64_t>(i) * 7919) % 1000) / 1000.0 - 0.5);
    }
  }
}

std::string peak_rss() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6 + line.find_first_not_of(" \t", 6) - 6);
  }
  return "unknown";
}

void run(benchmark::State& state, std::vector<Interpreter*> models) {
  for (Interpreter* m : models) m->invoke();  // warm-up
  for (auto _ : state) {
    for (Interpreter* m : models) m->invoke();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::path(QM_SOURCE_DIR) / "models" / "tflite";
  std::string missing;
  for (const char* stem : kModels) {
    const fs::path file = dir / (std::string(stem) + ".tflite");
    if (!fs::exists(file)) {
      missing += std::string(" ") + stem;
      continue;
    }
    for (int n : kThreads) {
      auto m = Interpreter::from_file(file.string(), n);
      fill_synthetic(*m);
      g_models[std::string(stem) + "/threads:" + std::to_string(n)] = std::move(m);
    }
  }
  benchmark::AddCustomContext("peak_rss_after_load", peak_rss());
  if (!missing.empty()) benchmark::AddCustomContext("models_missing", missing);

  for (const char* stem : kModels) {
    for (int n : kThreads) {
      const std::string name = std::string(stem) + "/threads:" + std::to_string(n);
      auto it = g_models.find(name);
      if (it == g_models.end()) continue;
      benchmark::RegisterBenchmark(name.c_str(), run, std::vector<Interpreter*>{it->second.get()})
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.3)
          ->Repetitions(5);
    }
  }
  // The pose and hand landmark models run back to back each frame.
  for (int n : kThreads) {
    const std::string suffix = "/threads:" + std::to_string(n);
    auto a = g_models.find("pose_landmark_lite" + suffix);
    auto b = g_models.find("hand_landmark_full" + suffix);
    if (a == g_models.end() || b == g_models.end()) continue;
    benchmark::RegisterBenchmark(("pose_landmark_lite+hand_landmark_full" + suffix).c_str(), run,
                                 std::vector<Interpreter*>{a->second.get(), b->second.get()})
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3)
        ->Repetitions(5);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
