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
//
// What the threads pay to hand each other data, between two of the first
// four CPUs this process may run on (pair 0..5: 0-1, 0-2, 0-3, 1-2, 1-3,
// 2-3 of those):
// core_round_trip/<pair>: one thread sets a flag that the other waits for
// and answers; `ns` the median round trip over the rounds, `ns_best` the
// fastest. Two cores that share a last-level cache answer in well under
// 200 ns; cores on different dies (a virtual machine's CPUs the host has
// placed apart) take several times as long.
// remote_read/<pair>/<KB>: one thread writes <KB> of floats, the other
// sums them; `remote_gbs` the reader's rate (median over the rounds),
// beside `own_gbs`, the writer summing what it wrote itself.
// remote_write/<pair>/<KB>: one thread writes <KB>, then the other writes
// over it (as a tensor takes memory another thread's tensor had before);
// `remote_gbs` that rate, beside `own_gbs`, the second thread writing over
// what it wrote itself.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <pthread.h>
#include <pthreadpool.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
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

// The CPUs of the case's pair (its first argument) among the first four
// this process may run on; false, with the case skipped, where it has fewer.
bool pair_cpus(benchmark::State& state, int& a, int& b) {
  static const std::pair<int, int> kPairs[] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  // Read once, before any case has pinned the calling thread.
  static const std::vector<int> cpus = [] {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE && out.size() < 4; ++c) {
      if (CPU_ISSET(c, &set)) out.push_back(c);
    }
    return out;
  }();
  const auto pair = state.range(0);
  if (pair < 0 || pair >= 6 || static_cast<size_t>(kPairs[pair].second) >= cpus.size()) {
    state.SkipWithError("fewer CPUs than the pair needs");
    return false;
  }
  const auto [i, j] = kPairs[pair];
  a = cpus[static_cast<size_t>(i)];
  b = cpus[static_cast<size_t>(j)];
  return true;
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Runs `mine` on CPU a and `theirs` on CPU b together, each round; both
// return when the round is over.
template <typename Mine, typename Theirs>
void on_pair(int a, int b, int rounds, Mine mine, Theirs theirs) {
  cpu_set_t was;
  CPU_ZERO(&was);
  pthread_getaffinity_np(pthread_self(), sizeof was, &was);
  std::thread other([&] {
    pin_to(b);
    for (int r = 0; r < rounds; ++r) theirs(r);
  });
  pin_to(a);
  for (int r = 0; r < rounds; ++r) mine(r);
  other.join();
  pthread_setaffinity_np(pthread_self(), sizeof was, &was);
}

void core_round_trip(benchmark::State& state) {
  int a = 0, b = 0;
  if (!pair_cpus(state, a, b)) return;
  constexpr long kTrips = 20000;
  alignas(64) std::atomic<long> flag{0};
  std::vector<double> ns;
  for (auto _ : state) {
    on_pair(
        a, b, kRounds,
        [&](int r) {
          const long base = 2 * kTrips * r;
          const auto t0 = std::chrono::steady_clock::now();
          for (long i = 0; i < kTrips; ++i) {
            flag.store(base + 2 * i + 1, std::memory_order_release);
            while (flag.load(std::memory_order_acquire) != base + 2 * i + 2) _mm_pause();
          }
          ns.push_back(micros_since(t0) * 1e3 / kTrips);
        },
        [&](int r) {
          const long base = 2 * kTrips * r;
          for (long i = 0; i < kTrips; ++i) {
            while (flag.load(std::memory_order_acquire) != base + 2 * i + 1) _mm_pause();
            flag.store(base + 2 * i + 2, std::memory_order_release);
          }
        });
  }
  state.counters["cpu_a"] = a;
  state.counters["cpu_b"] = b;
  state.counters["ns"] = median(ns);
  state.counters["ns_best"] = *std::min_element(ns.begin(), ns.end());
}

// Waits until `step` reaches `v`.
void wait_for(const std::atomic<int>& step, int v) {
  while (step.load(std::memory_order_acquire) < v) _mm_pause();
}

