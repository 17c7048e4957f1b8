// The WebSocket hub behind /ws: greets each new connection with "status" and
// "timing_config" and only then registers it, keeps the diagnostics
// subscribers, and fans every broadcast message out to the registered
// connections. Everything runs on the event loop except `wants_diagnostics`,
// which the pipeline reads from its own threads.
//
// A message is serialised once and queued for each connection, whose own
// writer sends its queue in order; so a connection that stops reading holds
// back nobody else. An unsent "pointer_fast" is replaced by the newer one
// (taken out of its place, the newer one queued last), so what a connection
// receives keeps the order of the broadcasts. A connection whose queue stays
// over its bound for a few seconds is closed (1008) and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "edge/core/config.h"
#include "edge/ops/audio.h"
#include "web/http.h"

namespace web {
class WebSocket;
}

namespace edge {

// What one connection may hold unsent before it counts as too slow.
struct HubLimits {
  // Its queue (the message being sent not included) is over its bound when
  // it holds more bytes or more messages than these.
  std::size_t queue_bytes = std::size_t{1} << 20;
  std::size_t queue_messages = 256;
  // Over its bound this long, or four times over at any moment: closed.
  std::chrono::steady_clock::duration stall_grace = std::chrono::seconds(5);
  // A closed connection's close handshake may take this long before the
  // connection is cut.
  std::chrono::steady_clock::duration close_wait = std::chrono::seconds(2);
  // The monotonic clock of the stall rule.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class WebSocketHub {
 public:
  // `wall_ms`: the wall clock in whole milliseconds (the stamps of the
  // greetings).
  explicit WebSocketHub(std::shared_ptr<EdgeConfig> cfg, std::function<std::int64_t()> wall_ms = {},
                        HubLimits limits = {});
  WebSocketHub(const WebSocketHub&) = delete;
  WebSocketHub& operator=(const WebSocketHub&) = delete;

  // GET /ws for the whole life of one connection.
  web::Task<web::Response> handle(web::Request& request);
  // Queues `message`, serialised once, for every registered connection and
  // returns; each connection's writer sends it. A connection whose send
  // fails is dropped from both sets. Throws when the message cannot be
  // serialised, before anything is queued.
  web::Task<void> broadcast(ojson message);
  void publish(const ojson& message);

  // Any thread: true while at least one connection subscribed to the
  // pointer diagnostics.
  bool wants_diagnostics() const { return _diag_count.load() > 0; }
  std::size_t client_count() const { return _clients.size(); }
  std::size_t diag_count() const { return _diag_clients.size(); }
  // Connections closed because they did not read their messages.
  std::size_t slow_clients_closed() const { return _slow_closed; }

  // The two greetings (built afresh for each connection).
  ojson status_greeting() const;
  ojson timing_greeting() const;

 private:
  struct Client;
  void remove(const std::shared_ptr<Client>& client);
  void publish_diag_count() { _diag_count.store(_diag_clients.size()); }
  void enqueue(const std::shared_ptr<Client>& client, std::shared_ptr<const std::string> text,
               bool fast, std::chrono::steady_clock::time_point now);
  web::Task<void> drain(std::shared_ptr<Client> client);
  void close_slow(const std::shared_ptr<Client>& client, std::chrono::steady_clock::time_point now);

  std::shared_ptr<EdgeConfig> _cfg;
  std::function<std::int64_t()> _wall_ms;
  HubLimits _limits;
  std::size_t _slow_closed = 0;
  // In registration order, so that two broadcasts reach every connection in
  // the same order and none overtakes another.
  std::vector<std::shared_ptr<Client>> _clients;
  std::vector<std::shared_ptr<Client>> _diag_clients;
  std::atomic<std::size_t> _diag_count{0};
};

}  // namespace edge
