// Latency of one inference of each landmark model with 1, 2 and 4 threads
// (benchmarks named <model file stem>/threads:<n>; read the _median row of
// the 5 repetitions), with the model's multiply-adds (`MMAC`), its compute
// floor (`floor_ms`: 2 x MACs over the FMA peak of the core, measured by an
// FMA loop in this process before the models run; printed in the context
// block as fma_peak_gflops) and the ratio of the time to that floor
// (`x_floor`), and the fastest single run (`best_ms`: what the code does
// when no other process takes its cores for a moment; on a loaded machine
// the steadier figure for comparing thread counts). pose_landmark_<lite|full|heavy>_nomask is that
// pose landmark model without its segmentation output, as the pose landmarker runs it when no
// mask is asked for.
// band_buffers/<model>/threads:4 runs each thread's band buffers for a
// region's inner tensors against the shared arena, alternated in one
// process (counters on_ms, off_ms, off_over_on).
// Also the peak resident memory after loading all models (context block) and the time to load a
// graph of 80,000 chained RELUs (load/relu_chain:80000: the memory plan's cost).
//
// sparse_1x1/<M>/<K>/<N>/<tile vectors>/<input block> times the
// channel-major sparse 1x1 product on pose_detection's shapes (weights of
// its density, 75 % zeros without structure) against the dense pixel-major
// kernel, one thread, inputs in the cache (vision/tflite/MEASUREMENTS.md).
//
// --tflite_kernels=NAME picks the convolution kernels (vision/tflite/options.h).
// Pin the process for steady figures, e.g. taskset -c 9 (1 thread) or
// taskset -c 8-11; the floor is one core's figure at every thread count.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <xnnpack.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/vision/tflite/tflite_test_model.h"
#include "vision/tflite/builder.h"
#include "vision/tflite/float_buffer.h"
#include "vision/tflite/interpreter.h"
#include "vision/tflite/kernels.h"
#include "vision/tflite/kernels_internal.h"

namespace fs = std::filesystem;
using vision::tflite::Interpreter;
using vision::tflite::InterpreterOptions;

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
const int kThreads[] = {1, 2, 4};
// The pose landmark models also run without their segmentation output.
const char* const kMasked[] = {"pose_landmark_lite", "pose_landmark_full", "pose_landmark_heavy"};
constexpr const char* kNoMask = "_nomask";
// The models band_buffers/ compares.
const char* const kBandModels[] = {
    "pose_detection",     "pose_landmark_lite", "pose_landmark_full", "palm_detection_full",
    "hand_landmark_lite", "hand_landmark_full", "face_landmark"};

std::map<std::string, std::unique_ptr<Interpreter>> g_models;  // key: stem/threads:n
double g_peak_gflops = 0;

// 16 independent chains of FMAs on full vectors: the core's peak rate.
__attribute__((target("avx512f"))) double fma_gflops_avx512(long iters) {
  __m512 a[16];
  for (int i = 0; i < 16; ++i) a[i] = _mm512_set1_ps(1.0f + static_cast<float>(i) * 1e-3f);
  const __m512 x = _mm512_set1_ps(0.999999f), y = _mm512_set1_ps(1e-7f);
  const auto t0 = std::chrono::steady_clock::now();
  for (long k = 0; k < iters; ++k) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) a[i] = _mm512_fmadd_ps(a[i], x, y);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  __m512 sum = a[0];
  for (int i = 1; i < 16; ++i) sum = _mm512_add_ps(sum, a[i]);
  benchmark::DoNotOptimize(sum);
  return static_cast<double>(iters) * 16 * 16 * 2 / s * 1e-9;
}

__attribute__((target("avx2,fma"))) double fma_gflops_avx2(long iters) {
  __m256 a[12];  // 12 of the 16 registers: no spills
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(1.0f + static_cast<float>(i) * 1e-3f);
  const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-7f);
  const auto t0 = std::chrono::steady_clock::now();
  for (long k = 0; k < iters; ++k) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], x, y);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  __m256 sum = a[0];
  for (int i = 1; i < 12; ++i) sum = _mm256_add_ps(sum, a[i]);
  benchmark::DoNotOptimize(sum);
  return static_cast<double>(iters) * 12 * 8 * 2 / s * 1e-9;
}

// The best of a few runs of the widest FMA loop this CPU runs.
double fma_peak_gflops() {
  const bool avx512 = __builtin_cpu_supports("avx512f");
  double best = 0;
  for (int r = 0; r < 7; ++r) {
    best = std::max(best, avx512 ? fma_gflops_avx512(5000000) : fma_gflops_avx2(5000000));
  }
  return best;
}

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
  uint64_t macs = 0;
  for (Interpreter* m : models) {
    m->invoke();  // warm-up
    macs += m->macs();
  }
  double seconds = 0, best = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (Interpreter* m : models) m->invoke();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += s;
    best = std::min(best, s);
  }
  const double floor_ms = 2.0 * static_cast<double>(macs) / (g_peak_gflops * 1e9) * 1e3;
  state.counters["MMAC"] = static_cast<double>(macs) * 1e-6;
  state.counters["floor_ms"] = floor_ms;
  state.counters["x_floor"] = seconds * 1e3 / static_cast<double>(state.iterations()) / floor_ms;
  state.counters["best_ms"] = best * 1e3;
}

// A model's instance with InterpreterOptions::band_buffers on against one
// with it off, on the same pool, in alternated blocks of ten runs (each
// iteration one block of each, the first of the two taking turns): what
// the host does meanwhile (this VM's CPUs move between dies within
// seconds) falls on both alike, which separate runs cannot give. Counters:
// the median run of each and off_ms / on_ms.
void band_buffers(benchmark::State& state, Interpreter* on, Interpreter* off) {
  on->invoke();
  off->invoke();
  std::vector<double> ms[2];
  size_t round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const int which = k ^ static_cast<int>(round & 1);
      Interpreter* m = which == 0 ? on : off;
      for (int i = 0; i < 10; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        m->invoke();
        ms[which].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
      }
    }
    ++round;
  }
  double median[2];
  for (int k = 0; k < 2; ++k) {
    std::sort(ms[k].begin(), ms[k].end());
    median[k] = ms[k][ms[k].size() / 2];
  }
  state.counters["on_ms"] = median[0];
  state.counters["off_ms"] = median[1];
  state.counters["off_over_on"] = median[1] / median[0];
}

// A frame's interaction models (the pose landmarks without the mask, then
// the hand landmarks) on one thread, on four threads as they run by default
// (pool or calling thread, whichever the recent runs found faster), and on
// four threads always on the pool, frame by frame in turn (the first of
// them taking turns), so that a load on the machine falls on all three
// alike. Run it once idle and once beside a CPU hog on all but two cores
// (bench/tflite_contention). A fourth set, four threads limited to one
// (set_max_threads), gives what the plan made for the pool costs run on
// the calling thread alone, against the one-thread plan. Counters: each
// one's median and 90th percentile frame, and the runs of the default one
// that used the pool.
struct ContentionCase {
  std::vector<std::unique_ptr<Interpreter>> one, adaptive, pooled, limited;
};
ContentionCase g_contention;

