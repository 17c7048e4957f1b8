// Optional work runs below normal and the cursor's threads above it: the
// calling thread's own nice value moves, and only that thread's.
#include "edge/media/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace edge {
namespace {

int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

struct Moved {
  int before = 0, after = 0;
  bool granted = false;
};

// Runs `change` on a thread of its own; the caller's nice value must not move.
Moved on_a_thread(bool (*change)()) {
  const int caller_before = own_nice();
  Moved m;
  std::thread t([&] {
    m.before = own_nice();
    m.granted = change();
    m.after = own_nice();
  });
  t.join();
  EXPECT_EQ(own_nice(), caller_before);
  return m;
}

TEST(ThreadPriority, BelowNormalLowersTheCallingThreadOnly) {
  const Moved m = on_a_thread(run_this_thread_below_normal);
  EXPECT_TRUE(m.granted);
  EXPECT_EQ(m.after, std::min(m.before + 10, 19));
}

// Above normal needs the system's leave (root, or an RLIMIT_NICE that allows
// it): granted, the nice value falls by five; refused, it stays.
TEST(ThreadPriority, AboveNormalRaisesTheCallingThreadOnlyWhereAllowed) {
  const Moved m = on_a_thread(run_this_thread_above_normal);
  EXPECT_EQ(m.after, m.granted ? std::max(m.before - 5, -20) : m.before);
}

}  // namespace
}  // namespace edge
