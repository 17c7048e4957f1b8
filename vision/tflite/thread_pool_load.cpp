#include "vision/tflite/thread_pool_load.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vision::tflite {

namespace {

// How long a reading stands before the next caller takes a new one.
constexpr auto kSampleInterval = std::chrono::milliseconds(100);

}  // namespace

std::optional<CpuTicks> parse_cpu_ticks(std::string_view text) {
  if (text.substr(0, 4) != "cpu ") return std::nullopt;
  text.remove_prefix(4);
  // user nice system idle iowait irq softirq steal; guest time is already
  // counted in user and nice, so the later fields are left out.
  uint64_t field[8] = {};
  size_t n = 0;
  while (n < 8) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty() || text.front() == '\n') break;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), field[n]);
    if (ec != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    ++n;
  }
  if (n < 4) return std::nullopt;  // older kernels stop after idle
  CpuTicks t;
  for (size_t i = 0; i < n; ++i) t.total += field[i];
  t.idle = field[3] + (n > 4 ? field[4] : 0);
  return t;
}

std::optional<double> idle_cores_between(const CpuTicks& before, const CpuTicks& after,
                                         unsigned cores) {
  if (after.total <= before.total || after.idle < before.idle) return std::nullopt;
  const double idle = static_cast<double>(after.idle - before.idle);
  const double total = static_cast<double>(after.total - before.total);
  return std::min(1.0, idle / total) * cores;
}

bool pool_fits(double idle_cores, size_t threads) {
  return idle_cores >= static_cast<double>(threads - 1) + 0.5;
}

namespace {

std::optional<CpuTicks> read_proc_stat() {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return std::nullopt;
  char line[256];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return std::nullopt;
  return parse_cpu_ticks(line);
}

struct Sampler {
  std::mutex mutex;  // the reader's; others take the last value meanwhile
  std::optional<CpuTicks> last;
  std::atomic<int64_t> next_at{0};  // steady-clock ticks; 0: read at once
  std::atomic<double> idle{-1.0};   // below 0: unknown
  unsigned cores = 0;
};

Sampler& sampler() {
  static Sampler s;
  return s;
}

}  // namespace

std::optional<double> recent_idle_cores() {
  Sampler& s = sampler();
  const auto now = std::chrono::steady_clock::now();
  if (now.time_since_epoch().count() >= s.next_at.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
    if (lock.owns_lock() && now.time_since_epoch().count() >= s.next_at.load()) {
      if (s.cores == 0) s.cores = std::max(1u, std::thread::hardware_concurrency());
      const std::optional<CpuTicks> ticks = read_proc_stat();
      if (ticks && s.last) {
        if (const auto idle = idle_cores_between(*s.last, *ticks, s.cores)) {
          s.idle.store(*idle, std::memory_order_release);
        }
      }
      if (ticks) s.last = ticks;
      s.next_at.store((now + kSampleInterval).time_since_epoch().count(),
                      std::memory_order_release);
    }
  }
  const double idle = s.idle.load(std::memory_order_acquire);
  if (idle < 0) return std::nullopt;
  return idle;
}

}  // namespace vision::tflite
