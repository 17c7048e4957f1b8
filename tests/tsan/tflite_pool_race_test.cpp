// The model runtime's shared thread pool: two interpreters of four threads
// run on it from two threads at once, with pauses between their runs that
// are shorter than, about as long as and longer than the time the workers
// spin after a run, so the thread that sends the workers to sleep arms,
// re-arms and parks while runs begin and end around it. Every run still
// gives the one-thread result: also where the workers run the hand
// landmarker's heads side by side, each reading what the calling thread
// wrote in the phase before, and where a thread starts on its rows of the
// next phase before the others have finished theirs of the one before (the
// face landmarker's windows read only rows already written).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vision/tflite/interpreter.h"

namespace {

namespace fs = std::filesystem;
using vision::tflite::Interpreter;

void fill(Interpreter& m, int seed) {
  float* p = m.input_data(0);
  const size_t n = m.input_info(0).element_count();
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<float>((i * 31 + seed * 17) % 255) / 127.5f - 1;
}

std::vector<float> output(const Interpreter& m) {
  const float* p = m.output_data(0);
  return {p, p + m.output_info(0).element_count()};
}

struct Case {
  const char* model;
  int runs;  // of each caller (the larger models take long under the sanitizer)
};

class TflitePoolRace : public ::testing::TestWithParam<Case> {};

TEST_P(TflitePoolRace, RunsFromTwoThreadsWhileTheWorkersAreSentToSleep) {
  const fs::path kModel =
      fs::path(QM_SOURCE_DIR) / "models" / "tflite" / (std::string(GetParam().model) + ".tflite");
  if (!fs::exists(kModel)) GTEST_SKIP() << kModel << " is absent (run scripts/setup)";
  constexpr int kCallers = 2;
  std::vector<std::vector<float>> alone(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    auto m = Interpreter::from_file(kModel.string(), 1);
    fill(*m, c);
    m->invoke();
    alone[c] = output(*m);
  }
  std::vector<int> mismatches(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      // Always on the pool: the two callers' turns on it slow it down, which
      // would otherwise send runs to the calling thread alone.
      vision::tflite::InterpreterOptions o;
      o.num_threads = 4;
      o.adapt_to_load = false;
      auto m = Interpreter::from_file(kModel.string(), o);
      fill(*m, c);
      const int pauses_us[] = {0, 50, 300, 1500};
      for (int run = 0; run < GetParam().runs; ++run) {
        m->invoke();
        if (output(*m) != alone[c]) ++mismatches[c];
        std::this_thread::sleep_for(std::chrono::microseconds(pauses_us[(run + c) % 4]));
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(mismatches[c], 0) << "caller " << c;
}

INSTANTIATE_TEST_SUITE_P(Models, TflitePoolRace,
                         ::testing::Values(Case{"face_detection_short_range", 24},
                                           Case{"hand_landmark_lite", 24},
                                           Case{"face_landmark", 4}));

}  // namespace
