// The event loop a server runs on, as other threads and handlers see it:
// a thread-safe post that is dropped silently once the loop has closed, and a
// worker pool for blocking work that a handler awaits without blocking the
// loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace web {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

// The part of a loop that posting threads share; it outlives the loop.
struct LoopShared {
  asio::io_context* context = nullptr;
  std::mutex mutex;
  bool closed = false;
};

// A copyable handle that posts to a loop from any thread and stays safe to
// use after the loop is gone (every post is then dropped).
class Poster {
 public:
  Poster() = default;
  explicit Poster(std::shared_ptr<LoopShared> state) : _state(std::move(state)) {}

  // Queues `fn` on the loop; false, and `fn` dropped, once the loop has closed.
  template <typename F>
  bool post(F&& fn) const {
    if (!_state) return false;
    std::lock_guard<std::mutex> lock(_state->mutex);
    if (_state->closed) return false;
    asio::post(*_state->context, std::forward<F>(fn));
    return true;
  }
  bool closed() const;

 private:
  std::shared_ptr<LoopShared> _state;
};

class Loop {
 public:
  // A loop over `context`, with `workers` threads for blocking work.
  Loop(asio::io_context& context, std::size_t workers);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::any_io_executor executor() const { return _state->context->get_executor(); }
  asio::io_context& context() const { return *_state->context; }

  // Queues `fn` to run on the loop, from any thread. Once the loop has closed
  // the call is dropped and false is returned; nothing is logged.
  template <typename F>
  bool post(F&& fn) const {
    return Poster(_state).post(std::forward<F>(fn));
  }
  Poster poster() const { return Poster(_state); }

  // Refuses every later post. Called by the server when serving has ended.
  void close();
  bool closed() const;

  // Runs `fn` on a worker thread and resumes the awaiting coroutine on the
  // loop with its result; an exception of `fn` is rethrown there.
  // Name a capturing lambda before the co_await: g++ 12 destroys the
  // captures of a lambda built inside a co_await expression twice.
  template <typename F>
  Task<std::invoke_result_t<F>> run_blocking(F fn);

  // Waits for the running jobs and stops the worker threads.
  void join_workers();

 private:
  std::shared_ptr<LoopShared> _state;
  asio::thread_pool _pool;
};

template <typename F>
Task<std::invoke_result_t<F>> Loop::run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto executor = this->executor();
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&](auto handler) {
          asio::post(_pool, [fn = std::move(fn), handler = std::move(handler), executor]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(executor, [handler = std::move(handler), error]() mutable {
              std::move(handler)(error);
            });
          });
        },
        asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(std::exception_ptr, R)>(
        [&](auto handler) {
          asio::post(_pool, [fn = std::move(fn), handler = std::move(handler), executor]() mutable {
            std::exception_ptr error;
            R result{};
            try {
              result = fn();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(executor,
                       [handler = std::move(handler), error, result = std::move(result)]() mutable {
                         std::move(handler)(error, std::move(result));
                       });
          });
        },
        asio::use_awaitable);
  }
}

}  // namespace web
