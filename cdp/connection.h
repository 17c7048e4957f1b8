// The DevTools protocol over a message pipe: one JSON object per message,
// each ended by a NUL byte. Commands carry ids and wait for their reply with
// a time-out; events go to the handlers registered for their method; flat
// sessions (targets attached with "flatten") share the one pipe and are told
// apart by "sessionId".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cdp/errors.h"
#include "process/async.h"
#include "process/stream.h"

namespace cdp {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using EventHandler = std::function<void(const json& params, const std::string& session_id)>;

  // `to_browser` carries our commands, `from_browser` the replies and events.
  static std::shared_ptr<Connection> open(asio::any_io_executor ex,
                                          std::shared_ptr<process::Stream> to_browser,
                                          std::shared_ptr<process::Stream> from_browser);
  ~Connection();

  const asio::any_io_executor& executor() const { return _ex; }

  // Sends one command and returns the reply's "result" object. Throws
  // ProtocolError for an error reply, TimeoutError after `timeout` (a late
  // reply is then dropped), ClosedError when the connection is or becomes
  // closed. An empty `session_id` addresses the browser itself.
  asio::awaitable<json> send(std::string method, json params = json::object(),
                             std::string session_id = {},
                             process::Clock::duration timeout = process::kForever);
  // Sends one command without waiting for its reply (the reply is dropped).
  void post(std::string method, json params = json::object(), std::string session_id = {});

  // Calls `handler` for every event `method` ("Page.loadEventFired") of
  // the session `session_id` ("" for the browser's own events; none for
  // events of every session). Returns a token for `off`. Handlers run on the
  // loop; what they throw is dropped.
  int on(std::string method, EventHandler handler,
         std::optional<std::string> session_id = std::nullopt);
  void off(int token);
  // Runs once the connection is closed (the browser exited or closed its end).
  int on_close(std::function<void()> handler);

  bool closed() const { return _closed; }
  // Closes both ends; waiting commands fail with ClosedError.
  void close();

  // Messages received that were not JSON objects (counted, then dropped).
  int malformed() const { return _malformed; }

 private:
  Connection(asio::any_io_executor ex, std::shared_ptr<process::Stream> to_browser,
             std::shared_ptr<process::Stream> from_browser);
  asio::awaitable<void> read_loop();
  void dispatch(const json& message);
  void mark_closed();
  void write(std::string text);

  struct Subscription {
    std::string method;
    std::optional<std::string> session_id;
    EventHandler handler;
  };

  asio::any_io_executor _ex;
  std::shared_ptr<process::Stream> _to, _from;
  long long _next_id = 1;
  std::map<long long, std::shared_ptr<process::OneShot<json>>> _pending;
  std::map<int, Subscription> _subs;
  std::map<int, std::function<void()>> _close_handlers;
  int _next_token = 1;
  bool _closed = false;
  int _malformed = 0;
};

// A view on one flat session (or on the browser when `id` is empty).
class Session {
 public:
  Session() = default;
  Session(std::shared_ptr<Connection> connection, std::string id)
      : _conn(std::move(connection)), _id(std::move(id)) {}

  const std::string& id() const { return _id; }
  const std::shared_ptr<Connection>& connection() const { return _conn; }
  explicit operator bool() const { return static_cast<bool>(_conn); }

  asio::awaitable<json> send(std::string method, json params = json::object(),
                             process::Clock::duration timeout = process::kForever) const {
    if (!_conn) throw ClosedError("no session");
    return _conn->send(std::move(method), std::move(params), _id, timeout);
  }
  void post(std::string method, json params = json::object()) const {
    if (_conn) _conn->post(std::move(method), std::move(params), _id);
  }
  int on(std::string method, Connection::EventHandler handler) const {
    return _conn->on(std::move(method), std::move(handler), _id);
  }

 private:
  std::shared_ptr<Connection> _conn;
  std::string _id;
};

}  // namespace cdp
