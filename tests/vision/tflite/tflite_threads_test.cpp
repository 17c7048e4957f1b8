// Separate interpreters run on separate threads at the same time and give
// the results each gives alone (those of one thread count share one pool and
// take turns on it); a pool of several threads gives the results of one
// thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/vision/tflite/tflite_test_model.h"
#include "vision/tflite/builder.h"
#include "vision/tflite/interpreter.h"

namespace vision::tflite {
namespace {

namespace fs = std::filesystem;
namespace s = schema;
using testing::fb_table;
using testing::TinyModel;

const fs::path kModel =
    fs::path(QM_SOURCE_DIR) / "models" / "tflite" / "face_detection_short_range.tflite";

void fill(Interpreter& m, int seed) {
  float* p = m.input_data(0);
  const size_t n = m.input_info(0).element_count();
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<float>((i * 31 + seed * 17) % 255) / 127.5f - 1;
}

std::vector<float> output(const Interpreter& m, size_t k) {
  const float* p = m.output_data(k);
  return {p, p + m.output_info(k).element_count()};
}

// On `threads` threads, always on the pool: these tests are about the pool,
// which a loaded test machine could otherwise have them leave for the
// calling thread after a few runs.
std::unique_ptr<Interpreter> on_pool(const fs::path& model, int threads) {
  InterpreterOptions o;
  o.num_threads = threads;
  o.adapt_to_load = false;
  return Interpreter::from_file(model.string(), o);
}

TEST(TfliteThreads, InstancesRunConcurrently) {
  if (!fs::exists(kModel)) GTEST_SKIP() << kModel << " is absent (run scripts/setup)";
  constexpr int kWorkers = 4;
  std::vector<std::vector<float>> alone(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    auto m = Interpreter::from_file(kModel.string());
    fill(*m, w);
    m->invoke();
    alone[w] = output(*m, 0);
  }
  std::vector<int> mismatches(kWorkers, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      auto m = Interpreter::from_file(kModel.string(), w % 2 ? 2 : 1);
      for (int round = 0; round < 10; ++round) {
        fill(*m, w);
        m->invoke();
        if (output(*m, 0) != alone[w]) ++mismatches[w];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(mismatches[w], 0) << "worker " << w;
}

// Every output is computed by one thread in one order, however the work is
// shared out: a pool gives the single-thread result bit for bit (also across
// the bands of rows that chained steps share, and through the loops whose
// phases wait for each other: hand_landmark_lite's small pictures go by
// channels, phase by phase, and its plain steps and small fully connected
// layers run alone inside the loop; five threads leave the shares uneven;
// the blendshapes model runs on the calling thread alone; face_landmark's
// downsampling blocks run both branches in one region and its 3x3 blocks
// run whole on one thread inside the loop).
TEST(TfliteThreads, PoolGivesTheSingleThreadResult) {
  for (const char* name :
       {"face_detection_short_range", "pose_landmark_lite", "palm_detection_full",
        "hand_landmark_lite", "face_bundle_face_blendshapes", "face_landmark"}) {
    const fs::path model =
        fs::path(QM_SOURCE_DIR) / "models" / "tflite" / (std::string(name) + ".tflite");
    if (!fs::exists(model)) GTEST_SKIP() << model << " is absent (run scripts/setup)";
    auto one = Interpreter::from_file(model.string(), 1);
    fill(*one, 3);
    one->invoke();
    for (int threads : {2, 3, 4, 5}) {
      auto many = Interpreter::from_file(model.string(), threads);
      fill(*many, 3);
      many->invoke();
      for (size_t k = 0; k < one->output_count(); ++k) {
        EXPECT_EQ(output(*one, k), output(*many, k))
            << name << " threads " << threads << " output " << k;
      }
    }
    // The region profile runs the regions as invoke() does: one entry each,
    // every multiply-add counted, the same outputs.
    auto profiled = Interpreter::from_file(model.string(), 3);
    fill(*profiled, 3);
    const auto regions = profiled->profile_regions(3);
    EXPECT_EQ(regions.size(), profiled->region_count()) << name;
    uint64_t macs = 0;
    for (const auto& r : regions) macs += r.macs;
    EXPECT_EQ(macs, profiled->macs()) << name;
    for (size_t k = 0; k < one->output_count(); ++k) {
      EXPECT_EQ(output(*one, k), output(*profiled, k)) << name << " profiled output " << k;
    }
  }
}

// The pool's workers wake while the calling thread is already at work and
// join the loop of phases wherever it is then; a phase still ends only once
// every thread that took part in it has finished. Run after run (the workers
// come at other times each time, also into phases of one task and into
// steps shared out by channels), every output stays the one-thread result.
TEST(TfliteThreads, WorkersJoiningLateGiveTheSingleThreadResult) {
  for (const char* name : {"face_landmark", "hand_landmark_lite"}) {
    const fs::path model =
        fs::path(QM_SOURCE_DIR) / "models" / "tflite" / (std::string(name) + ".tflite");
    if (!fs::exists(model)) GTEST_SKIP() << model << " is absent (run scripts/setup)";
    auto one = Interpreter::from_file(model.string(), 1);
    fill(*one, 5);
    one->invoke();
    for (int threads : {2, 4}) {
      auto many = on_pool(model, threads);
      fill(*many, 5);
      int mismatches = 0;
      for (int run = 0; run < 40; ++run) {
        many->invoke();
        for (size_t k = 0; k < one->output_count(); ++k) {
          if (output(*one, k) != output(*many, k)) ++mismatches;
        }
      }
      EXPECT_EQ(mismatches, 0) << name << " threads " << threads;
    }
  }
}

// The count of threads a run may take changes between runs: the calling
// thread alone (the regions whole one after another, in the memory the
// pool's plan gives them), part of the pool (the threads past the limit
// leave their shares to the others), all of it. Each run gives the
// one-thread result of its own input and says how many threads took part.
TEST(TfliteThreads, EveryThreadLimitGivesTheSingleThreadResult) {
  for (const char* name : {"pose_landmark_lite", "hand_landmark_lite", "face_landmark"}) {
    const fs::path model =
        fs::path(QM_SOURCE_DIR) / "models" / "tflite" / (std::string(name) + ".tflite");
    if (!fs::exists(model)) GTEST_SKIP() << model << " is absent (run scripts/setup)";
    auto one = Interpreter::from_file(model.string(), 1);
    auto many = on_pool(model, 4);
    int mismatches = 0;
    for (int run = 0; run < 12; ++run) {
      const int limit = std::vector<int>{1, 2, 3, 0, 4, 9}[static_cast<size_t>(run % 6)];
      many->set_max_threads(limit);
      fill(*one, run);
      fill(*many, run);
      one->invoke();
      many->invoke();
      EXPECT_EQ(many->last_run_threads(), limit == 0 || limit > 4 ? 4 : limit)
          << name << " limit " << limit;
      for (size_t k = 0; k < one->output_count(); ++k) {
        if (output(*one, k) != output(*many, k)) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0) << name;
    EXPECT_EQ(one->last_run_threads(), 1) << name;
    EXPECT_THROW(many->set_max_threads(-1), ModelError);
  }
}

// On a pool each thread keeps a band of a region's inner tensors (a
// depthwise output only the next 1x1 reads, on the same rows) in a buffer
// of its own: a band's steps read back what they wrote in the band, also a
// band taken from another thread's share and after select_outputs has
// planned the regions anew. The input changes from run to run, so a band
// that read another thread's buffer or another band's rows, or a place
// that two inner tensors shared, shows.
TEST(TfliteThreads, InnerTensorsInEachThreadsBandBufferGiveTheSingleThreadResult) {
  struct Case {
    const char* name;
    std::vector<size_t> some;  // outputs selected for a while
  };
  for (const Case& c : {Case{"pose_landmark_lite", {0, 1, 3, 4}}, Case{"hand_landmark_lite", {0}},
                        Case{"palm_detection_full", {1}}}) {
    const fs::path model =
        fs::path(QM_SOURCE_DIR) / "models" / "tflite" / (std::string(c.name) + ".tflite");
    if (!fs::exists(model)) GTEST_SKIP() << model << " is absent (run scripts/setup)";
    auto one = Interpreter::from_file(model.string(), 1);
    EXPECT_EQ(one->buffered_inner_tensors(), 0u) << c.name;
    InterpreterOptions off;
    off.num_threads = 4;
    off.band_buffers = false;
    EXPECT_EQ(Interpreter::from_file(model.string(), off)->buffered_inner_tensors(), 0u) << c.name;
    for (int threads : {2, 4}) {
      auto many = on_pool(model, threads);
      EXPECT_GT(many->buffered_inner_tensors(), 0u) << c.name << " threads " << threads;
      std::vector<size_t> all(many->output_count());
      for (size_t k = 0; k < all.size(); ++k) all[k] = k;
      int mismatches = 0;
      for (int run = 0; run < 24; ++run) {
        const bool some = run >= 8 && run < 16;
        many->select_outputs(some ? c.some : all);
        fill(*one, run);
        fill(*many, run);
        one->invoke();
        many->invoke();
        for (size_t k = 0; k < one->output_count(); ++k) {
          if (some && std::find(c.some.begin(), c.some.end(), k) == c.some.end()) continue;
          if (output(*one, k) != output(*many, k)) ++mismatches;
        }
      }
      EXPECT_EQ(mismatches, 0) << c.name << " threads " << threads;
    }
  }
}

// A thread that has finished its share of a phase starts on its rows of the
// next one once the rows they read are written (a window's rows above and
// below, at strides 1 and 2; every row of a step shared out by channels),
// without a barrier between the phases. A task that started too early would
// read what the run before left there, so the input changes from run to run
// (the same input every time would hide it): each run must give the
// one-thread result of its own input, at any thread count.
TEST(TfliteThreads, PhasesThatOverlapReadOnlyFinishedRows) {
  for (const char* name : {"face_landmark", "hand_landmark_lite", "pose_landmark_lite"}) {
    const fs::path model =
        fs::path(QM_SOURCE_DIR) / "models" / "tflite" / (std::string(name) + ".tflite");
    if (!fs::exists(model)) GTEST_SKIP() << model << " is absent (run scripts/setup)";
    constexpr int kInputs = 3;
    std::vector<std::vector<std::vector<float>>> want(kInputs);
    auto one = Interpreter::from_file(model.string(), 1);
    for (int seed = 0; seed < kInputs; ++seed) {
      fill(*one, seed + 11);
      one->invoke();
      for (size_t k = 0; k < one->output_count(); ++k) want[seed].push_back(output(*one, k));
    }
    for (int threads : {2, 3, 4}) {
      auto many = on_pool(model, threads);
      int mismatches = 0;
      for (int run = 0; run < 12; ++run) {
        fill(*many, run % kInputs + 11);
        many->invoke();
        for (size_t k = 0; k < many->output_count(); ++k) {
          if (output(*many, k) != want[run % kInputs][k]) ++mismatches;
        }
      }
      EXPECT_EQ(mismatches, 0) << name << " threads " << threads;
    }
  }
}

// Four regions in one loop of phases, none reading what the one just before
// wrote: P0 a depthwise of X0 -> A (64 rows), P1 and P2 depthwise steps of
// inputs of their own (16 and 2 rows: P2 has two tasks, fewer than the
// threads, so a thread that finds none left goes straight on), P3 A + X3 (A's
// rows again). P1, P2 and P3 each wait for nothing of the phase before, so
// nothing between P0 and P3 carries P0's end on to P3: a thread that passes
// P1 and P2 empty-handed could add rows of A that another thread is still
// writing in P0 unless P3 waits for every phase two or more before it.
TinyModel unrelated_phases_model() {
  TinyModel t;
  auto depthwise = [&](const std::string& name, int rows, int cols, int channels, int k) {
    std::vector<float> w(static_cast<size_t>(k) * k * channels), b(static_cast<size_t>(channels));
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>((i * 7) % 13) / 13.0f - 0.4f;
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 5) * 0.1f;
    const int x = t.tensor(name + "_in", {1, rows, cols, channels});
    const int y = t.tensor(name, {1, rows, cols, channels});
    auto o = fb_table();
    o->set<int8_t>(0, static_cast<int8_t>(s::SAME)).set<int32_t>(1, 1).set<int32_t>(2, 1);
    o->set<int32_t>(3, 1).set<int8_t>(4, static_cast<int8_t>(s::ACT_NONE));
    t.op(s::DEPTHWISE_CONV_2D,
         {x, t.floats(name + "_w", {1, k, k, channels}, w), t.floats(name + "_b", {channels}, b)},
         {y}, s::DepthwiseConv2DOptions, o);
    t.inputs.push_back(x);
    t.outputs.push_back(y);
    return y;
  };
  // A is an output of the model too, so the ADD stays a step of its own.
  const int a = depthwise("a", 64, 8, 640, 5);
  depthwise("b", 16, 16, 8, 3);
  depthwise("c", 2, 16, 8, 3);
  const int x3 = t.tensor("d_in", {1, 64, 8, 640});
  const int d = t.tensor("d", {1, 64, 8, 640});
  auto o = fb_table();
  o->set<int8_t>(0, static_cast<int8_t>(s::ACT_NONE));
  t.op(s::ADD, {a, x3}, {d}, s::AddOptions, o);
  t.inputs.push_back(x3);
  t.outputs.push_back(d);
  return t;
}

// Every input of `m`, different for each seed.
std::vector<std::vector<float>> inputs_of(const Interpreter& m, int seed) {
  std::vector<std::vector<float>> in(m.input_count());
  for (size_t k = 0; k < in.size(); ++k) {
    in[k].resize(m.input_info(k).element_count());
    for (size_t i = 0; i < in[k].size(); ++i) {
      in[k][i] =
          static_cast<float>((i * 29 + k * 101 + static_cast<size_t>(seed) * 53) % 251) / 125.5f -
          1;
    }
  }
  return in;
}

void set_inputs(Interpreter& m, const std::vector<std::vector<float>>& in) {
  for (size_t k = 0; k < in.size(); ++k) std::copy(in[k].begin(), in[k].end(), m.input_data(k));
}

bool same_bits(const Interpreter& m, size_t k, const std::vector<float>& want) {
  return std::memcmp(m.output_data(k), want.data(), want.size() * sizeof(float)) == 0;
}

// The input changes every run, so a row read before it was written holds
// the run before's value. Each run must give the one-thread result of its
// own input; two threads and three leave no thread free to run ahead of P2
// (its two tasks hold every thread but the one in P0), four do. The pauses
// before the runs are shorter and longer than the workers spin after a run:
// workers that wake late leave the caller alone in P0 for longer.
TEST(TfliteThreads, APhaseWaitsForEveryPhaseTwoOrMoreBeforeIt) {
  const std::vector<uint8_t> bytes = unrelated_phases_model().build();
  constexpr int kInputs = 3;
  constexpr int kPausesUs[] = {0, 50, 300, 1500};
  std::vector<std::vector<std::vector<float>>> in(kInputs), want(kInputs);
  auto one = Interpreter::from_buffer(bytes, 1, "unrelated phases");
  for (int seed = 0; seed < kInputs; ++seed) {
    in[seed] = inputs_of(*one, seed);
    set_inputs(*one, in[seed]);
    one->invoke();
    for (size_t k = 0; k < one->output_count(); ++k) want[seed].push_back(output(*one, k));
  }
  for (int threads : {2, 3, 4}) {
    auto many = Interpreter::from_buffer(bytes, threads, "unrelated phases");
    // The premise: four regions, every one shared out by rows.
    const auto regions = many->profile_regions(1);
    ASSERT_EQ(regions.size(), 4u) << "threads " << threads;
    for (const auto& r : regions) {
      EXPECT_EQ(r.label.find("[alone]"), std::string::npos) << r.label;
      EXPECT_EQ(r.label.find("[by channels]"), std::string::npos) << r.label;
    }
    int mismatches = 0;
    for (int run = 0; run < 200; ++run) {
      set_inputs(*many, in[run % kInputs]);
      std::this_thread::sleep_for(std::chrono::microseconds(kPausesUs[run % 4]));
      many->invoke();
      for (size_t k = 0; k < many->output_count(); ++k) {
        if (!same_bits(*many, k, want[run % kInputs][k])) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0) << "threads " << threads;
  }
}

// After a run the pool's workers spin for a moment (a model run right after
// finds them awake), then sleep: a few milliseconds later the process uses
// no CPU while it waits, where the workers left to themselves would spin
// for tens of milliseconds more.
TEST(TfliteThreads, WorkersSleepSoonAfterARun) {
  const fs::path model = fs::path(QM_SOURCE_DIR) / "models" / "tflite" / "face_landmark.tflite";
  if (!fs::exists(model)) GTEST_SKIP() << model << " is absent (run scripts/setup)";
  auto m = Interpreter::from_file(model.string(), 4);
  fill(*m, 1);
  auto cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
  };
  // Three spinning workers would use about 45 ms of CPU in a window of 15
  // ms. A loaded machine (the suite runs tests side by side) can keep the
  // parker from its core for a while, so a few tries are given; workers that
  // spin after every run fail every one of them.
  double least = 1e9;
  for (int attempt = 0; attempt < 10 && least >= 8.0; ++attempt) {
    for (int run = 0; run < 5; ++run) m->invoke();
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    const double before = cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    least = std::min(least, cpu_ms() - before);
  }
  EXPECT_LT(least, 8.0);
}

// The pool is woken only where sharing out gains more than it costs: the
// blendshapes model (a chain of small steps on one row of 64 to 97 pixels)
// runs every region on the calling thread at any thread count; a landmark
// model shares every row-wise region out and runs alone only the steps too
// small for a parallel loop of their own (its MEAN, its fully connected
// heads).
TEST(TfliteThreads, ModelsTooSmallToShareOutRunAlone) {
  struct Case {
    const char* model;
    bool all_alone;
  };
  for (const Case& c :
       {Case{"face_bundle_face_blendshapes", true}, Case{"hand_landmark_lite", false}}) {
    const fs::path model =
        fs::path(QM_SOURCE_DIR) / "models" / "tflite" / (std::string(c.model) + ".tflite");
    if (!fs::exists(model)) GTEST_SKIP() << model << " is absent (run scripts/setup)";
    for (int threads : {2, 4}) {
      auto m = Interpreter::from_file(model.string(), threads);
      fill(*m, 3);
      size_t alone = 0, row_wise_alone = 0, heads_alone = 0;
      const auto regions = m->profile_regions(1);
      for (const auto& r : regions) {
        if (r.label.find("[alone]") == std::string::npos) continue;
        ++alone;
        if (r.label.find("[own ") != std::string::npos) ++row_wise_alone;
        if (r.label.rfind("MEAN", 0) == 0 || r.label.rfind("FULLY_CONNECTED", 0) == 0) {
          ++heads_alone;
        }
      }
      if (c.all_alone) {
        EXPECT_EQ(alone, regions.size()) << c.model << " threads " << threads;
      } else {
        EXPECT_EQ(row_wise_alone, 0u) << c.model << " threads " << threads;
        EXPECT_EQ(heads_alone, 5u) << c.model << " threads " << threads;
      }
    }
  }
}

std::vector<std::string> steps_of(const std::string& region) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    const size_t bar = region.find(" | ", at);
    out.push_back(region.substr(at, bar - at));
    if (bar == std::string::npos) return out;
    at = bar + 3;
  }
}

// The picture a step's label gives first, "[1,96,96,16]".
std::string first_shape(const std::string& step) {
  const size_t open = step.find("): [");
  if (open == std::string::npos) return {};
  return step.substr(open + 3, step.find(']', open) - open - 2);
}

// A step with a window (a depthwise convolution, a max pool) joins the steps
// before it over the same rows only where none of them writes what it reads:
// a band of rows of theirs is not all of the rows it reads. In the face
// landmarker's downsampling blocks the stride-2 depthwise and the max pool
// read the same finished picture and share one region; a stride-1 depthwise
// reads the output of the steps just before it and opens a region of its
// own (only a sibling reading the same input may come before it), at every
// thread count.
TEST(TfliteThreads, StepsWithAWindowJoinARegionOnlyAfterTheirInput) {
  const fs::path model = fs::path(QM_SOURCE_DIR) / "models" / "tflite" / "face_landmark.tflite";
  if (!fs::exists(model)) GTEST_SKIP() << model << " is absent (run scripts/setup)";
  for (int threads : {1, 4}) {
    auto m = Interpreter::from_file(model.string(), threads);
    fill(*m, 2);
    int branches_together = 0;
    for (const auto& r : m->profile_regions(1)) {
      const std::vector<std::string> steps = steps_of(r.label);
      for (size_t k = 0; k < steps.size(); ++k) {
        const std::string& st = steps[k];
        const bool depthwise = st.rfind("DEPTHWISE_CONV_2D", 0) == 0;
        const std::string in = first_shape(st);
        if (depthwise && st.find("-> " + in) != std::string::npos) {
          // Only sibling depthwise steps (the heads' branches) may come first.
          for (size_t j = 0; j < k; ++j) {
            EXPECT_EQ(steps[j].rfind("DEPTHWISE_CONV_2D", 0), 0u)
                << "threads " << threads << ": " << r.label;
          }
        }
        if (st.rfind("MAX_POOL_2D", 0) == 0 && k > 0 &&
            steps[k - 1].rfind("DEPTHWISE_CONV_2D", 0) == 0 && first_shape(steps[k - 1]) == in) {
          ++branches_together;
        }
      }
    }
    // 96 -> 48, 48 -> 24, 24 -> 12 (the later blocks put a 1x1 between the two).
    EXPECT_GE(branches_together, 3) << "threads " << threads;
  }
}

// Sharing a region out costs a wait at the end of each phase and a read of
// all its weights by every thread: the face landmarker's blocks on a 3x3
// picture run whole on one thread inside the loop of phases, its large
// pictures are shared out.
TEST(TfliteThreads, RegionsOnTheSmallestPicturesRunWhole) {
  const fs::path model = fs::path(QM_SOURCE_DIR) / "models" / "tflite" / "face_landmark.tflite";
  if (!fs::exists(model)) GTEST_SKIP() << model << " is absent (run scripts/setup)";
  auto m = Interpreter::from_file(model.string(), 4);
  fill(*m, 2);
  int small_alone = 0;
  for (const auto& r : m->profile_regions(1)) {
    if (r.label.find("[own ") == std::string::npos) continue;  // not row-wise
    const bool alone = r.label.find("[alone]") != std::string::npos;
    const std::string in = first_shape(r.label);
    if (in == "[1,3,3,128]") small_alone += alone;
    if (in == "[1,96,96,16]" || in == "[1,192,192,3]") {
      EXPECT_FALSE(alone) << r.label;
    }
  }
  EXPECT_GE(small_alone, 1);
}

// A phase ends when its busiest thread does: bands of rows share a picture
// out so that no thread gets more rows than an even share rounded up to
// whole two-row blocks (24 rows at four threads: twelve bands of two, not six
// of four that give two threads eight rows while two wait after four), and
// they stay even, at least a row of 64 pixels where every thread still gets
// a band.
TEST(TfliteThreads, BandsShareAPictureOutEvenly) {
  struct Case {
    size_t threads, rows, busiest;
  };
  for (const Case& c : {Case{4, 24, 6}, Case{4, 96, 24}, Case{4, 48, 12}, Case{2, 28, 14},
                        Case{3, 16, 6}, Case{4, 12, 3}, Case{4, 6, 2}, Case{5, 24, 6}}) {
    const size_t band = band_rows(c.threads, c.rows, c.rows);
    const size_t bands = (c.rows + band - 1) / band;
    EXPECT_EQ((bands + c.threads - 1) / c.threads * band, c.busiest)
        << c.threads << " threads, " << c.rows << " rows: bands of " << band;
    if (bands > c.threads) {
      EXPECT_EQ(band % 2, 0u) << c.threads << " threads, " << c.rows << " rows";
    }
  }
  // Kernels that never go two rows at a time take an odd band where that
  // shares out more evenly (28 rows at four threads: four bands of seven).
  for (const Case& c : {Case{4, 28, 7}, Case{4, 24, 6}, Case{4, 96, 24}, Case{2, 28, 14},
                        Case{4, 14, 4}, Case{4, 12, 3}, Case{4, 112, 28}}) {
    const size_t band = band_rows(c.threads, c.rows, c.rows, false);
    const size_t bands = (c.rows + band - 1) / band;
    EXPECT_EQ((bands + c.threads - 1) / c.threads * band, c.busiest)
        << c.threads << " threads, " << c.rows << " rows without row pairs: bands of " << band;
  }
}

}  // namespace
}  // namespace vision::tflite
