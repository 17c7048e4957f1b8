// A flag that threads wait on with a time-out, like a threading event: a loop
// sleeps between passes on `wait_for` and wakes at once when told to stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace edge {

class StopEvent {
 public:
  void set();
  void clear();
  bool is_set() const { return _set.load(); }
  // Waits up to `seconds` (real time; a negative wait does not block); true
  // when the event is set.
  bool wait_for(double seconds);

 private:
  std::atomic<bool> _set{false};
  std::mutex _mutex;
  std::condition_variable _cv;
};

}  // namespace edge
