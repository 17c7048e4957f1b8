#include <sys/resource.h>
#include <unistd.h>

#include "edge/media/thread_priority.h"

namespace edge {

namespace {

// Nice steps above the process's own: under contention such a thread gets
// roughly a tenth of the CPU time a normal one does.
constexpr int kBelowNormalNice = 10;
// Nice steps below: roughly three times the CPU time of a normal thread.
constexpr int kAboveNormalNice = 5;

bool renice_this_thread(int steps) {
  // On Linux a thread's nice value is its own, set through its thread id.
  const auto tid = static_cast<id_t>(gettid());
  const int current = getpriority(PRIO_PROCESS, tid);
  return setpriority(PRIO_PROCESS, tid, current + steps) == 0;
}

}  // namespace

bool run_this_thread_below_normal() { return renice_this_thread(kBelowNormalNice); }

bool run_this_thread_above_normal() { return renice_this_thread(-kAboveNormalNice); }

}  // namespace edge
