// Our layout and glue kernels on the face, blendshapes and pose models'
// shapes, each on one thread with its data in the cache as a region leaves
// it (or, cold 1, out of every cache): TRANSPOSE of the last two dims
// (transpose/<rows>x<cols>/<isa>: the blocked kernel against the per-value
// gather it replaced, gather/...), the 2x2 max pool (max_pool/<h>x<w>x<c>),
// the stems, the narrow convolution, the resizes. Pin the process, e.g.
// chrt -r 10 taskset -c 3 build-rel/bench/tflite_layout_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "vision/tflite/kernels.h"

namespace {

namespace k = vision::tflite::kernels;

// Packed weights are read with aligned loads.
struct Aligned {
  explicit Aligned(size_t n)
      : p(static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64))) {}
  ~Aligned() { std::free(p); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  float* data() { return p; }
  float* p;
};

// With `cold`, a run's data is pushed out of every cache before each
// iteration, as a model's picture of the run before is when its first step
// reads it, or a large picture written by a region long before (a 64 MiB
// write, twice the third-level cache; these cases run a fixed number of
// iterations, the write being untimed but slow).
void evict(bool cold) {
  if (!cold) return;
  static std::vector<float> junk(size_t(1) << 24);
  for (size_t i = 0; i < junk.size(); i += 16) junk[i] += 1.0f;
  benchmark::DoNotOptimize(junk.data());
}
constexpr int kColdIterations = 300;

std::vector<float> random_values(size_t n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

void BM_Transpose(benchmark::State& st) {
  const k::TransposeGeometry g{1, static_cast<size_t>(st.range(0)),
                               static_cast<size_t>(st.range(1)), 1};
  const auto isa = static_cast<k::Isa>(st.range(2));
  if (!k::cpu_has(isa)) return st.SkipWithError("the CPU lacks this path");
  const std::vector<float> in = random_values(g.rows * g.cols);
  std::vector<float> out(in.size());
  for (auto _ : st) {
    k::transpose(g, in.data(), out.data(), isa);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetLabel(k::isa_name(isa));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size() * 2 * sizeof(float)));
}
BENCHMARK(BM_Transpose)
    ->ArgsProduct({{64}, {97}, {0, 1, 2}})
    ->ArgsProduct({{97}, {64}, {0, 1, 2}})
    ->ArgNames({"rows", "cols", "isa"});

