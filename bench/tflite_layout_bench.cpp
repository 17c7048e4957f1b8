// Our layout and glue kernels on the face and blendshapes models' shapes,
// each on one thread with its data in the cache as a region leaves it:
// TRANSPOSE of the last two dims (transpose/<rows>x<cols>/<isa>: the
// blocked kernel against the per-value gather it replaced, gather/...),
// the 2x2 max pool (max_pool/<h>x<w>x<c>). Pin the process, e.g.
// chrt -r 10 taskset -c 3 build-rel/bench/tflite_layout_bench.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vision/tflite/kernels.h"

namespace {

namespace k = vision::tflite::kernels;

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

}  // namespace

BENCHMARK_MAIN();
