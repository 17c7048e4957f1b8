#include <sys/resource.h>
#include <unistd.h>

#include "edge/media/thread_priority.h"

namespace edge {

namespace {

// Nice steps above the process's own: under contention such a thread gets
// roughly a tenth of the CPU time a normal one does.
constexpr int kBelowNormalNice = 10;

}  // namespace

bool run_this_thread_below_normal() {
  // On Linux a thread's nice value is its own, set through its thread id.
  const int tid = static_cast<int>(gettid());
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current + kBelowNormalNice) == 0;
}

}  // namespace edge