// The per-value gather the operator ran before (an odometer over the dims).
void BM_Gather(benchmark::State& st) {
  const size_t rows = static_cast<size_t>(st.range(0)), cols = static_cast<size_t>(st.range(1));
  const std::vector<float> in = random_values(rows * cols);
  std::vector<float> out(in.size());
  const std::vector<int> shape{1, 1, static_cast<int>(cols), static_cast<int>(rows)};
  const std::vector<int64_t> step{0, 0, 1, static_cast<int64_t>(cols)};
  for (auto _ : st) {
    std::vector<int> c(4, 0);
    int64_t src = 0;
    for (size_t o = 0; o < out.size(); ++o) {
      out[o] = in[static_cast<size_t>(src)];
      for (size_t d = 4; d-- > 0;) {
        if (++c[d] < shape[d]) {
          src += step[d];
          break;
        }
        src -= step[d] * (shape[d] - 1);
        c[d] = 0;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Gather)->Args({64, 97})->Args({97, 64})->ArgNames({"rows", "cols"});

void BM_MaxPool(benchmark::State& st) {
  const int h = static_cast<int>(st.range(0)), c = static_cast<int>(st.range(1));
  const k::PoolGeometry g{1, h, h, c, h / 2, h / 2, -1e30f, 1e30f};
  const std::vector<float> in = random_values(static_cast<size_t>(h) * h * c);
  std::vector<float> out(in.size() / 4);
  for (auto _ : st) {
    k::max_pool_rows(g, in.data(), out.data(), k::Isa::avx512, 0, static_cast<size_t>(g.oh));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * (in.size() + out.size()) * 4));
}
BENCHMARK(BM_MaxPool)->Args({96, 16})->Args({48, 32})->Args({24, 64})->ArgNames({"hw", "c"});

// The 1x1 convolution after the max pool, adding the pool's output (fewer
// channels) and a PRELU as it stores: the rest of that region.
void BM_PointwiseAfterPool(benchmark::State& st) {
  const int hw = static_cast<int>(st.range(0)), ic = static_cast<int>(st.range(1));
  const int oc = 2 * ic;
  k::PointwiseGeometry g;
  g.pixels = static_cast<size_t>(hw) * hw;
  g.ic = ic;
  g.oc = oc;
  g.lo = g.res_lo = -1e30f;
  g.hi = g.res_hi = 1e30f;
  g.res_channels = ic;
  const std::vector<float> in = random_values(g.pixels * ic), w = random_values(size_t(ic) * oc);
  const std::vector<float> bias = random_values(oc), slopes = random_values(oc);
  const std::vector<float> res = random_values(g.pixels * ic);
  g.res_prelu = slopes.data();
  Aligned packed(k::pointwise_packed_floats(ic, oc));
  std::vector<float> out(g.pixels * oc);
  k::pack_pointwise(w.data(), ic, oc, packed.data());
  for (auto _ : st) {
    k::pointwise_pixels(g, in.data(), packed.data(), bias.data(), res.data(), out.data(), 0,
                        g.pixels);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.counters["GFLOP/s"] = benchmark::Counter(
      static_cast<double>(st.iterations()) * 2.0 * g.pixels * ic * oc, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PointwiseAfterPool)->Args({48, 16})->Args({24, 32})->ArgNames({"hw", "ic"});

// A three-channel stem at stride 2 (3x3 window, SAME padding) and the
// PRELU after it, as the face landmarker runs them.
void BM_Stem(benchmark::State& st) {
  const int ih = static_cast<int>(st.range(0)), oc = static_cast<int>(st.range(1));
  const bool cold = st.range(2) != 0;
  k::ConvGeometry g;
  g.ih = g.iw = ih;
  g.ic = 3;
  g.oh = g.ow = ih / 2;
  g.oc = oc;
  g.kh = g.kw = 3;
  g.sh = g.sw = 2;
  g.lo = -1e30f;
  g.hi = 1e30f;
  const std::vector<float> in = random_values(size_t(ih) * ih * 3), w = random_values(27 * oc);
  const std::vector<float> bias = random_values(oc);
  Aligned packed(k::pointwise_packed_floats(27, oc));
  std::vector<float> out(size_t(g.oh) * g.ow * oc);
  k::pack_pointwise(w.data(), 27, oc, packed.data());
  for (auto _ : st) {
    st.PauseTiming();
    evict(cold);
    st.ResumeTiming();
    k::conv_rows(g, in.data(), packed.data(), bias.data(), out.data(), 0, size_t(g.oh));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.counters["GFLOP/s"] = benchmark::Counter(
      static_cast<double>(st.iterations()) * 2.0 * out.size() * 27, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stem)->Args({192, 16, 0})->Args({256, 24, 0})->ArgNames({"hw", "oc", "cold"});
BENCHMARK(BM_Stem)
    ->Args({192, 16, 1})
    ->Args({256, 24, 1})
    ->ArgNames({"hw", "oc", "cold"})
    ->Iterations(kColdIterations);

void BM_Prelu(benchmark::State& st) {
  const size_t pixels = static_cast<size_t>(st.range(0)), c = static_cast<size_t>(st.range(1));
  const std::vector<float> in = random_values(pixels * c), alpha = random_values(c);
  // The output 1 KiB off the input's place modulo 4 KiB, as the memory plan
  // would not put it on purpose either (loads would wait on stores).
  std::vector<float> out_store(in.size() + 1024);
  float* out = out_store.data() + 256;
  for (auto _ : st) {
    k::prelu_pixels(c, in.data(), alpha.data(), out, k::Isa::avx512, 0, pixels);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size() * 8));
}
BENCHMARK(BM_Prelu)
    ->Args({96 * 96, 16})
    ->Args({96 * 4, 16})
    ->Args({12 * 12, 128})
    ->ArgNames({"pixels", "c"});

// The ADD of a max pool's output zero-padded in its channels to a 1x1's
// output, and the PRELU after it (the face landmarks' blocks): pixels,
// channels, channels of the padded input.
void BM_PadAddPrelu(benchmark::State& st) {
  const size_t pixels = static_cast<size_t>(st.range(0)), c = static_cast<size_t>(st.range(1));
  const size_t ac = static_cast<size_t>(st.range(2));
  const std::vector<float> a = random_values(pixels * ac), b = random_values(pixels * c);
  const std::vector<float> alpha = random_values(c);
  std::vector<float> out_store(pixels * c + 1024);
  float* out = out_store.data() + 256;
  k::BinaryGeometry g{k::BinaryOp::add, c, false, false, -1e30f, 1e30f};
  g.a_channels = ac == c ? 0 : ac;
  g.prelu_alpha = alpha.data();
  for (auto _ : st) {
    k::binary_pixels(g, a.data(), b.data(), out, k::Isa::avx512, 0, pixels);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * pixels * (ac + 2 * c) * 4));
}
BENCHMARK(BM_PadAddPrelu)
    ->Args({24 * 24, 64, 32})
    ->Args({12 * 12, 128, 64})
    ->Args({24 * 24, 64, 64})
    ->ArgNames({"pixels", "c", "ac"});

// The pose segmentation head's last convolution: eight channels to one,
// 3x3 at stride 1, SAME padding, on <hw> x <hw> pixels (256: the 2 MiB input
// from the L3 cache, or with cold 1 from memory; 64: from the L2 cache).
void BM_Narrow(benchmark::State& st) {
  const int hw = static_cast<int>(st.range(0));
  const bool cold = st.range(1) != 0;
  k::ConvGeometry g;
  g.ih = g.iw = g.oh = g.ow = hw;
  g.ic = 8;
  g.oc = 1;
  g.kh = g.kw = 3;
  g.pad_top = g.pad_left = 1;
  g.lo = -1e30f;
  g.hi = 1e30f;
  // The input 64-byte aligned, as the arena places it.
  const std::vector<float> values = random_values(size_t(hw) * hw * 8), w = random_values(72);
  Aligned in(values.size());
  std::copy(values.begin(), values.end(), in.data());
  const float bias = 0.25f;
  std::vector<float> out(size_t(hw) * hw);
  for (auto _ : st) {
    st.PauseTiming();
    evict(cold);
    st.ResumeTiming();
    k::narrow_conv_rows(g, in.data(), w.data(), &bias, out.data(), k::Isa::avx512, 0,
                        static_cast<size_t>(hw));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.counters["GFLOP/s"] = benchmark::Counter(
      static_cast<double>(st.iterations()) * 2.0 * out.size() * 72, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Narrow)->Args({256, 0})->Args({64, 0})->ArgNames({"hw", "cold"});
BENCHMARK(BM_Narrow)->Args({256, 1})->ArgNames({"hw", "cold"})->Iterations(kColdIterations);

// The segmentation head's doubling resizes: [hw, hw, c] -> [2hw, 2hw, c],
// with (add 1) the ADD of a same-shape tensor as it stores.
void BM_Resize(benchmark::State& st) {
  const int hw = static_cast<int>(st.range(0)), c = static_cast<int>(st.range(1));
  const bool with_add = st.range(2) != 0;
  const k::ResizeGeometry g{1, hw, hw, c, 2 * hw, 2 * hw};
  const k::ResizeAxis ys = k::resize_axis(hw, 2 * hw, true), xs = k::resize_axis(hw, 2 * hw, true);
  const std::vector<float> in = random_values(size_t(hw) * hw * c);
  const std::vector<float> other = random_values(in.size() * 4);
  std::vector<float> out(in.size() * 4);
  const k::ResizeAdd add{with_add ? other.data() : nullptr, -1e30f, 1e30f};
  for (auto _ : st) {
    k::resize_rows(g, ys, xs, in.data(), out.data(), k::Isa::avx512, 0, size_t(2 * hw), add);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(
      static_cast<int64_t>(st.iterations() * (in.size() + out.size() * (with_add ? 2 : 1)) * 4));
}
BENCHMARK(BM_Resize)
    ->Args({64, 8, 1})
    ->Args({128, 8, 0})
    ->Args({32, 32, 1})
    ->Args({32, 48, 1})
    ->ArgNames({"hw", "c", "add"});

}  // namespace

BENCHMARK_MAIN();
