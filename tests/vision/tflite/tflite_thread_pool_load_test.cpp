// The machine's idle cores from the kernel's counters, and whether a pool's
// workers fit beside what runs: the pool is left on a machine whose cores
// are all taken, kept where each worker finds one.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "vision/tflite/thread_pool_load.h"

namespace vision::tflite {
namespace {

TEST(TfliteThreadPoolLoad, ReadsTheIdleAndTheTotalTicks) {
  struct Case {
    const char* line;
    std::optional<CpuTicks> want;
  };
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice:
      // idle is idle + iowait, the total leaves the guest fields out (they
      // are in user and nice already).
      {"cpu  100 5 50 800 20 1 2 3 40 0\ncpu0 1 2 3 4\n", CpuTicks{820, 981}},
      {"cpu 10 0 10 80\n", CpuTicks{80, 100}},  // a kernel that stops after idle
      {"cpu0 10 0 10 80\n", std::nullopt},      // a line of one core
      {"cpu  10 0 x 80\n", std::nullopt},
      {"cpu  10 0 10\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_cpu_ticks(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->idle, c.want->idle) << c.line;
    EXPECT_EQ(got->total, c.want->total) << c.line;
  }
}

TEST(TfliteThreadPoolLoad, IdleCoresOfAStretchAndRoomForTheWorkers) {
  // 15 cores for 100 ticks each: 1500 ticks of which 200 idle.
  const auto busy = idle_cores_between({1000, 10000}, {1200, 11500}, 15);
  ASSERT_TRUE(busy.has_value());
  EXPECT_DOUBLE_EQ(*busy, 2.0);
  EXPECT_FALSE(pool_fits(*busy, 4));  // three workers, two idle cores
  EXPECT_TRUE(pool_fits(*busy, 2));
  const auto idle = idle_cores_between({1000, 10000}, {2300, 11500}, 15);
  EXPECT_DOUBLE_EQ(*idle, 13.0);
  EXPECT_TRUE(pool_fits(*idle, 4));
  // Counters that did not move, or went back (a reset), say nothing.
  EXPECT_FALSE(idle_cores_between({1000, 10000}, {1000, 10000}, 15).has_value());
  EXPECT_FALSE(idle_cores_between({1000, 10000}, {900, 11000}, 15).has_value());
  // Half a core to spare: 2.5 idle cores hold two workers, 2.4 do not.
  EXPECT_TRUE(pool_fits(2.5, 3));
  EXPECT_FALSE(pool_fits(2.4, 3));
}

TEST(TfliteThreadPoolLoad, ThisMachineGivesAFigureWithinItsCores) {
  recent_idle_cores();
  std::optional<double> idle;
  for (int i = 0; i < 30 && !idle; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    idle = recent_idle_cores();
  }
  ASSERT_TRUE(idle.has_value()) << "no reading of /proc/stat";
  EXPECT_GE(*idle, 0.0);
  EXPECT_LE(*idle, static_cast<double>(std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace vision::tflite