void contention(benchmark::State& state) {
  constexpr size_t kSets = 4;
  std::vector<std::unique_ptr<Interpreter>>* sets[kSets] = {
      &g_contention.one, &g_contention.adaptive, &g_contention.pooled, &g_contention.limited};
  std::vector<double> ms[kSets];
  size_t round = 0, pool_runs = 0;
  for (auto* set : sets) {
    for (auto& m : *set) m->invoke();
  }
  for (auto _ : state) {
    for (size_t k = 0; k < kSets; ++k) {
      const size_t which = (k + round) % kSets;
      const auto t0 = std::chrono::steady_clock::now();
      for (auto& m : *sets[which]) {
        m->invoke();
        if (which == 1 && m->last_run_threads() > 1) ++pool_runs;
      }
      ms[which].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    ++round;
  }
  const char* names[kSets] = {"one", "four", "four_pool", "four_alone"};
  for (size_t k = 0; k < kSets; ++k) {
    std::sort(ms[k].begin(), ms[k].end());
    state.counters[std::string(names[k]) + "_ms"] = ms[k][ms[k].size() / 2];
    state.counters[std::string(names[k]) + "_p90_ms"] = ms[k][ms[k].size() * 9 / 10];
  }
  state.counters["four_over_one"] = ms[1][ms[1].size() / 2] / ms[0][ms[0].size() / 2];
  state.counters["four_pool_runs"] = static_cast<double>(pool_runs);
}

// Loading only: a [1,8] input through `n` RELUs.
void load_relu_chain(benchmark::State& state) {
  vision::tflite::testing::TinyModel t;
  int prev = t.tensor("x", {1, 8});
  t.inputs = {prev};
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string name = "t";
    name += std::to_string(i);
    const int y = t.tensor(name, {1, 8});
    t.op(vision::tflite::schema::RELU, {prev}, {y});
    prev = y;
  }
  t.outputs = {prev};
  const std::vector<uint8_t> bytes = t.build();
  for (auto _ : state) benchmark::DoNotOptimize(Interpreter::from_buffer(bytes, 1));
}

// The cases of our AVX-512 kernels are skipped on a CPU without it.
bool skip_without_avx512(benchmark::State& state) {
  if (__builtin_cpu_supports("avx512f")) return false;
  state.SkipWithError("needs AVX-512");
  return true;
}

// The widest path of our 1x1 and windowed convolutions on this CPU, or
// none (the case is skipped).
bool own_conv_path(benchmark::State& state, vision::tflite::kernels::Isa& isa) {
  namespace k = vision::tflite::kernels;
  isa = k::cpu_has(k::Isa::avx512) ? k::Isa::avx512 : k::Isa::avx2;
  if (k::cpu_has(isa) && k::own_pointwise(isa)) return true;
  state.SkipWithError("needs AVX2 or AVX-512");
  return false;
}

// XNNPACK's convolution of the geometry (weights [oc, kh, kw, ic], the
// padding after from the output size), set up once, run on the calling
// thread: what our kernels replace.
class XnnConv {
 public:
  XnnConv(const vision::tflite::kernels::ConvGeometry& g, const float* w, const float* bias,
          const float* in, float* out) {
    xnn_initialize(nullptr);
    const int pad_bottom = std::max(0, (g.oh - 1) * g.sh + g.kh - g.ih - g.pad_top);
    const int pad_right = std::max(0, (g.ow - 1) * g.sw + g.kw - g.iw - g.pad_left);
    auto u = [](int v) { return static_cast<uint32_t>(v); };
    if (xnn_create_convolution2d_nhwc_f32(u(g.pad_top), u(pad_right), u(pad_bottom), u(g.pad_left),
                                          u(g.kh), u(g.kw), u(g.sh), u(g.sw), 1, 1, 1,
                                          static_cast<size_t>(g.ic), static_cast<size_t>(g.oc),
                                          static_cast<size_t>(g.ic), static_cast<size_t>(g.oc), w,
                                          bias, g.lo, g.hi, 0, &op_) != xnn_status_success ||
        xnn_setup_convolution2d_nhwc_f32(op_, static_cast<size_t>(g.n), static_cast<size_t>(g.ih),
                                         static_cast<size_t>(g.iw), in, out,
                                         nullptr) != xnn_status_success) {
      op_ = nullptr;
    }
  }
  XnnConv(const XnnConv&) = delete;
  XnnConv& operator=(const XnnConv&) = delete;
  ~XnnConv() {
    if (op_) xnn_delete_operator(op_);
  }
  bool ok() const { return op_ != nullptr; }
  void run() { xnn_run_operator(op_, nullptr); }

 private:
  xnn_operator_t op_ = nullptr;
};

// A 1x1 of `pixels` x ic -> oc as a convolution geometry (one row).
vision::tflite::kernels::ConvGeometry pointwise_geometry(size_t pixels, int ic, int oc, float lo,
                                                         float hi) {
  vision::tflite::kernels::ConvGeometry g;
  g.ih = 1, g.iw = static_cast<int>(pixels), g.ic = ic;
  g.oh = 1, g.ow = g.iw, g.oc = oc;
  g.lo = lo, g.hi = hi;
  return g;
}

// The kernel cases' inputs and weights: values in [-1, 1), the same each run.
void fill_random(std::initializer_list<std::vector<float>*> vectors) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  for (std::vector<float>* v : vectors) {
    for (float& f : *v) f = u(rng);
  }
}

// A k x k depthwise convolution of h x w x c at stride s with SAME padding
// (the models' blocks), clamped to [0, 6].
vision::tflite::kernels::ConvGeometry same_depthwise(int h, int w, int c, int k, int s) {
  const int oh = (h + s - 1) / s, ow = (w + s - 1) / s;
  return {1,
          h,
          w,
          c,
          oh,
          ow,
          c,
          k,
          k,
          s,
          s,
          std::max((oh - 1) * s + k - h, 0) / 2,
          std::max((ow - 1) * s + k - w, 0) / 2,
          0.0f,
          6.0f};
}

// --- single kernels on the models' shapes (one thread, inputs in the cache) ---

// Best time of a few rounds of `fn`, in ms.
template <class Fn>
double best_ms(Fn&& fn, int reps) {
  double best = 1e30;
  for (int r = 0; r < 7; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) fn();
    best = std::min(
        best,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
            reps);
  }
  return best;
}

// The channel-major sparse 1x1 (pixels x inputs -> outputs, at most
// `tiles` vectors of pixels a tile, inputs in blocks of `block`) against
// the dense pixel-major kernel, weights of 75 % zeros without structure.
void sparse_1x1(benchmark::State& state) {
  namespace k = vision::tflite::kernels;
  k::Isa isa;
  if (!own_conv_path(state, isa)) return;
  const size_t m = static_cast<size_t>(state.range(0));
  const int ic = static_cast<int>(state.range(1)), oc = static_cast<int>(state.range(2));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> in(m * static_cast<size_t>(ic)), w(static_cast<size_t>(oc) * ic);
  std::vector<float> bias(static_cast<size_t>(oc), 0.1f), out(m * static_cast<size_t>(oc));
  for (float& v : in) v = u(rng);
  for (float& v : w) v = rng() % 4 == 0 ? u(rng) : 0.0f;
  vision::tflite::FloatBuffer packed(k::pointwise_packed_floats(ic, oc));
  k::pack_pointwise(w.data(), ic, oc, packed.data());
  k::PointwiseGeometry g{m, ic, oc, 0.0f, 6.0f, 0, 0, 0};
  g.isa = isa;
  const k::SparseWeights sw =
      k::sparse_pack(w.data(), ic, oc, m, static_cast<int>(state.range(4)));
  k::SparseGeometry sg{m, 0.0f, 6.0f, 0, 0, static_cast<int>(state.range(3))};
  double dense_ms = 0, sparse_ms = 0;
  const int reps = std::max<int>(1, static_cast<int>(2'000'000 / (m * ic * oc / 4 + 1)));
  for (auto _ : state) {
    dense_ms = best_ms(
        [&] {
          k::pointwise_pixels(g, in.data(), packed.data(), bias.data(), nullptr, out.data(), 0, m);
        },
        reps);
    sparse_ms = best_ms(
        [&] {
          k::sparse_pointwise(sg, sw, in.data(), bias.data(), nullptr, out.data(), 0, m, 0, oc);
        },
        reps);
  }
  state.counters["dense_ms"] = dense_ms;
  state.counters["sparse_ms"] = sparse_ms;
  state.counters["dense_over_sparse"] = dense_ms / sparse_ms;
}


