// What the operations routes share: JSON answers, the body of a JSON route
// and blocking work taken off the event loop. Internal to edge/ops.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "edge/core/json_io.h"
#include "edge/ops/json_reply.h"
#include "web/app.h"
#include "web/http.h"
#include "web/loop.h"

namespace edge::ops_routes {

web::Response json_answer(const JsonReply& reply);

// The body of a JSON route. Another Content-Type is answered 415
// {"error": "Content-Type must be application/json"}, as the server's own
// JSON routes do: a page in the content window cannot then post a form or
// plain text to these routes without the browser asking first.
web::Task<std::string> read_json_text(web::Request& request);

// Runs `fn` on `pool` and resumes the awaiting coroutine on `loop` with its
// result; an exception of `fn` is rethrown there.
template <typename F>
web::Task<std::invoke_result_t<F>> run_on(boost::asio::thread_pool& pool,
                                          boost::asio::any_io_executor loop, F fn) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(std::exception_ptr, R)>(
      [&](auto handler) {
        boost::asio::post(pool, [fn = std::move(fn), handler = std::move(handler), loop]() mutable {
          std::exception_ptr error;
          R result{};
          try {
            result = fn();
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(
              loop, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                std::move(handler)(error, std::move(result));
              });
        });
      },
      boost::asio::use_awaitable);
}

// Runs `fn` on the worker pool of the loop serving `request`. (Callers pass
// a named function object: g++ 12 destroys a temporary lambda inside a
// co_await expression twice.)
template <typename F>
web::Task<std::invoke_result_t<F>> off_loop(web::Request& request, F fn) {
  web::Loop* loop = request.app() ? request.app()->loop() : nullptr;
  if (!loop) throw std::runtime_error("no event loop serves this request");
  return loop->run_blocking(std::move(fn));
}

}  // namespace edge::ops_routes
