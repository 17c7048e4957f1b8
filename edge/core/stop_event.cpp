/*
 * Changes the flag under the mutex and wakes all waiting threads when it is set.
 */
#include "edge/core/stop_event.h"

#include <algorithm>
#include <chrono>

namespace edge {

void StopEvent::set() {
  {
    // Without the lock, a set could fall between a waiter's test and its sleep, and the wake-up
    // would be lost.
    std::lock_guard<std::mutex> lock(_mutex);
    _set.store(true);
  }
  _cv.notify_all();
}

void StopEvent::clear() {
  std::lock_guard<std::mutex> lock(_mutex);
  _set.store(false);
}

bool StopEvent::wait_for(double seconds) {
  std::unique_lock<std::mutex> lock(_mutex);
  return _cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                      [this] { return _set.load(); });
}

}  // namespace edge
