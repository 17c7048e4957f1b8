// What this machine gives a loop of phases shared out on a thread pool, the
// way the model runtime runs a model's regions, with no memory traffic at
// all: every phase is `threads` equal pieces of multiply-adds in registers,
// which the threads take from a shared count; a thread goes on to the next
// phase once every piece of the one before is done (it spins meanwhile).
//
// pool_phases/<phase us>/<threads>: phases of about <phase us> of one
// thread's work (all pieces together) on that many threads (the calling
// thread and a pthreadpool's workers), alternated round by round with the
// same phases on the calling thread alone. Counters: `speedup` (the median
// over the rounds of one thread's time over the pool's), `speedup_best`
// (the fastest one-thread run over the fastest pool run), and `phase_us` (a
// phase's time on the pool, fastest run). What a model's regions can gain
// at most on this machine for phases of that length: the rest of the loss
// is the pieces that end late (a core the host takes for a moment, a core
// that runs slower while the others are busy) and the hand-over.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <pthreadpool.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

constexpr int kRounds = 15;

// `iters` rounds of 8 independent chains of FMAs.
__attribute__((target("avx2,fma"), noinline)) void multiply_adds(long iters) {
  __m256 a0 = _mm256_set1_ps(1.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-7f);
  for (long k = 0; k < iters; ++k) {
    a0 = _mm256_fmadd_ps(a0, x, y);
    a1 = _mm256_fmadd_ps(a1, x, y);
    a2 = _mm256_fmadd_ps(a2, x, y);
    a3 = _mm256_fmadd_ps(a3, x, y);
    a4 = _mm256_fmadd_ps(a4, x, y);
    a5 = _mm256_fmadd_ps(a5, x, y);
    a6 = _mm256_fmadd_ps(a6, x, y);
    a7 = _mm256_fmadd_ps(a7, x, y);
    asm volatile(""
                 : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6), "+x"(a7));
  }
}

double micros_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Rounds of multiply_adds a microsecond on this core (the fastest of a few tries).
double iters_per_micro() {
  double best = 0;
  for (int r = 0; r < 7; ++r) {
    constexpr long kIters = 200000;
    const auto t0 = std::chrono::steady_clock::now();
    multiply_adds(kIters);
    best = std::max(best, static_cast<double>(kIters) / micros_since(t0));
  }
  return best;
}

struct alignas(64) Count {
  std::atomic<size_t> n{0};
};

struct Loop {
  int phases = 0;
  size_t tasks = 0;
  long piece = 0;  // rounds of multiply_adds a task
  std::unique_ptr<Count[]> next, done;
};

void run_item(void* context, size_t) {
  Loop& l = *static_cast<Loop*>(context);
  for (int k = 0; k < l.phases; ++k) {
    for (;;) {
      const size_t t = l.next[k].n.fetch_add(1, std::memory_order_relaxed);
      if (t >= l.tasks) break;
      multiply_adds(l.piece);
      l.done[k].n.fetch_add(1, std::memory_order_release);
    }
    while (l.done[k].n.load(std::memory_order_acquire) < l.tasks) _mm_pause();
  }
}

void pool_phases(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    state.SkipWithError("needs AVX2+FMA");
    return;
  }
  const double phase_us = static_cast<double>(state.range(0));
  const size_t threads = static_cast<size_t>(state.range(1));
  pthreadpool_t pool = pthreadpool_create(threads);
  if (!pool) {
    state.SkipWithError("no thread pool");
    return;
  }
  const double rate = iters_per_micro();
  Loop l;
  // At least 5 ms a run: a worker that wakes late is a small part of it.
  l.phases = std::max(200, static_cast<int>(5000 / phase_us));
  l.tasks = threads;
  l.piece = std::max(1L, static_cast<long>(phase_us * rate / static_cast<double>(threads)));
  std::vector<double> ratios;
  double best_one = 1e300, best_pool = 1e300;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < l.phases; ++k) multiply_adds(l.piece * static_cast<long>(threads));
      const double one = micros_since(t0);
      l.next = std::make_unique<Count[]>(static_cast<size_t>(l.phases));
      l.done = std::make_unique<Count[]>(static_cast<size_t>(l.phases));
      t0 = std::chrono::steady_clock::now();
      pthreadpool_parallelize_1d(pool, run_item, &l, threads, 0);
      const double shared = micros_since(t0);
      ratios.push_back(one / shared);
      best_one = std::min(best_one, one);
      best_pool = std::min(best_pool, shared);
    }
  }
  pthreadpool_destroy(pool);
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<ptrdiff_t>(ratios.size() / 2),
                   ratios.end());
  state.counters["speedup"] = ratios[ratios.size() / 2];
  state.counters["speedup_best"] = best_one / best_pool;
  state.counters["phase_us"] = best_pool / l.phases;
}

}  // namespace

BENCHMARK(pool_phases)
    ->ArgsProduct({{5, 10, 25, 50, 100}, {2, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
