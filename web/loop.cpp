/*
 * Holds the closing side of the loop: the flag is set under the mutex Poster::post holds, so no
 * Poster queues anything after close() returns.
 */
#include "web/loop.h"

namespace web {

bool Poster::closed() const {
  if (!_state) return true;
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->closed;
}

Loop::Loop(asio::io_context& context, std::size_t workers)
    : _state(std::make_shared<LoopShared>()), _pool(workers) {
  _state->context = &context;
}

Loop::~Loop() {
  // Jobs still running during the join get false from post().
  close();
  join_workers();
}

void Loop::close() {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->closed = true;
}

bool Loop::closed() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->closed;
}

void Loop::join_workers() { _pool.join(); }

}  // namespace web
