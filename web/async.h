// Coroutine helpers bound to one event loop. None of them is thread-safe:
// they are used on the loop's own thread only, where nothing runs between two
// suspension points, so no lock is needed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <memory>

namespace web {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;

// Suspends the calling coroutine for `d` (zero: one turn of the loop).
Task<void> sleep(Duration d);
// Gives the loop one turn to run what is ready, then resumes.
Task<void> yield();

// A wake-up event: `set` releases every coroutine that waits at that moment
// and leaves the event set until `clear`.
class AsyncEvent {
 public:
  explicit AsyncEvent(asio::any_io_executor executor);

  void set();
  void clear() { _set = false; }
  bool is_set() const { return _set; }

  // True when the event was set (already, or by `set` during the wait);
  // false when `timeout` passed first. A cancellation of the waiting
  // coroutine ends the wait with its error.
  Task<bool> wait(Duration timeout);
  Task<void> wait();

 private:
  struct Waiter;
  asio::any_io_executor _executor;
  bool _set = false;
  // Weak: a waiter's timer belongs to its coroutine, so that a loop torn down
  // with coroutines still waiting takes the timers with it.
  std::list<std::weak_ptr<Waiter>> _waiters;
};

// Mutual exclusion between coroutines, granted in the order they asked.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor executor);

  // Unlocks when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : _m(m) {}
    Guard(Guard&& o) noexcept : _m(o._m) { o._m = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (_m) _m->unlock();
    }

   private:
    AsyncMutex* _m;
  };

  Task<Guard> lock();
  bool locked() const { return _locked; }

 private:
  struct Waiter;
  void unlock();
  asio::any_io_executor _executor;
  bool _locked = false;
  std::deque<std::weak_ptr<Waiter>> _queue;
};

}  // namespace web
