// Optional work runs below normal: the calling thread's own nice value rises,
// and only that thread's.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "edge/media/thread_priority.h"

namespace edge {
namespace {

int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(ThreadPriority, BelowNormalLowersTheCallingThreadOnly) {
  const int caller_before = own_nice();
  int before = 0, after = 0;
  bool lowered = false;
  std::thread t([&] {
    before = own_nice();
    lowered = run_this_thread_below_normal();
    after = own_nice();
  });
  t.join();
  EXPECT_TRUE(lowered);
  EXPECT_EQ(after, std::min(before + 10, 19));
  EXPECT_EQ(own_nice(), caller_before);
}

}  // namespace
}  // namespace edge
