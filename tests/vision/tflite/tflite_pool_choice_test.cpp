// The choice between the pool and the calling thread, fed run times as a
// busy machine gives them: it stays on the pool while the pool is fast,
// moves to the calling thread while the pool is slower, looks back at the
// pool ever less often while that lasts, and returns once it is fast again.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vision/tflite/pool_choice.h"

namespace vision::tflite {
namespace {

// Runs `runs` times: each run goes where the choice says and takes what
// `pool_ms` / `alone_ms` give for its index. Returns how many went on the pool.
int drive(PoolChoice& c, int runs, const std::function<double(int)>& pool_ms,
          const std::function<double(int)>& alone_ms, int from = 0) {
  int on_pool = 0;
  for (int i = from; i < from + runs; ++i) {
    const bool pool = c.use_pool();
    on_pool += pool;
    c.ran(pool, pool ? pool_ms(i) : alone_ms(i));
  }
  return on_pool;
}

TEST(TflitePoolChoice, FollowsWhicheverWayIsFaster) {
  struct Case {
    const char* what;
    std::function<double(int)> pool, alone;
    int want_pool_min, want_pool_max;  // of 200 runs
    bool pool_mode_at_end;
  };
  const Case cases[] = {
      // Idle: the pool's runs within a few per cent of its best; no run
      // goes to the calling thread at all.
      {"idle", [](int i) { return 3.0 + 0.05 * (i % 3); }, [](int) { return 10.0; }, 200, 200,
       true},
      // A hog from the start: the pool 30-100 ms, the calling thread 12.
      // Moves over after a few runs, then looks back 4, 8, 16, 32, 64 runs
      // apart: 5 looks + the first runs.
      {"busy", [](int i) { return i % 2 ? 30.0 : 100.0; }, [](int) { return 12.0; }, 5, 16, false},
      // The pool somewhat slower than its best, but the calling thread no
      // faster: it looks, finds nothing, and stays.
      {"slower, no gain", [](int) { return 5.0; }, [](int) { return 5.5; }, 190, 200, true},
      // A look that gains less than the margin does not move it.
      {"within the margin", [](int i) { return i < 3 ? 3.0 : 10.0; }, [](int) { return 9.0; }, 180,
       200, true},
  };
  for (const Case& c : cases) {
    PoolChoice choice;
    const int on_pool = drive(choice, 200, c.pool, c.alone);
    EXPECT_GE(on_pool, c.want_pool_min) << c.what;
    EXPECT_LE(on_pool, c.want_pool_max) << c.what;
    EXPECT_EQ(choice.pool_mode(), c.pool_mode_at_end) << c.what;
  }
}

TEST(TflitePoolChoice, ReturnsToThePoolOnceTheLoadIsGone) {
  PoolChoice choice;
  // Idle, then a hog for 300 runs, then idle again.
  auto pool = [](int i) { return i >= 20 && i < 320 ? 60.0 : 3.0; };
  auto alone = [](int i) { return i >= 20 && i < 320 ? 13.0 : 10.0; };
  EXPECT_EQ(drive(choice, 20, pool, alone), 20);
  drive(choice, 300, pool, alone, 20);
  EXPECT_FALSE(choice.pool_mode());
  // Back on the pool within the longest gap between looks, and there to stay.
  drive(choice, PoolChoice::kMaxGap + 1, pool, alone, 320);
  EXPECT_TRUE(choice.pool_mode());
  EXPECT_EQ(drive(choice, 100, pool, alone, 400), 100);
  // Forgetting starts on the pool again.
  choice.reset();
  EXPECT_TRUE(choice.use_pool());
}

}  // namespace
}  // namespace vision::tflite
