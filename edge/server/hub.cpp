/*
 * Keeps a record with its own send queue for each WebSocket connection and runs a writer for it
 * only while there is something to send. handle sends the greetings, registers the record and
 * reads subscriptions until the peer goes. publish serialises a message and enqueue puts it on
 * each queue, starting drain when no writer is active. A record leaves through remove when its
 * handler ends, a send fails or close_slow gives it up. The sets and queues have no lock and
 * belong to the event loop; other threads may read only the atomic subscriber count.
 */
#include "edge/server/hub.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <optional>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/operator_settings.h"
#include "edge/server/json_route.h"
#include "web/websocket.h"

namespace edge {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

std::int64_t system_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using Clock = std::chrono::steady_clock;

// Closes a connection that did not read: the close frame goes out once what
// is in flight has been sent, and a connection that never reads again is cut
// after `wait`.
web::Task<void> close_unread(std::shared_ptr<web::WebSocket> ws, Clock::duration wait) {
  auto timer =
      std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, wait);
  // The timer holds the connection weakly, so a pending cut does not keep alive a socket that
  // everyone else has released.
  timer->async_wait([weak = std::weak_ptr<web::WebSocket>(ws)](boost::system::error_code ec) {
    if (ec) return;
    if (auto socket = weak.lock()) socket->abort();
  });
  co_await ws->close(1008, "client does not read its messages");
  // Cancelling gives the handler an error code, so a connection that closed in time is not
  // aborted.
  timer->cancel();
}

}  // namespace

// The sending state of one connection, shared by the hub's sets, its handler and its writer. It
// may outlive its registration, which is why `closed` is kept here.
struct WebSocketHub::Client {
  struct Entry {
    std::shared_ptr<const std::string> text;
    bool fast = false;
  };
  std::shared_ptr<web::WebSocket> ws;
  boost::asio::any_io_executor executor;
  std::deque<Entry> queue;
  // The sum of the text sizes in `queue`: every push, pop and erase must adjust it. The message
  // being sent has already been taken off.
  std::size_t queued_bytes = 0;
  // Since when the queue has been over its bound.
  std::optional<Clock::time_point> over_since;
  bool writing = false;
  // Gone from the hub: nothing more is queued or sent.
  bool closed = false;

  // Leaves `writing` alone: a writer waiting in a send is still active and resets the flag itself
  // when it ends.
  void forget() {
    closed = true;
    queue.clear();
    queued_bytes = 0;
  }
};

WebSocketHub::WebSocketHub(std::shared_ptr<EdgeConfig> cfg, std::function<std::int64_t()> wall_ms,
                           HubLimits limits)
    : _cfg(std::move(cfg)),
      _wall_ms(wall_ms ? std::move(wall_ms) : system_wall_ms),
      _limits(std::move(limits)) {
  // An empty clock becomes steady_clock here, so publish can call it without a test.
  if (!_limits.now) _limits.now = [] { return Clock::now(); };
}

// The runtime part holds fixed starting values, not the state of the pipeline; the kiosk part is
// read from the settings at each call, under each row's report name.
ojson WebSocketHub::status_greeting() const {
  ojson runtime = ojson::object();
  runtime["camera_ok"] = false;
  runtime["lighting_ok"] = false;
  runtime["ptz_connected"] = false;
  runtime["vision_fps"] = 0.0;
  runtime["pointer_engaged"] = false;
  runtime["pointer_visible"] = false;
  runtime["last_gesture"] = "None";
  runtime["last_conf"] = 0.0;
  runtime["last_hand"] = "None";
  auto raw = _cfg->raw();
  ojson kiosk = ojson::object();
  for (const OperatorSetting* row : reported_settings(kGreeting)) {
    kiosk[row->report_name()] = setting(*raw, row->key);
  }
  ojson msg = ojson::object();
  msg["type"] = "status";
  msg["ts"] = _wall_ms();
  msg["payload"] = ojson{{"runtime", std::move(runtime)}, {"kiosk", std::move(kiosk)}};
  return msg;
}

// The thresholds are constants; only log_level comes from the settings.
ojson WebSocketHub::timing_greeting() const {
  ojson payload = ojson::object();
  payload["tracking_degraded_threshold_ms"] = 300;
  payload["hand_dropout_tolerance_ms"] = 1000;
  payload["ui_stale_threshold_ms"] = 500;
  payload["ui_freeze_threshold_ms"] = 120;
  payload["ui_teleport_threshold_ms"] = 800;
  payload["ui_render_stabilization_ms"] = 200;
  payload["log_level"] = _cfg->section("diagnostics").at("log_level");
  ojson msg = ojson::object();
  msg["type"] = "timing_config";
  msg["ts"] = _wall_ms();
  msg["payload"] = std::move(payload);
  return msg;
}

// May run twice for one connection, first from drain or close_slow and again when its handler
// ends; the second call finds nothing left to erase.
void WebSocketHub::remove(const std::shared_ptr<Client>& client) {
  client->forget();
  std::erase(_clients, client);
  std::erase(_diag_clients, client);
  publish_diag_count();
}

