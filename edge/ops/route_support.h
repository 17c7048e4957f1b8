// What the operations routes share: JSON answers, the body of a JSON route
// and blocking work taken off the event loop. Internal to edge/ops.
#pragma once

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

// Runs `fn` on the worker pool of the loop serving `request`.
template <typename F>
web::Task<std::invoke_result_t<F>> off_loop(web::Request& request, F fn) {
  web::Loop* loop = request.app() ? request.app()->loop() : nullptr;
  if (!loop) throw std::runtime_error("no event loop serves this request");
  co_return co_await loop->run_blocking(std::move(fn));
}

}  // namespace edge::ops_routes
