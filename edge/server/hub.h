// The WebSocket hub behind /ws: greets each new connection with "status" and
// "timing_config" and only then registers it, keeps the diagnostics
// subscribers, and fans every broadcast message out to the registered
// connections. Everything runs on the event loop except `wants_diagnostics`,
// which the pipeline reads from its own threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "edge/core/config.h"
#include "edge/ops/audio.h"
#include "web/http.h"

namespace web {
class WebSocket;
}

namespace edge {

class WebSocketHub {
 public:
  // `wall_ms`: the wall clock in whole milliseconds (the stamps of the
  // greetings).
  explicit WebSocketHub(std::shared_ptr<EdgeConfig> cfg,
                        std::function<std::int64_t()> wall_ms = {});
  WebSocketHub(const WebSocketHub&) = delete;
  WebSocketHub& operator=(const WebSocketHub&) = delete;

  // GET /ws for the whole life of one connection.
  web::Task<web::Response> handle(web::Request& request);
  // Sends `message` to every registered connection, serialised once; a
  // connection whose send fails is dropped from both sets.
  web::Task<void> broadcast(ojson message);

  // Any thread: true while at least one connection subscribed to the
  // pointer diagnostics.
  bool wants_diagnostics() const { return _diag_count.load() > 0; }
  std::size_t client_count() const { return _clients.size(); }
  std::size_t diag_count() const { return _diag_clients.size(); }

  // The two greetings (built afresh for each connection).
  ojson status_greeting() const;
  ojson timing_greeting() const;

 private:
  struct Client;
  void remove(const std::shared_ptr<Client>& client);
  void publish_diag_count() { _diag_count.store(_diag_clients.size()); }

  std::shared_ptr<EdgeConfig> _cfg;
  std::function<std::int64_t()> _wall_ms;
  // In registration order, so that two broadcasts reach every connection in
  // the same order and none overtakes another.
  std::vector<std::shared_ptr<Client>> _clients;
  std::vector<std::shared_ptr<Client>> _diag_clients;
  std::atomic<std::size_t> _diag_count{0};
};

}  // namespace edge
