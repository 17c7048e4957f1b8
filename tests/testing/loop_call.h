// Runs a function on the server's event loop and waits for its result. The
// promise is shared with the loop's side, which may still be inside
// set_value when the wait ends.
#pragma once

#include <future>
#include <memory>
#include <type_traits>

#include "web/loop.h"

namespace edge::testing {

template <typename F>
auto call_on_loop(web::Poster& poster, F fn) {
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  auto future = done->get_future();
  poster.post([done, &fn] {
    if constexpr (std::is_void_v<R>) {
      fn();
      done->set_value();
    } else {
      done->set_value(fn());
    }
  });
  return future.get();
}

}  // namespace edge::testing
