// Latency of one inference of each landmark model with 1 and 4 threads
// (benchmarks named <model file stem>/threads:<n>; read the _median row of
// the 5 repetitions), the peak resident memory after loading all of them
// (printed in the context block at the top), and the time to load a graph of
// 80,000 chained RELUs (load/relu_chain:80000: the memory plan's cost).
// Models come from models/tflite (scripts/setup); inputs are the synthetic
// pattern of the reference set.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/vision/tflite/tflite_test_model.h"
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

// Loading only: a [1,8] input through `n` RELUs.
void load_relu_chain(benchmark::State& state) {
  vision::tflite::testing::TinyModel t;
  int prev = t.tensor("x", {1, 8});
  t.inputs = {prev};
  for (int64_t i = 0; i < state.range(0); ++i) {
    const int y = t.tensor("t" + std::to_string(i), {1, 8});
    t.op(vision::tflite::schema::RELU, {prev}, {y});
    prev = y;
  }
  t.outputs = {prev};
  const std::vector<uint8_t> bytes = t.build();
  for (auto _ : state) benchmark::DoNotOptimize(Interpreter::from_buffer(bytes, 1));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::path(QM_SOURCE_DIR) / "models" / "tflite";
  std::string missing;
  for (int n : kThreads) {
    for (const char* stem : kModels) {
      const fs::path file = dir / (std::string(stem) + ".tflite");
      if (!fs::exists(file)) {
        if (n == kThreads[0]) missing += std::string(" ") + stem;
        continue;
      }
      auto m = Interpreter::from_file(file.string(), n);
      fill_synthetic(*m);
      g_models[std::string(stem) + "/threads:" + std::to_string(n)] = std::move(m);
    }
    // Peak resident memory once every model is loaded (one instance each),
    // then with the second set of instances as well.
    benchmark::AddCustomContext(n == kThreads[0] ? "peak_rss_after_loading_each_model_once"
                                                 : "peak_rss_after_loading_both_sets",
                                peak_rss());
  }
  if (!missing.empty()) benchmark::AddCustomContext("models_missing", missing);

  for (const char* stem : kModels) {
    for (int n : kThreads) {
      const std::string name = std::string(stem) + "/threads:" + std::to_string(n);
      auto it = g_models.find(name);
      if (it == g_models.end()) continue;
      benchmark::RegisterBenchmark(name.c_str(), run, std::vector<Interpreter*>{it->second.get()})
          ->Unit(benchmark::kMillisecond);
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
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("load", load_relu_chain)
      ->ArgName("relu_chain")
      ->Arg(80000)
      ->Unit(benchmark::kMillisecond);
  // Defaults (set here so the names stay <stem>/threads:<n>): 5 repetitions,
  // medians only. Flags given on the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", agg = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {reps.data(), agg.data()});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