// GB/s of `bytes` since t0.
double gbs(size_t bytes, std::chrono::steady_clock::time_point t0) {
  return static_cast<double>(bytes) / micros_since(t0) * 1e-3;
}

void report_rates(benchmark::State& state, int a, int b, const std::vector<double>& own,
                  const std::vector<double>& remote) {
  state.counters["cpu_a"] = a;
  state.counters["cpu_b"] = b;
  state.counters["own_gbs"] = median(own);
  state.counters["remote_gbs"] = median(remote);
}

// Sums `n` floats (the sum kept, so the reads happen).
float sum_of(const float* x, size_t n) {
  float s[8] = {};
  for (size_t i = 0; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) s[k] += x[i + static_cast<size_t>(k)];
  }
  float t = 0;
  for (float v : s) t += v;
  return t;
}

void remote_read(benchmark::State& state) {
  int a = 0, b = 0;
  if (!pair_cpus(state, a, b)) return;
  const size_t n = static_cast<size_t>(state.range(1)) * 1024 / sizeof(float);
  std::vector<float> data(n);
  alignas(64) std::atomic<int> step{0};
  std::vector<double> own, remote;
  volatile float sink = 0;
  for (auto _ : state) {
    on_pair(
        a, b, kRounds,
        [&](int r) {
          // Write, sum it here, then hand it over and wait for the other's sum.
          for (size_t i = 0; i < n; ++i) data[i] = static_cast<float>(i + static_cast<size_t>(r));
          const auto t0 = std::chrono::steady_clock::now();
          sink = sum_of(data.data(), n);
          own.push_back(gbs(n * sizeof(float), t0));
          step.store(3 * r + 1, std::memory_order_release);
          wait_for(step, 3 * r + 2);
          step.store(3 * r + 3, std::memory_order_release);
        },
        [&](int r) {
          wait_for(step, 3 * r + 1);
          const auto t0 = std::chrono::steady_clock::now();
          sink = sum_of(data.data(), n);
          remote.push_back(gbs(n * sizeof(float), t0));
          step.store(3 * r + 2, std::memory_order_release);
          wait_for(step, 3 * r + 3);
        });
  }
  report_rates(state, a, b, own, remote);
}

__attribute__((target("avx2"), noinline)) void write_all(float* p, size_t n, float v) {
  const __m256 x = _mm256_set1_ps(v);
  for (size_t i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(p + i, x);
  asm volatile("" ::: "memory");
}

void remote_write(benchmark::State& state) {
  int a = 0, b = 0;
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("needs AVX2");
    return;
  }
  if (!pair_cpus(state, a, b)) return;
  const size_t n = static_cast<size_t>(state.range(1)) * 1024 / sizeof(float);
  std::vector<float> data(n);
  alignas(64) std::atomic<int> step{0};
  std::vector<double> own, remote;
  for (auto _ : state) {
    on_pair(
        a, b, kRounds,
        [&](int r) {
          write_all(data.data(), n, static_cast<float>(r));
          step.store(2 * r + 1, std::memory_order_release);
          wait_for(step, 2 * r + 2);
        },
        [&](int r) {
          wait_for(step, 2 * r + 1);
          auto t0 = std::chrono::steady_clock::now();
          write_all(data.data(), n, static_cast<float>(r + 1));
          remote.push_back(gbs(n * sizeof(float), t0));
          t0 = std::chrono::steady_clock::now();
          write_all(data.data(), n, static_cast<float>(r + 2));
          own.push_back(gbs(n * sizeof(float), t0));
          step.store(2 * r + 2, std::memory_order_release);
        });
  }
  report_rates(state, a, b, own, remote);
}

}  // namespace

BENCHMARK(core_round_trip)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(remote_read)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {64, 256}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(remote_write)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {64, 256}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(pool_phases)
    ->ArgsProduct({{5, 10, 25, 50, 100}, {2, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
