// Runs a coroutine on an io_context until it has finished and hands back its
// value or rethrows its error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>

namespace edge::testing {

template <typename T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> coro) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value = std::move(v);
    done = true;
  });
  io.restart();
  while (!done && io.run_one()) {
  }
  if (!done) throw std::runtime_error("the loop ran dry before the coroutine finished");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void run_coro(boost::asio::io_context& io, boost::asio::awaitable<void> coro) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one()) {
  }
  if (!done) throw std::runtime_error("the loop ran dry before the coroutine finished");
  if (error) std::rethrow_exception(error);
}

// Runs the loop's ready work for a moment (for handlers that follow a write).
inline void run_for(boost::asio::io_context& io, std::chrono::milliseconds ms) {
  io.restart();
  io.run_for(ms);
}

}  // namespace edge::testing
