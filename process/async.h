// Small waitables for code that runs on one asio event loop: an event flag
// with timed waits, a one-shot result slot, and a lock whose waiters take it
// in arrival order, and the error of a wait that ran out of time. None of
// them is thread-safe: every call is made on the loop's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>

namespace process {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A wait that ran out of time. Its text is empty, as callers print it
// after a colon ("Click dispatch error: ").
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("") {}
};

// Seconds as the loop's duration.
inline Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}
inline constexpr Clock::duration kForever = std::chrono::hours(24 * 365);

// A flag that coroutines wait for. A wait that was woken by `set` reports
// true even when the flag was cleared again before the waiter ran.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : _ex(std::move(ex)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool is_set() const { return _flag; }
  void set() {
    _flag = true;
    for (Waiter* w : _waiters) {
      w->woken = true;
      w->timer.cancel();
    }
  }
  void clear() { _flag = false; }

  // True once the flag is set, false after `timeout`.
  asio::awaitable<bool> wait(Clock::duration timeout = kForever) {
    if (_flag) co_return true;
    Waiter w(_ex);
    w.timer.expires_after(timeout);
    Registration reg(_waiters, &w);
    boost::system::error_code ec;
    co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return w.woken || _flag;
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool woken = false;
  };
  // Keeps the waiter listed exactly while its coroutine frame lives, also
  // when the frame is destroyed while suspended (a stopped loop).
  struct Registration {
    Registration(std::list<Waiter*>& list, Waiter* w)
        : list(list), it(list.insert(list.end(), w)) {}
    ~Registration() { list.erase(it); }
    std::list<Waiter*>& list;
    std::list<Waiter*>::iterator it;
  };
  asio::any_io_executor _ex;
  bool _flag = false;
  std::list<Waiter*> _waiters;
};

// A result that arrives once: a value, or an error. Later fills are ignored.
template <typename T>
class OneShot {
 public:
  explicit OneShot(asio::any_io_executor ex) : _done(std::move(ex)) {}

  bool filled() const { return _filled; }
  bool fill(T value) {
    if (_filled) return false;
    _value = std::move(value);
    _filled = true;
    _done.set();
    return true;
  }
  bool fail(std::exception_ptr error) {
    if (_filled) return false;
    _error = std::move(error);
    _filled = true;
    _done.set();
    return true;
  }
  // The value; rethrows the stored error; TimeoutError after `timeout`.
  asio::awaitable<T> get(Clock::duration timeout = kForever) {
    co_await _done.wait(timeout);
    if (!_filled) throw TimeoutError();
    if (_error) std::rethrow_exception(_error);
    co_return *_value;
  }

 private:
  Event _done;
  bool _filled = false;
  std::optional<T> _value;
  std::exception_ptr _error;
};

// A lock for coroutines: `co_await lock.lock()` returns a guard that unlocks
// when destroyed; waiters get the lock in the order they asked for it.
class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor ex) : _ex(std::move(ex)) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  class Guard {
   public:
    explicit Guard(AsyncLock* owner) : _owner(owner) {}
    Guard(Guard&& o) noexcept : _owner(o._owner) { o._owner = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (_owner) _owner->unlock();
    }

   private:
    AsyncLock* _owner;
  };

  bool locked() const { return _locked; }

  asio::awaitable<Guard> lock() {
    if (!_locked) {
      _locked = true;
      co_return Guard(this);
    }
    auto waiter = std::make_shared<Event>(_ex);
    _queue.push_back(waiter);
    struct Leave {
      ~Leave() {
        // A waiter whose frame dies before it got the lock leaves the queue;
        // one that was handed the lock and never ran passes it on.
        for (auto it = q.begin(); it != q.end(); ++it) {
          if (*it == w) {
            q.erase(it);
            return;
          }
        }
        if (w->is_set() && !taken) owner->unlock();
      }
      std::deque<std::shared_ptr<Event>>& q;
      std::shared_ptr<Event> w;
      AsyncLock* owner;
      bool taken = false;
    } leave{_queue, waiter, this};
    co_await waiter->wait();
    leave.taken = true;
    co_return Guard(this);
  }

 private:
  void unlock() {
    if (_queue.empty()) {
      _locked = false;
      return;
    }
    auto next = _queue.front();
    _queue.pop_front();
    next->set();  // the lock passes to `next` without being released
  }
  asio::any_io_executor _ex;
  bool _locked = false;
  std::deque<std::shared_ptr<Event>> _queue;
};

// One run of a coroutine that another coroutine may cancel while the one
// that started it waits for its end: `cancel` makes the run's current wait,
// and every later one, fail with operation_aborted. A cancellation of the
// waiting caller cancels the run as well; either way the caller resumes only
// once the run has ended, so nothing the run still uses is pulled from
// under it.
class CancellableRun {
 public:
  explicit CancellableRun(asio::any_io_executor ex) : _ended(std::move(ex)) {}
  CancellableRun(const CancellableRun&) = delete;
  CancellableRun& operator=(const CancellableRun&) = delete;

  void cancel() {
    if (!_ended.is_set()) _signal.emit(asio::cancellation_type::terminal);
  }

  // Runs `task` to its end and ends as it did (its error rethrown).
  static asio::awaitable<void> run(std::shared_ptr<CancellableRun> self,
                                   asio::awaitable<void> task) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex, std::move(task),
        asio::bind_cancellation_slot(self->_signal.slot(), [self](std::exception_ptr error) {
          self->_error = error;
          self->_ended.set();
        }));
    const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!self->_ended.is_set()) {
      co_await self->_ended.wait();
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) self->cancel();
    }
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (self->_error) std::rethrow_exception(self->_error);
  }

 private:
  asio::cancellation_signal _signal;
  Event _ended;
  std::exception_ptr _error;
};

}  // namespace process