// depthwise/<h>x<w>x<c>_k<k>_s<s>: SAME padding, as the models' blocks run
// it, on the widest path this CPU has.
void depthwise_kernel(benchmark::State& state) {
  namespace k = vision::tflite::kernels;
  const int h = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  const int c = static_cast<int>(state.range(2)), kk = static_cast<int>(state.range(3));
  const int s = static_cast<int>(state.range(4));
  const k::Isa isa = k::cpu_has(k::Isa::avx512) ? k::Isa::avx512 : k::Isa::avx2;
  if (!k::cpu_has(isa) || !k::own_depthwise(isa, c)) {
    state.SkipWithError("needs AVX2 or AVX-512");
    return;
  }
  const int oh = (h + s - 1) / s, ow = (w + s - 1) / s;
  k::ConvGeometry g = same_depthwise(h, w, c, kk, s);
  std::vector<float> in(static_cast<size_t>(h) * w * c), wt(static_cast<size_t>(kk) * kk * c),
      bias(static_cast<size_t>(c)), out(static_cast<size_t>(oh) * ow * c);
  fill_random({&in, &wt, &bias});
  const double macs = static_cast<double>(out.size()) * kk * kk;
  double ms = 0;
  for (auto _ : state) {
    ms = best_ms(
        [&] {
          k::depthwise_rows(g, in.data(), wt.data(), bias.data(), out.data(), isa, 0,
                            static_cast<size_t>(oh));
        },
        std::max(1, static_cast<int>(2e7 / macs)));
  }
  state.counters["best_ms"] = ms;
  state.counters["gflops"] = 2 * macs / (ms * 1e6);
}

// depthwise_channel_major/<h>/<w>/<c>/<k>/<s>: the channel-major kernel
// (one plane per channel) against the pixel-major one on the same shape,
// the window centred as in the pose detector ((k - 1) / 2 before, where
// SAME padding at stride 2 puts less before than after), one thread,
// inputs in the cache.
void depthwise_channel_major(benchmark::State& state) {
  namespace k = vision::tflite::kernels;
  const int h = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  const int c = static_cast<int>(state.range(2)), kk = static_cast<int>(state.range(3));
  const int s = static_cast<int>(state.range(4));
  const k::Isa isa = k::cpu_has(k::Isa::avx512) ? k::Isa::avx512 : k::Isa::avx2;
  if (!k::cpu_has(k::Isa::avx2) || !k::own_depthwise(isa, c)) {
    state.SkipWithError("needs AVX2");
    return;
  }
  const int oh = (h + s - 1) / s, ow = (w + s - 1) / s;
  k::ConvGeometry g = same_depthwise(h, w, c, kk, s);
  g.pad_top = g.pad_left = (kk - 1) / 2;
  g.isa = isa;
  // Planes channel_plane() floats apart: room for the channel-major
  // kernel's (the pixel-major one reads and writes the first h w c).
  std::vector<float> in(k::channel_plane(static_cast<size_t>(h) * w) * c),
      wt(static_cast<size_t>(kk) * kk * c), bias(static_cast<size_t>(c)),
      out(k::channel_plane(static_cast<size_t>(oh) * ow) * c);
  fill_random({&in, &wt, &bias});
  const std::vector<float> packed = k::depthwise_channel_major_pack(g, wt.data());
  const double macs = static_cast<double>(out.size()) * kk * kk;
  const int reps = std::max(1, static_cast<int>(2e7 / macs));
  double pixel_ms = 0, channel_ms = 0;
  for (auto _ : state) {
    pixel_ms = best_ms(
        [&] {
          k::depthwise_rows(g, in.data(), wt.data(), bias.data(), out.data(), isa, 0,
                            static_cast<size_t>(oh));
        },
        reps);
    channel_ms = best_ms(
        [&] {
          k::depthwise_channel_major(g, in.data(), packed.data(), bias.data(), out.data(), 0,
                                     static_cast<size_t>(oh), 0, c);
        },
        reps);
  }
  state.counters["pixel_major_ms"] = pixel_ms;
  state.counters["channel_major_ms"] = channel_ms;
  state.counters["pixel_over_channel"] = pixel_ms / channel_ms;
}

// The ways of going through a band of a 1x1 (kernels_internal.h), timed in
// turn within each round so the host's noise falls on all of them alike.
constexpr std::array<std::pair<vision::tflite::kernels::PointwiseWalk, const char*>, 2> kWalks{{
    {vision::tflite::kernels::PointwiseWalk::tiles_outer, "tiles_ms"},
    {vision::tflite::kernels::PointwiseWalk::panels_outer, "panels_ms"},
}};

// Best of 15 rounds of each of fn(0) .. fn(n - 1) `reps` times, taken in turn.
template <class Fn>
std::vector<double> best_in_turn(size_t n, Fn&& fn, int reps) {
  std::vector<double> best(n, 1e30);
  for (int r = 0; r < 15; ++r) {
    for (size_t v = 0; v < n; ++v) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < reps; ++i) fn(v);
      best[v] = std::min(
          best[v],
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
              reps);
    }
  }
  return best;
}

// pointwise/<pixels>/<in>/<out>/<copies of the weights>: our 1x1 on the
// widest path this CPU has (best_ms) and XNNPACK's (xnnpack_ms), timed in
// turn, each reading the next of the copies of its weights.
void pointwise_kernel(benchmark::State& state) {
  namespace k = vision::tflite::kernels;
  k::Isa isa;
  if (!own_conv_path(state, isa)) return;
  const size_t m = static_cast<size_t>(state.range(0));
  const int ic = static_cast<int>(state.range(1)), oc = static_cast<int>(state.range(2));
  std::vector<float> in(m * static_cast<size_t>(ic)), wt(static_cast<size_t>(oc) * ic),
      bias(static_cast<size_t>(oc)), out(m * static_cast<size_t>(oc));
  fill_random({&in, &wt, &bias});
  // Copies of the weights, taken in turn: with enough of them each run
  // reads its weights from the third-level cache, as a model does.
  const size_t floats = k::pointwise_packed_floats(ic, oc);
  const size_t copies = state.range(3) > 0 ? static_cast<size_t>(state.range(3)) : 1;
  vision::tflite::FloatBuffer packed(floats * copies);
  for (size_t i = 0; i < copies; ++i)
    k::pack_pointwise(wt.data(), ic, oc, packed.data() + i * floats);
  k::PointwiseGeometry g{m, ic, oc, 0.0f, 6.0f, 0, 0};
  g.isa = isa;
  std::vector<std::unique_ptr<XnnConv>> xnn;
  for (size_t i = 0; i < copies; ++i) {
    xnn.push_back(std::make_unique<XnnConv>(pointwise_geometry(m, ic, oc, 0.0f, 6.0f), wt.data(),
                                            bias.data(), in.data(), out.data()));
    if (!xnn.back()->ok()) {
      state.SkipWithError("XNNPACK refused the convolution");
      return;
    }
  }
  const double macs = static_cast<double>(m) * ic * oc;
  std::vector<double> ms;
  size_t turn = 0;
  for (auto _ : state) {
    ms = best_in_turn(
        2,
        [&](size_t v) {
          const size_t i = turn++ % copies;
          if (v == 0) {
            k::pointwise_pixels(g, in.data(), packed.data() + i * floats, bias.data(), nullptr,
                                out.data(), 0, m);
          } else {
            xnn[i]->run();
          }
        },
        std::max(1, static_cast<int>(2e7 / macs)));
  }
  state.counters["best_ms"] = ms[0];
  state.counters["gflops"] = 2 * macs / (ms[0] * 1e6);
  state.counters["xnnpack_ms"] = ms[1];
  state.counters["vs_xnnpack"] = ms[1] / ms[0];
  if (m <= 256) {
    // The few-pixel shapes under each way through the band, in turn.
    const std::vector<double> walks = best_in_turn(
        kWalks.size(),
        [&](size_t v) {
          k::pointwise_pixels_walk(g, in.data(), packed.data() + (turn++ % copies) * floats,
                                   bias.data(), nullptr, out.data(), 0, m, kWalks[v].first);
        },
        std::max(1, static_cast<int>(2e7 / macs)));
    for (size_t v = 0; v < kWalks.size(); ++v) state.counters[kWalks[v].second] = walks[v];
  }
}

