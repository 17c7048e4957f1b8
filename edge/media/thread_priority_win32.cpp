/*
 * Shifts the calling thread one step around its process's priority class; the pseudo handle from
 * GetCurrentThread needs no closing.
 */
#include <windows.h>

#include "edge/media/thread_priority.h"

namespace edge {

bool run_this_thread_below_normal() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

bool run_this_thread_above_normal() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

}  // namespace edge
