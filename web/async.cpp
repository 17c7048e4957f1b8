/*
 * Implements waiting on one loop by giving each waiting coroutine its own timer. To wake a waiter,
 * the event or mutex marks it released and cancels its timer. The mark tells such a wake-up from a
 * cancellation of the coroutine itself, so it must be set before the timer is cancelled.
 */
#include "web/async.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace web {

namespace {

// Waits on a timer; true when it expired, false when it was cancelled by its
// owner. A cancellation from outside (the coroutine's own cancellation)
// rethrows.
Task<bool> wait_timer(asio::steady_timer& timer, const bool& released) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Checked before the error code: a waiter released after its timer expired but before it resumed
  // still counts as released.
  if (released) co_return false;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return true;
}

}  // namespace

Task<void> sleep(Duration d) {
  if (d <= Duration::zero()) {
    co_await yield();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

struct AsyncEvent::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool released = false;
};

AsyncEvent::AsyncEvent(asio::any_io_executor executor) : _executor(std::move(executor)) {}

void AsyncEvent::set() {
  _set = true;
  // Takes the list nodes away from the event, so a released waiter must not erase its iterator;
  // wait checks the mark for that reason.
  auto waiters = std::move(_waiters);
  _waiters.clear();
  for (auto& weak : waiters) {
    if (auto w = weak.lock()) {
      w->released = true;
      w->timer.cancel();
    }
  }
}

Task<bool> AsyncEvent::wait(Duration timeout) {
  if (_set) co_return true;
  auto w = std::make_shared<Waiter>(_executor);
  w->timer.expires_after(timeout);
  _waiters.push_back(w);
  auto it = std::prev(_waiters.end());
  bool expired = false;
  try {
    expired = co_await wait_timer(w->timer, w->released);
  } catch (...) {
    if (!w->released) _waiters.erase(it);
    throw;
  }
  // Answers from the waiter's own mark, not _set, because clear may have run before this coroutine
  // resumed.
  if (w->released) co_return true;
  if (expired) _waiters.erase(it);
  co_return false;
}

Task<void> AsyncEvent::wait() {
  const Duration day = std::chrono::hours(24);
  for (;;) {
    bool set = co_await wait(day);
    if (set) co_return;
  }
}

struct AsyncMutex::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool released = false;
};

AsyncMutex::AsyncMutex(asio::any_io_executor executor) : _executor(std::move(executor)) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!_locked) {
    _locked = true;
    co_return Guard(this);
  }
  auto w = std::make_shared<Waiter>(_executor);
  w->timer.expires_at(asio::steady_timer::time_point::max());
  _queue.push_back(w);
  try {
    co_await wait_timer(w->timer, w->released);
  } catch (...) {
    if (w->released) {
      // Ownership was handed over just as the wait was cancelled: pass it on.
      unlock();
    } else {
      // Still queued, so it removes itself; otherwise unlock could hand the mutex to a coroutine
      // that gave up.
      std::erase_if(_queue, [&](const std::weak_ptr<Waiter>& q) { return q.lock() == w; });
    }
    throw;
  }
  co_return Guard(this);
}

// Hands the mutex straight to the oldest live waiter and leaves _locked true. If B and C queue
// behind A, A's unlock releases B, and a newcomer D still queues after C. Waiters whose coroutine
// is gone are skipped.
void AsyncMutex::unlock() {
  while (!_queue.empty()) {
    auto next = _queue.front().lock();
    _queue.pop_front();
    if (!next) continue;
    next->released = true;
    next->timer.cancel();
    return;
  }
  _locked = false;
}

}  // namespace web