// conv/<h>/<w>/<in>/<out>/<window>/<stride>/<same>: a convolution with a
// window, SAME padding (1) or VALID (0), as the models' stems and heads run
// it, ours on the widest path this CPU has (best_ms) and XNNPACK's
// (xnnpack_ms), timed in turn.
void conv_kernel(benchmark::State& state) {
  namespace k = vision::tflite::kernels;
  k::Isa isa;
  if (!own_conv_path(state, isa)) return;
  if (!k::own_conv(isa)) {
    state.SkipWithError("no windowed convolution of ours on this path");
    return;
  }
  const int h = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  const int ic = static_cast<int>(state.range(2)), oc = static_cast<int>(state.range(3));
  const int kk = static_cast<int>(state.range(4)), s = static_cast<int>(state.range(5));
  k::ConvGeometry g = same_depthwise(h, w, ic, kk, s);
  if (state.range(6) == 0) {
    g.oh = (h - kk) / s + 1, g.ow = (w - kk) / s + 1;
    g.pad_top = g.pad_left = 0;
  }
  g.oc = oc;
  g.isa = isa;
  const int taps = kk * kk * ic;
  std::vector<float> in(static_cast<size_t>(h) * w * ic), wt(static_cast<size_t>(oc) * taps),
      bias(static_cast<size_t>(oc)), out(static_cast<size_t>(g.oh) * g.ow * oc);
  fill_random({&in, &wt, &bias});
  vision::tflite::FloatBuffer packed(k::pointwise_packed_floats(taps, oc));
  k::pack_pointwise(wt.data(), taps, oc, packed.data());
  XnnConv xnn(g, wt.data(), bias.data(), in.data(), out.data());
  if (!xnn.ok()) {
    state.SkipWithError("XNNPACK refused the convolution");
    return;
  }
  const double macs = static_cast<double>(out.size()) * taps;
  std::vector<double> ms;
  for (auto _ : state) {
    ms = best_in_turn(
        2,
        [&](size_t v) {
          if (v == 0) {
            k::conv_rows(g, in.data(), packed.data(), bias.data(), out.data(), 0,
                         static_cast<size_t>(g.oh));
          } else {
            xnn.run();
          }
        },
        std::max(1, static_cast<int>(2e7 / macs)));
  }
  state.counters["best_ms"] = ms[0];
  state.counters["gflops"] = 2 * macs / (ms[0] * 1e6);
  state.counters["xnnpack_ms"] = ms[1];
  state.counters["vs_xnnpack"] = ms[1] / ms[0];
}

