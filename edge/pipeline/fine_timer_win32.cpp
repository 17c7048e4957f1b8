// windows.h must come first: timeapi.h builds on its declarations.
#include <windows.h>
// clang-format off
#include <timeapi.h>
// clang-format on

#include "edge/pipeline/fine_timer.h"

namespace edge {

namespace {

// The multimedia timer functions of winmm.dll, looked up when first needed.
using PeriodFn = UINT(WINAPI*)(UINT);

// Null when the library or the function is missing. The library is not unloaded again, so the
// returned pointer stays usable. The cast goes through `void*` because a direct cast between
// unlike function types draws compiler warnings.
PeriodFn winmm_function(const char* name) {
  HMODULE winmm = LoadLibraryA("winmm.dll");
  if (!winmm) return nullptr;
  return reinterpret_cast<PeriodFn>(reinterpret_cast<void*>(GetProcAddress(winmm, name)));
}

}  // namespace

// True obliges the caller to one `release_fine_timer`; `PipelineCore` keeps the result for its
// `stop`.
bool request_fine_timer(spdlog::logger& log) {
  const PeriodFn begin = winmm_function("timeBeginPeriod");
  if (!begin) {
    log.warn("Could not set the timer resolution: {}",
             "winmm.dll timeBeginPeriod is not available");
    return false;
  }
  if (begin(1) == TIMERR_NOERROR) {
    log.info(
        "Timer resolution set to 1 ms; without it the body loop sleeps in 15.6 ms steps and "
        "cannot hold 30 Hz");
    return true;
  }
  log.warn(
      "Windows refused a 1 ms timer; the body loop will pace in 15.6 ms steps and run near 26 "
      "Hz");
  return false;
}

void release_fine_timer(spdlog::logger& log) {
  const PeriodFn end = winmm_function("timeEndPeriod");
  if (!end) {
    log.warn("Could not release the timer resolution: {}",
             "winmm.dll timeEndPeriod is not available");
    return;
  }
  // The period must be the same 1 that was passed to `timeBeginPeriod`, since Windows matches the
  // two calls by value.
  if (end(1) != TIMERR_NOERROR) {
    log.warn("Could not release the timer resolution: {}", "timeEndPeriod refused the period");
  }
}

}  // namespace edge