web::Task<web::Response> WebSocketHub::handle(web::Request& request) {
  auto ws = co_await web::WebSocket::accept(request);
  auto client = std::make_shared<Client>();
  client->ws = ws;
  client->executor = co_await boost::asio::this_coro::executor;
  // The greetings bypass the queue, and no broadcast can come before them because the client is
  // not registered yet. If a send throws here, there is no registration to undo.
  co_await ws->send_text(std::make_shared<const std::string>(dump_wire(status_greeting())));
  co_await ws->send_text(std::make_shared<const std::string>(dump_wire(timing_greeting())));
  _clients.push_back(client);
  log()->info("WebSocket client connected ({} total)", _clients.size());

  // The clean-up runs however the handler ends, a torn-down loop included.
  struct Cleanup {
    WebSocketHub* hub;
    std::shared_ptr<Client> client;
    ~Cleanup() {
      hub->remove(client);
      log()->info("WebSocket client disconnected ({} remaining, {} diagnostics)",
                  hub->_clients.size(), hub->_diag_clients.size());
    }
  } cleanup{this, client};

  for (;;) {
    auto message = co_await ws->receive();
    if (!message) break;
    if (!message->text) continue;
    ojson parsed;
    try {
      parsed = parse_json(message->data, "WebSocket message");
    } catch (const ValueError&) {
      log()->warn("WebSocket: unparseable client message ignored");
      continue;
    }
    if (!parsed.is_object()) continue;
    auto type = parsed.find("type");
    if (type == parsed.end() || !type->is_string() || *type != "subscribe") continue;
    // {"type": "subscribe", "diagnostics": true} subscribes; a false or absent "diagnostics"
    // unsubscribes. Subscribing twice keeps one entry, so the count stays right.
    auto value = parsed.find("diagnostics");
    if (value != parsed.end() && json_truth(*value)) {
      if (std::find(_diag_clients.begin(), _diag_clients.end(), client) == _diag_clients.end()) {
        _diag_clients.push_back(client);
      }
      publish_diag_count();
      log()->info("WebSocket client subscribed to diagnostics ({} subscriber(s))",
                  _diag_clients.size());
    } else {
      std::erase(_diag_clients, client);
      publish_diag_count();
      log()->info("WebSocket client unsubscribed from diagnostics ({} remaining)",
                  _diag_clients.size());
    }
  }
  web::Response closed(101);
  closed.mark_upgraded();
  co_return closed;
}

web::Task<void> WebSocketHub::broadcast(ojson message) {
  publish(message);
  co_return;
}

void WebSocketHub::publish(const ojson& message) {
  if (_clients.empty()) return;
  auto text = std::make_shared<const std::string>(dump_wire(message));
  const auto type = message.is_object() ? message.find("type") : message.end();
  const bool fast = type != message.end() && *type == "pointer_fast";
  const auto now = _limits.now();
  // A copy: closing a slow connection takes it out of the set.
  const auto clients = _clients;
  for (const auto& client : clients) enqueue(client, text, fast, now);
}

void WebSocketHub::enqueue(const std::shared_ptr<Client>& client,
                           std::shared_ptr<const std::string> text, bool fast,
                           Clock::time_point now) {
  if (client->closed) return;
  auto& queue = client->queue;
  // At most one fast entry waits at a time, so the first found is the only one. With s1, f1, s2
  // queued, a new f2 leaves s1, s2, f2. A fast message already handed to the socket is not
  // replaced.
  if (fast) {
    auto older = std::find_if(queue.begin(), queue.end(), [](const auto& e) { return e.fast; });
    if (older != queue.end()) {
      client->queued_bytes -= older->text->size();
      queue.erase(older);
    }
  }
  client->queued_bytes += text->size();
  queue.push_back({std::move(text), fast});
  if (!client->writing) {
    // Marked here, not when the writer first runs: until then more messages
    // may come, and they are its to send too.
    client->writing = true;
    // The coroutine owns a reference to the client but reaches the hub through a plain `this`, so
    // the hub must outlive its writers.
    boost::asio::co_spawn(client->executor, drain(client), boost::asio::detached);
  }
  // With the default limits 256 waiting messages are within the bound and the 257th starts the
  // stall clock; more than 1,024 messages, or more than 4 MiB, closes the connection at once.
  const bool over =
      client->queued_bytes > _limits.queue_bytes || queue.size() > _limits.queue_messages;
  if (!over) {
    // One return to within the bound forgets the earlier stall. This is judged only when a message
    // is queued, so an expired grace takes effect at the next broadcast.
    client->over_since.reset();
    return;
  }
  if (!client->over_since) client->over_since = now;
  const bool far_over =
      client->queued_bytes > 4 * _limits.queue_bytes || queue.size() > 4 * _limits.queue_messages;
  if (far_over || now - *client->over_since >= _limits.stall_grace) close_slow(client, now);
}

web::Task<void> WebSocketHub::drain(std::shared_ptr<Client> client) {
  // However the writer ends (a failed send, or the loop torn down).
  struct Done {
    Client* client;
    ~Done() { client->writing = false; }
  } done{client.get()};
  // Tested again after each send, since during the wait messages may have been added or the client
  // removed.
  while (!client->closed && !client->queue.empty()) {
    // Taken off the queue before the wait, so that enqueue cannot erase the text being sent.
    auto text = std::move(client->queue.front().text);
    client->queue.pop_front();
    client->queued_bytes -= text->size();
    try {
      co_await client->ws->send_text(std::move(text));
    } catch (const boost::system::system_error&) {
      // The connection went down; its own handler ends when it sees that.
      if (!client->closed) remove(client);
      co_return;
    }
  }
}

void WebSocketHub::close_slow(const std::shared_ptr<Client>& client, Clock::time_point now) {
  ++_slow_closed;
  const double waited =
      std::chrono::duration<double>(now - client->over_since.value_or(now)).count();
  // Logged before remove, which empties the queue and zeroes the byte count reported here.
  log()->warn(
      "WebSocket client closed: it read nothing while {} message(s) ({} bytes) waited for it for "
      "{:.1f} s ({} closed so far)",
      client->queue.size(), client->queued_bytes, waited, _slow_closed);
  remove(client);
  // The close handshake runs in a coroutine of its own, so the broadcast that found the slow
  // client goes on to the others.
  boost::asio::co_spawn(client->executor, close_unread(client->ws, _limits.close_wait),
                        boost::asio::detached);
}

}  // namespace edge