// A value rounded to the nearest float16 value, as the models' weights are.
__attribute__((target("f16c"))) float as_half_value(float x) {
  return _cvtsh_ss(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}

// pointwise_half/<pixels>/<in>/<out>/<copies>: the 1x1 as the plan runs a
// band of it (one thread), its weights (all float16 values) read as floats
// (f32_*) and as float16 (f16_*), timed in turn. Each run takes the next of
// `copies` copies of the weights, so with enough of them they come from the
// third-level cache, as in a model run (best and median of 31 rounds); the
// cold_* figures are single runs after 64 MB of other writes have taken
// every cache (the weights from memory).
void pointwise_half(benchmark::State& state) {
  namespace k = vision::tflite::kernels;
  k::Isa isa;
  if (!own_conv_path(state, isa)) return;
  if (!__builtin_cpu_supports("f16c")) {
    state.SkipWithError("needs F16C");
    return;
  }
  const size_t m = static_cast<size_t>(state.range(0));
  const int ic = static_cast<int>(state.range(1)), oc = static_cast<int>(state.range(2));
  const size_t copies = static_cast<size_t>(std::max<int64_t>(1, state.range(3)));
  std::vector<float> in(m * static_cast<size_t>(ic)), wt(static_cast<size_t>(oc) * ic),
      bias(static_cast<size_t>(oc)), out(m * static_cast<size_t>(oc));
  fill_random({&in, &wt, &bias});
  for (float& v : wt) v = as_half_value(v);
  const size_t floats = k::pointwise_packed_floats(ic, oc);
  vision::tflite::FloatBuffer packed(floats * copies);
  std::vector<uint16_t> half(floats * copies);
  for (size_t i = 0; i < copies; ++i) {
    k::pack_pointwise(wt.data(), ic, oc, packed.data() + i * floats);
    if (!k::pack_half(packed.data() + i * floats, floats, half.data() + i * floats)) {
      state.SkipWithError("weights not float16 values");
      return;
    }
  }
  k::PointwiseGeometry g{m, ic, oc, 0.0f, 6.0f, 0, 0};
  g.isa = isa;
  const double macs = static_cast<double>(m) * ic * oc;
  size_t turn = 0;
  auto run = [&](size_t v) {
    const size_t i = turn++ % copies;
    k::pointwise_pixels(g, in.data(), packed.data() + i * floats, bias.data(), nullptr, out.data(),
                        0, m, v == 1 ? half.data() + i * floats : nullptr);
  };
  auto once = [&](size_t v) {
    const auto t0 = std::chrono::steady_clock::now();
    run(v);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  static std::vector<char> evict(64u << 20);
  std::array<std::vector<double>, 2> warm, cold;
  for (auto _ : state) {
    for (int r = 0; r < 31; ++r) {
      for (size_t v = 0; v < 2; ++v) warm[v].push_back(once(v));
    }
    for (int r = 0; r < 9; ++r) {
      for (size_t v = 0; v < 2; ++v) {
        std::fill(evict.begin(), evict.end(), static_cast<char>(r));
        benchmark::ClobberMemory();
        cold[v].push_back(once(v));
      }
    }
  }
  auto put = [&](const char* name, std::vector<double>& t) {
    std::sort(t.begin(), t.end());
    state.counters[std::string(name) + "_best_ms"] = t.front();
    state.counters[std::string(name) + "_median_ms"] = t[t.size() / 2];
  };
  put("f32", warm[0]);
  put("f16", warm[1]);
  put("f32_cold", cold[0]);
  put("f16_cold", cold[1]);
  state.counters["f16_gflops"] = 2 * macs / (warm[1].front() * 1e6);
}

// dw_1x1/<h>/<w>/<c>/<oc>/<rows>: a 3x3 depthwise convolution (stride 1,
// SAME) and the 1x1 convolution that reads its output, over bands of h / 8
// rows as one thread runs a region, the depthwise rows of a band all before
// the 1x1 (rows 0), or both `rows` rows at a time, the depthwise output of
// those rows still in the first-level cache when the 1x1 reads it (no
// faster on these shapes: 2-4 rows at a time cost as much as the second-level
// cache round trip they save, so the steps stay apart).
void dw_pointwise(benchmark::State& state) {
  if (skip_without_avx512(state)) return;
  namespace k = vision::tflite::kernels;
  const int h = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  const int c = static_cast<int>(state.range(2)), oc = static_cast<int>(state.range(3));
  const size_t chunk = static_cast<size_t>(state.range(4));
  const k::ConvGeometry g{1, h, w, c, h, w, c, 3, 3, 1, 1, 1, 1, 0.0f, 6.0f};
  const size_t pixels = static_cast<size_t>(h) * w;
  std::vector<float> in(pixels * c), mid(pixels * c), wt(9 * static_cast<size_t>(c)),
      bias(static_cast<size_t>(c)), pw(static_cast<size_t>(oc) * c), pb(static_cast<size_t>(oc)),
      out(pixels * oc);
  fill_random({&in, &wt, &bias, &pw, &pb});
  vision::tflite::FloatBuffer packed(k::pointwise_packed_floats(c, oc));
  k::pack_pointwise(pw.data(), c, oc, packed.data());
  const k::PointwiseGeometry pg{pixels, c, oc, -INFINITY, INFINITY, 0, 0};
  const size_t band = std::max<size_t>(1, static_cast<size_t>(h) / 8);
  auto rows = [&](size_t r0, size_t r1) {
    k::depthwise_rows(g, in.data(), wt.data(), bias.data(), mid.data(), k::Isa::avx512, r0, r1);
    k::pointwise_pixels(pg, mid.data(), packed.data(), pb.data(), nullptr, out.data(),
                        r0 * static_cast<size_t>(w), r1 * static_cast<size_t>(w));
  };
  const double macs = static_cast<double>(pixels) * c * (9 + oc);
  double ms = 0;
  for (auto _ : state) {
    ms = best_ms(
        [&] {
          for (size_t b0 = 0; b0 < static_cast<size_t>(h); b0 += band) {
            const size_t b1 = std::min<size_t>(h, b0 + band);
            if (chunk == 0) {
              rows(b0, b1);
            } else {
              for (size_t r = b0; r < b1; r += chunk) rows(r, std::min(b1, r + chunk));
            }
          }
        },
        std::max(1, static_cast<int>(2e7 / macs)));
  }
  state.counters["best_ms"] = ms;
  state.counters["gflops"] = 2 * macs / (ms * 1e6);
}

// block/<h>/<w>/<c>/<k>/<stride>/<mid>/<oc>/<band>: a block as one thread
// runs its region: a k x k depthwise convolution (SAME) over h x w x c, a 1x1 to
// `mid` channels and a 1x1 to `oc`, band by band (`band` output rows; 0:
// the plan's band at one thread). Counters: the region's time and, for
// finding the slow part, each step alone over the whole picture in the same
// bands (dw_ms, pw1_ms, pw2_ms); the region's best and median single run
// with the caches warm (best_ms, median_ms) and its best after the rest of
// a model run would have taken the caches (cold_ms).
void block_region(benchmark::State& state) {
  if (skip_without_avx512(state)) return;
  namespace k = vision::tflite::kernels;
  const int h = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  const int c = static_cast<int>(state.range(2)), kk = static_cast<int>(state.range(3));
  const int s = static_cast<int>(state.range(4));
  const int mid = static_cast<int>(state.range(5)), oc = static_cast<int>(state.range(6));
  const int oh = (h + s - 1) / s, ow = (w + s - 1) / s;
  const k::ConvGeometry g = same_depthwise(h, w, c, kk, s);
  size_t band = static_cast<size_t>(state.range(7));
  if (band == 0) band = vision::tflite::band_rows(1, static_cast<size_t>(oh), ow);
  const size_t pixels = static_cast<size_t>(oh) * ow;
  std::vector<float> in(static_cast<size_t>(h) * w * c), dwo(pixels * c), p1(pixels * mid),
      p2(pixels * oc), wt(static_cast<size_t>(kk) * kk * c), bias(static_cast<size_t>(c)),
      w1(static_cast<size_t>(mid) * c), b1(static_cast<size_t>(mid)),
      w2(static_cast<size_t>(oc) * mid), b2(static_cast<size_t>(oc));
  fill_random({&in, &wt, &bias, &w1, &b1, &w2, &b2});
  vision::tflite::FloatBuffer pk1(k::pointwise_packed_floats(c, mid)),
      pk2(k::pointwise_packed_floats(mid, oc));
  k::pack_pointwise(w1.data(), c, mid, pk1.data());
  k::pack_pointwise(w2.data(), mid, oc, pk2.data());
  const k::PointwiseGeometry g1{pixels, c, mid, -INFINITY, INFINITY, 0, 0};
  const k::PointwiseGeometry g2{pixels, mid, oc, 0.0f, 6.0f, 0, 0};
  auto dw = [&](size_t r0, size_t r1) {
    k::depthwise_rows(g, in.data(), wt.data(), bias.data(), dwo.data(), k::Isa::avx512, r0, r1);
  };
  auto pw1 = [&](size_t r0, size_t r1) {
    k::pointwise_pixels(g1, dwo.data(), pk1.data(), b1.data(), nullptr, p1.data(), r0 * ow,
                        r1 * ow);
  };
  auto pw2 = [&](size_t r0, size_t r1) {
    k::pointwise_pixels(g2, p1.data(), pk2.data(), b2.data(), nullptr, p2.data(), r0 * ow, r1 * ow);
  };
  auto banded = [&](auto&& fn) {
    return [&, fn] {
      for (size_t r = 0; r < static_cast<size_t>(oh); r += band)
        fn(r, std::min<size_t>(oh, r + band));
    };
  };
  const double macs = static_cast<double>(pixels) * (kk * kk * c + c * mid + mid * oc);
  const int reps = std::max(1, static_cast<int>(2e7 / macs));
  double ms = 0, dw_ms = 0, pw1_ms = 0, pw2_ms = 0, cold_ms = 1e30;
  auto region = banded([&](size_t r0, size_t r1) {
    dw(r0, r1);
    pw1(r0, r1);
    pw2(r0, r1);
  });
  auto once = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    region();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  // After the rest of a model run has taken the caches: the input, the
  // outputs and the weights from memory.
  static std::vector<char> evict(64u << 20);
  std::vector<double> singles;
  for (auto _ : state) {
    ms = best_ms(region, reps);
    for (int r = 0; r < 31; ++r) singles.push_back(once());
    for (int r = 0; r < 5; ++r) {
      std::fill(evict.begin(), evict.end(), static_cast<char>(r));
      benchmark::ClobberMemory();
      cold_ms = std::min(cold_ms, once());
    }
    dw_ms = best_ms(banded(dw), reps);
    pw1_ms = best_ms(banded(pw1), reps);
    pw2_ms = best_ms(banded(pw2), reps);
  }
  state.counters["band"] = static_cast<double>(band);
  state.counters["best_ms"] = ms;
  state.counters["gflops"] = 2 * macs / (ms * 1e6);
  state.counters["dw_ms"] = dw_ms;
  state.counters["pw1_ms"] = pw1_ms;
  state.counters["pw2_ms"] = pw2_ms;
  state.counters["cold_ms"] = cold_ms;
  std::nth_element(singles.begin(), singles.begin() + static_cast<ptrdiff_t>(singles.size() / 2),
                   singles.end());
  state.counters["median_ms"] = singles[singles.size() / 2];
}

// deep_block/<h>/<w>/<c>/<k>/<mid>/<copies>: a deep block as one thread runs
// its region in one band: a k x k depthwise convolution (SAME) over h x w x c,
// a 1x1 to `mid` channels with the block's input added, a 1x1 back to c,
// under each way of going through the 1x1s' band (counters of kWalks). With
// copies > 1 each run takes the next copy of the block's weights, so they
// come from the third-level cache, as in a model run (its activations were
// just written by the region before, they stay).
void deep_block(benchmark::State& state) {
  if (skip_without_avx512(state)) return;
  namespace k = vision::tflite::kernels;
  const int h = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  const int c = static_cast<int>(state.range(2)), kk = static_cast<int>(state.range(3));
  const int mid = static_cast<int>(state.range(4));
  const size_t copies = static_cast<size_t>(std::max<int64_t>(1, state.range(5)));
  const k::ConvGeometry g = same_depthwise(h, w, c, kk, 1);
  const size_t pixels = static_cast<size_t>(h) * w;
  struct Copy {
    std::vector<float> in, dwo, p1, p2, wt, bias, b1, b2, res;
    vision::tflite::FloatBuffer pk1, pk2;
  };
  std::vector<Copy> data;
  for (size_t i = 0; i < copies; ++i) {
    Copy d{std::vector<float>(pixels * c),
           std::vector<float>(pixels * c),
           std::vector<float>(pixels * mid),
           std::vector<float>(pixels * c),
           std::vector<float>(static_cast<size_t>(kk) * kk * c),
           std::vector<float>(c),
           std::vector<float>(mid),
           std::vector<float>(c),
           std::vector<float>(pixels * mid),
           vision::tflite::FloatBuffer(k::pointwise_packed_floats(c, mid)),
           vision::tflite::FloatBuffer(k::pointwise_packed_floats(mid, c))};
    std::vector<float> w1(static_cast<size_t>(mid) * c), w2(static_cast<size_t>(c) * mid);
    fill_random({&d.in, &d.wt, &d.bias, &d.b1, &d.b2, &d.res, &w1, &w2});
    k::pack_pointwise(w1.data(), c, mid, d.pk1.data());
    k::pack_pointwise(w2.data(), mid, c, d.pk2.data());
    data.push_back(std::move(d));
  }
  const k::PointwiseGeometry g1{pixels, c, mid, -INFINITY, INFINITY, -INFINITY, INFINITY, 0};
  const k::PointwiseGeometry g2{pixels, mid, c, 0.0f, 6.0f, 0, 0, 0};
  size_t turn = 0;
  auto region = [&](size_t v) {
    Copy& d = data[0];
    Copy& wd = data[turn++ % copies];
    k::depthwise_rows(g, d.in.data(), wd.wt.data(), wd.bias.data(), d.dwo.data(), k::Isa::avx512, 0,
                      static_cast<size_t>(h));
    k::pointwise_pixels_walk(g1, d.dwo.data(), wd.pk1.data(), wd.b1.data(), d.res.data(),
                             d.p1.data(), 0, pixels, kWalks[v].first);
    k::pointwise_pixels_walk(g2, d.p1.data(), wd.pk2.data(), wd.b2.data(), nullptr, d.p2.data(), 0,
                             pixels, kWalks[v].first);
  };
  const double macs = static_cast<double>(pixels) * c * (kk * kk + 2 * mid);
  std::vector<double> ms;
  for (auto _ : state) ms = best_in_turn(kWalks.size(), region, std::max(1, int(1e7 / macs)));
  for (size_t v = 0; v < kWalks.size(); ++v) state.counters[kWalks[v].second] = ms[v];
  state.counters["gflops_best"] = 2 * macs / (*std::min_element(ms.begin(), ms.end()) * 1e6);
}

// wide_block/<h>/<w>/<c>/<band>: the segmentation head's blocks as one
// thread runs their region: a 3x3 depthwise convolution (SAME) over
// h x w x c, then a 1x1 c -> c that adds the block's input, band by band
// (`band` rows; 0: the plan's), against what the memory allows: the bytes
// the region must move (its input read twice, as the window and as the
// ADD, its output written) over its time (`gbps`), and the same bytes moved
// by a plain copy (`copy_gbps`: memcpy of the input to the output) and by
// a sum of two pictures (`sum_gbps`: out = in + other, one pass, the
// least the region's ADD can cost). With copies > 1 each run takes the
// next copy of the pictures, as a model run finds them in the third-level
// cache or beyond. (With one copy the region takes 2.3x the one-pass sum:
// the two kernels, at about 150 GFLOP/s each, hold it up, not the memory;
// bands of 2, 8 or 32 rows cost the same. Storing the 1x1's output past the
// caches, non-temporal, made two blocks in a row 10-40 % slower where the
// next step reads that output, and saved 0-5 % only with every picture
// beyond the third-level cache, so the stores stay plain.)
void wide_block(benchmark::State& state) {
  if (skip_without_avx512(state)) return;
  namespace k = vision::tflite::kernels;
  const int h = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  const int c = static_cast<int>(state.range(2));
  size_t band = static_cast<size_t>(state.range(3));
  if (band == 0) band = vision::tflite::band_rows(1, static_cast<size_t>(h), w);
  const size_t copies = static_cast<size_t>(std::max<int64_t>(1, state.range(4)));
  const k::ConvGeometry g = same_depthwise(h, w, c, 3, 1);
  const size_t pixels = static_cast<size_t>(h) * w, n = pixels * c;
  std::vector<float> wt(9 * static_cast<size_t>(c)), bias(static_cast<size_t>(c)),
      pw(static_cast<size_t>(c) * c), pb(static_cast<size_t>(c));
  fill_random({&wt, &bias, &pw, &pb});
  std::vector<vision::tflite::FloatBuffer> ins, dwos, outs;
  for (size_t i = 0; i < copies; ++i) {
    ins.emplace_back(n), dwos.emplace_back(n), outs.emplace_back(n);
    std::vector<float> v(n);
    fill_random({&v});
    std::copy(v.begin(), v.end(), ins.back().data());
  }
  vision::tflite::FloatBuffer packed(k::pointwise_packed_floats(c, c));
  k::pack_pointwise(pw.data(), c, c, packed.data());
  const k::PointwiseGeometry pg{pixels, c, c, -INFINITY, INFINITY, -INFINITY, INFINITY, 0};
  size_t turn = 0;
  auto region = [&] {
    const size_t i = turn++ % copies;
    for (size_t r0 = 0; r0 < static_cast<size_t>(h); r0 += band) {
      const size_t r1 = std::min<size_t>(h, r0 + band);
      k::depthwise_rows(g, ins[i].data(), wt.data(), bias.data(), dwos[i].data(), k::Isa::avx512,
                        r0, r1);
      k::pointwise_pixels(pg, dwos[i].data(), packed.data(), pb.data(), ins[i].data(),
                          outs[i].data(), r0 * w, r1 * w);
    }
  };
  auto copy = [&] {
    const size_t i = turn++ % copies;
    std::memcpy(outs[i].data(), ins[i].data(), n * sizeof(float));
  };
  auto sum = [&]() __attribute__((target("avx512f"))) {
    const size_t i = turn++ % copies;
    const float *a = ins[i].data(), *b = dwos[i].data();
    float* o = outs[i].data();
    for (size_t j = 0; j + 16 <= n; j += 16)
      _mm512_storeu_ps(o + j, _mm512_add_ps(_mm512_loadu_ps(a + j), _mm512_loadu_ps(b + j)));
  };
  double ms = 0, copy_ms = 0, sum_ms = 0;
  for (auto _ : state) {
    ms = best_ms(region, 10);
    copy_ms = best_ms(copy, 10);
    sum_ms = best_ms(sum, 10);
  }
  const double bytes = static_cast<double>(n) * sizeof(float);
  state.counters["band"] = static_cast<double>(band);
  state.counters["best_ms"] = ms;
  state.counters["gbps"] = 3 * bytes / (ms * 1e6);
  state.counters["copy_ms"] = copy_ms;
  state.counters["copy_gbps"] = 2 * bytes / (copy_ms * 1e6);
  state.counters["sum_ms"] = sum_ms;
  state.counters["sum_gbps"] = 3 * bytes / (sum_ms * 1e6);
}

// A kernel case: one repetition, its own count of calls timed inside.
void kernel_case(const char* name, void (*fn)(benchmark::State&),
                 const std::vector<int64_t>& args) {
  benchmark::RegisterBenchmark(name, fn)->Args(args)->Iterations(1)->Repetitions(1)->Unit(
      benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  InterpreterOptions options;
  std::vector<char*> args;
  const std::string kernels_flag = "--tflite_kernels=";
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(kernels_flag, 0) == 0) {
      options.kernels = vision::tflite::parse_kernels(a.substr(kernels_flag.size()));
    } else {
      args.push_back(argv[i]);
    }
  }
  g_peak_gflops = fma_peak_gflops();
  benchmark::AddCustomContext("fma_peak_gflops", std::to_string(g_peak_gflops));
  benchmark::AddCustomContext("tflite_kernels", vision::tflite::kernels_name(options.kernels));

  const fs::path dir = fs::path(QM_SOURCE_DIR) / "models" / "tflite";
  std::string missing;
  for (int n : kThreads) {
    options.num_threads = n;
    for (const char* stem : kModels) {
      const fs::path file = dir / (std::string(stem) + ".tflite");
      if (!fs::exists(file)) {
        if (n == kThreads[0]) missing += std::string(" ") + stem;
        continue;
      }
      auto m = Interpreter::from_file(file.string(), options);
      fill_synthetic(*m);
      g_models[std::string(stem) + "/threads:" + std::to_string(n)] = std::move(m);
    }
    // Peak resident memory once every model is loaded (one instance each),
    // then with each further set of instances as well.
    benchmark::AddCustomContext(
        "peak_rss_after_loading_the_sets_up_to_threads:" + std::to_string(n), peak_rss());
    for (const char* stem : kMasked) {
      const fs::path file = dir / (std::string(stem) + ".tflite");
      if (!fs::exists(file)) continue;
      auto m = Interpreter::from_file(file.string(), options);
      fill_synthetic(*m);
      std::vector<size_t> outputs;
      for (size_t k = 0; k < m->output_count(); ++k) {
        if (m->output_info(k).name != "Identity_2") outputs.push_back(k);
      }
      m->select_outputs(outputs);
      g_models[std::string(stem) + kNoMask + "/threads:" + std::to_string(n)] = std::move(m);
    }
  }
  if (!missing.empty()) benchmark::AddCustomContext("models_missing", missing);
  // The same models at four threads without band buffers, for band_buffers/.
  std::map<std::string, std::unique_ptr<Interpreter>> unbuffered;
  for (const char* stem : kBandModels) {
    const auto with = g_models.find(std::string(stem) + "/threads:4");
    if (with == g_models.end()) continue;
    InterpreterOptions off = options;
    off.num_threads = 4;
    off.band_buffers = false;
    auto m = Interpreter::from_file((dir / (std::string(stem) + ".tflite")).string(), off);
    fill_synthetic(*m);
    benchmark::RegisterBenchmark((std::string("band_buffers/") + stem + "/threads:4").c_str(),
                                 band_buffers, with->second.get(), m.get())
        ->Iterations(30)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
    unbuffered[stem] = std::move(m);
  }

  std::vector<std::string> stems;
  for (const char* stem : kModels) {
    stems.push_back(stem);
    if (std::find(std::begin(kMasked), std::end(kMasked), std::string(stem)) != std::end(kMasked)) {
      stems.push_back(std::string(stem) + kNoMask);
    }
  }
  for (const std::string& stem : stems) {
    for (int n : kThreads) {
      const std::string name = stem + "/threads:" + std::to_string(n);
      auto it = g_models.find(name);
      if (it == g_models.end()) continue;
      benchmark::RegisterBenchmark(name.c_str(), run, std::vector<Interpreter*>{it->second.get()})
          ->Unit(benchmark::kMillisecond);
    }
  }
  // One thread against four, default and always pooled, frame by frame.
  {
    const std::pair<const char*, bool> frame[] = {{"pose_landmark_lite", true},
                                                  {"hand_landmark_full", false}};
    bool all = true;
    for (const auto& [stem, nomask] : frame) {
      const fs::path file = dir / (std::string(stem) + ".tflite");
      if (!fs::exists(file)) {
        all = false;
        continue;
      }
      for (int set = 0; set < 4; ++set) {
        InterpreterOptions o = options;
        o.num_threads = set == 0 ? 1 : 4;
        o.adapt_to_load = set != 2;
        auto m = Interpreter::from_file(file.string(), o);
        if (set == 3) m->set_max_threads(1);
        fill_synthetic(*m);
        if (nomask) {
          std::vector<size_t> outputs;
          for (size_t k = 0; k < m->output_count(); ++k) {
            if (m->output_info(k).name != "Identity_2") outputs.push_back(k);
          }
          m->select_outputs(outputs);
        }
        (set == 0   ? g_contention.one
         : set == 1 ? g_contention.adaptive
         : set == 2 ? g_contention.pooled
                    : g_contention.limited)
            .push_back(std::move(m));
      }
    }
    if (all) {
      benchmark::RegisterBenchmark("contention/pose_landmark_lite_nomask+hand_landmark_full",
                                   contention)
          ->Iterations(300)
          ->Repetitions(1)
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
  // pose_detection's costliest 1x1 convolutions: pixels x inputs x outputs.
  for (auto [m, k, n] : {std::array<int64_t, 3>{196, 1152, 192},
                         {196, 112, 672},
                         {196, 672, 112},
                         {49, 192, 1152},
                         {49, 1152, 192},
                         {3136, 24, 144},
                         {784, 192, 40}}) {
    for (int64_t tiles : {4, 6, 7, 8}) {
      for (int64_t block : {48, 96, 100000}) {
        kernel_case("sparse_1x1", sparse_1x1, {m, k, n, tiles, block});
      }
    }
  }
  // The depthwise and 1x1 convolutions of the few-channel, high-resolution
  // blocks and the stride-2 blocks: h, w, channels, window, stride. (The
  // small stride-2 pictures, whose input stays in the second-level cache,
  // against the pose models' 128x128 and 64x64 ones, which do not: the same
  // kernel, 90-140 GFLOP/s against 55-100.)
  for (auto a : {std::array<int64_t, 5>{256, 256, 8, 3, 1},
                 {128, 128, 8, 3, 1},
                 {112, 112, 24, 3, 1},
                 {128, 128, 24, 3, 1},
                 {64, 64, 24, 3, 1},
                 {96, 96, 16, 3, 1},
                 {96, 96, 32, 3, 1},
                 {112, 112, 64, 3, 2},
                 {56, 56, 144, 3, 2},
                 {64, 64, 28, 3, 2},
                 {32, 32, 42, 3, 2},
                 {128, 128, 32, 3, 2},
                 {64, 64, 96, 5, 2},
                 {56, 56, 24, 5, 2},
                 {64, 64, 144, 3, 1},
                 {128, 128, 64, 3, 2},
                 {64, 64, 144, 3, 2},
                 {48, 48, 32, 3, 1},
                 {96, 96, 16, 3, 2},
                 {32, 32, 32, 3, 2},
                 {64, 64, 32, 3, 2},
                 {32, 32, 96, 5, 2},
                 {64, 64, 32, 3, 1},
                 {56, 56, 96, 3, 1},
                 {28, 28, 144, 3, 1},
                 {14, 14, 384, 3, 1},
                 {96, 96, 32, 5, 1},
                 {48, 48, 64, 5, 1}}) {
    kernel_case("depthwise", depthwise_kernel, {a[0], a[1], a[2], a[3], a[4]});
  }
  // The pose detector's depthwise convolutions on its channel-major run.
  for (auto a : {std::array<int64_t, 5>{112, 112, 64, 3, 2},
                 {56, 56, 144, 3, 1},
                 {56, 56, 144, 5, 2},
                 {28, 28, 240, 5, 1},
                 {28, 28, 240, 3, 2},
                 {14, 14, 672, 3, 1},
                 {14, 14, 672, 5, 1},
                 {14, 14, 672, 5, 2},
                 {7, 7, 1152, 5, 1}}) {
    kernel_case("depthwise_channel_major", depthwise_channel_major,
                {a[0], a[1], a[2], a[3], a[4]});
  }
  // The models' convolutions with a window: the stems (pose landmarks,
  // hand landmarks and pose detection, palm detection, face landmarks, face
  // detection), the face landmarks' and the pose landmarks' heads on few
  // pixels.
  for (auto a : {std::array<int64_t, 7>{256, 256, 3, 24, 3, 2, 1},
                 {224, 224, 3, 24, 3, 2, 1},
                 {192, 192, 3, 32, 5, 2, 1},
                 {192, 192, 3, 16, 3, 2, 1},
                 {128, 128, 3, 24, 5, 2, 1},
                 {3, 3, 32, 1404, 3, 1, 0},
                 {3, 3, 8, 1434, 3, 1, 0},
                 {2, 2, 288, 195, 2, 1, 0},
                 {2, 2, 192, 117, 2, 1, 0}}) {
    kernel_case("conv", conv_kernel, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
  }
  // (The 1024- and 4096-pixel shapes: the few-input 1x1s with their output
  // in the second-level cache, against the pose models' 16384 pixels.)
  for (auto [m, k, n] : {std::array<int64_t, 3>{65536, 8, 8},
                         {16384, 8, 8},
                         {4096, 32, 39},
                         {12544, 24, 16},
                         {12544, 16, 64},
                         {16384, 24, 8},
                         {16384, 8, 32},
                         {4096, 24, 24},
                         {4096, 24, 28},
                         {9216, 16, 16},
                         {9216, 32, 32},
                         {3136, 64, 24},
                         {3136, 24, 144},
                         {4096, 144, 24},
                         {16384, 24, 16},
                         {16384, 16, 64},
                         {4096, 64, 24},
                         {1024, 144, 32},
                         {1024, 32, 192},
                         {2304, 32, 32},
                         {64, 864, 144},
                         {256, 528, 88},
                         {1024, 16, 64},
                         {1024, 8, 32},
                         {1024, 24, 16},
                         {4096, 8, 8}}) {
    kernel_case("pointwise", pointwise_kernel, {m, k, n, 1});
  }
  // The deep layers' 1x1s with their weights from the third-level cache
  // (eight copies in turn, 4-8 MB), as each runs once a model run.
  // (The deep blocks' shapes as one thread runs them, one band of 49 or 64
  // pixels, 84 for the 14x14 pictures: weights far larger than the inputs.)
  for (auto [m, k, n] : {std::array<int64_t, 3>{64, 864, 144},
                         {64, 144, 864},
                         {49, 1152, 192},
                         {49, 192, 1152},
                         {84, 1152, 192},
                         {49, 672, 192},
                         {64, 1632, 272},
                         {64, 272, 1632},
                         {64, 960, 272},
                         {64, 576, 96},
                         {64, 96, 576},
                         {84, 672, 112},
                         {64, 288, 288},
                         {84, 480, 112},
                         {256, 528, 88},
                         {256, 88, 528},
                         {64, 864, 288},
                         {256, 384, 64},
                         {256, 64, 384}}) {
    kernel_case("pointwise", pointwise_kernel, {m, k, n, 8});
  }
  // The same deep 1x1s, their weights (all float16 values) read as floats
  // and as float16: 1x1s of pose_detection and hand_landmark_full (7x7 and
  // 14x14 x 1152), heavy (8x8 x 1632), full (x 864), lite (x 576), and the
  // smaller deep ones, with the weights from the third-level cache (16
  // copies) or past it.
  for (auto [m, k, n] : {std::array<int64_t, 3>{49, 1152, 192},
                         {49, 192, 1152},
                         {196, 1152, 192},
                         {196, 192, 1152},
                         {84, 1152, 192},
                         {64, 1632, 272},
                         {64, 272, 1632},
                         {64, 960, 272},
                         {64, 864, 144},
                         {64, 144, 864},
                         {64, 864, 288},
                         {64, 576, 96},
                         {64, 96, 576},
                         {49, 672, 192},
                         {256, 528, 88},
                         {256, 88, 528}}) {
    kernel_case("pointwise_half", pointwise_half, {m, k, n, 16});
  }
  for (auto a : {std::array<int64_t, 4>{256, 256, 8, 8},
                 {128, 128, 8, 8},
                 {128, 128, 24, 8},
                 {112, 112, 24, 16},
                 {96, 96, 16, 16}}) {
    for (int64_t rows : {0, 2, 4}) {
      kernel_case("dw_1x1", dw_pointwise, {a[0], a[1], a[2], a[3], rows});
    }
  }
  // The pose, face and segmentation blocks furthest from the floor: h, w,
  // channels, window, stride, the two 1x1s' outputs, band rows.
  for (auto a : {std::array<int64_t, 7>{64, 64, 144, 3, 1, 24, 144},
                 {128, 128, 24, 3, 1, 16, 64},
                 {128, 128, 64, 3, 2, 24, 144},
                 {64, 64, 144, 5, 2, 32, 192},
                 {96, 96, 16, 3, 1, 16, 16},
                 {48, 48, 32, 3, 1, 32, 32},
                 {64, 64, 24, 3, 1, 24, 24},
                 {8, 8, 864, 5, 1, 144, 864},
                 {16, 16, 528, 5, 1, 88, 528}}) {
    for (int64_t band : {0, 1, 2, 4}) {
      kernel_case("block", block_region, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], band});
    }
  }
  // The deep blocks of pose_detection and hand_landmark_full (7x7x1152),
  // pose_landmark_full (8x8x864), heavy (8x8x1632), lite (8x8x576).
  for (auto a : {std::array<int64_t, 5>{7, 7, 1152, 5, 192},
                 {8, 8, 864, 5, 144},
                 {8, 8, 1632, 5, 272},
                 {8, 8, 576, 5, 96}}) {
    for (int64_t copies : {1, 8}) {
      kernel_case("deep_block", deep_block, {a[0], a[1], a[2], a[3], a[4], copies});
    }
  }
  for (int64_t copies : {1, 4}) {
    for (int64_t band : {0, 2, 8}) {
      kernel_case("wide_block", wide_block, {256, 256, 8, band, copies});
    }
  }
  benchmark::RegisterBenchmark("load", load_relu_chain)
      ->ArgName("relu_chain")
      ->Arg(80000)
      ->Unit(benchmark::kMillisecond);
  // Defaults (set here so the names stay <stem>/threads:<n>): 5 repetitions,
  // medians only. Flags given on the command line come later and win.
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
