#include "cdp/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "cdp/errors.h"

namespace cdp {

std::shared_ptr<Connection> Connection::open(asio::any_io_executor ex,
                                             std::shared_ptr<process::Stream> to_browser,
                                             std::shared_ptr<process::Stream> from_browser) {
  std::shared_ptr<Connection> c(new Connection(ex, std::move(to_browser), std::move(from_browser)));
  asio::co_spawn(
      ex, [c]() -> asio::awaitable<void> { co_await c->read_loop(); }, asio::detached);
  return c;
}

Connection::Connection(asio::any_io_executor ex, std::shared_ptr<process::Stream> to_browser,
                       std::shared_ptr<process::Stream> from_browser)
    : _ex(std::move(ex)), _to(std::move(to_browser)), _from(std::move(from_browser)) {}

Connection::~Connection() {
  if (_to) _to->close();
  if (_from) _from->close();
}

void Connection::write(std::string text) {
  text.push_back('\0');
  auto self = shared_from_this();
  asio::co_spawn(
      _ex,
      [self, text = std::move(text)]() mutable -> asio::awaitable<void> {
        try {
          co_await self->_to->write_all(std::move(text));
        } catch (const std::exception&) {
          // The browser's end is gone; the read loop sees the end too and
          // fails every waiting command.
        }
      },
      asio::detached);
}

asio::awaitable<json> Connection::send(std::string method, json params, std::string session_id,
                                       process::Clock::duration timeout) {
  if (_closed) throw ClosedError("browser connection closed (" + method + ")");
  auto self = shared_from_this();
  long long id = _next_id++;
  auto slot = std::make_shared<process::OneShot<json>>(_ex);
  _pending[id] = slot;
  json message = json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params.is_null() ? json::object() : std::move(params);
  if (!session_id.empty()) message["sessionId"] = session_id;
  write(message.dump());
  struct Forget {
    Connection* c;
    long long id;
    ~Forget() { c->_pending.erase(id); }
  } forget{this, id};
  json reply = co_await slot->get(timeout);
  if (reply.contains("error")) {
    const json& err = reply["error"];
    int code = err.value("code", 0);
    std::string text = err.value("message", std::string("error"));
    if (err.contains("data") && err["data"].is_string())
      text += " (" + err["data"].get<std::string>() + ")";
    throw ProtocolError(method, code, text);
  }
  if (reply.contains("result")) co_return reply["result"];
  co_return json::object();
}

void Connection::post(std::string method, json params, std::string session_id) {
  if (_closed) return;
  json message = json::object();
  message["id"] = _next_id++;
  message["method"] = std::move(method);
  message["params"] = params.is_null() ? json::object() : std::move(params);
  if (!session_id.empty()) message["sessionId"] = std::move(session_id);
  write(message.dump());
}

int Connection::on(std::string method, EventHandler handler,
                   std::optional<std::string> session_id) {
  int token = _next_token++;
  _subs[token] = Subscription{std::move(method), std::move(session_id), std::move(handler)};
  return token;
}

void Connection::off(int token) {
  _subs.erase(token);
  _close_handlers.erase(token);
}

int Connection::on_close(std::function<void()> handler) {
  int token = _next_token++;
  if (_closed) {
    asio::post(_ex, std::move(handler));
    return token;
  }
  _close_handlers[token] = std::move(handler);
  return token;
}

void Connection::close() {
  if (_to) _to->close();
  if (_from) _from->close();
  mark_closed();
}

asio::awaitable<void> Connection::read_loop() {
  auto self = shared_from_this();
  process::RecordReader reader(_from, '\0', std::size_t{256} << 20);
  for (;;) {
    auto record = co_await reader.next();
    if (!record) break;
    if (record->empty()) continue;
    json message = json::parse(*record, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
      ++_malformed;
      continue;
    }
    dispatch(message);
  }
  mark_closed();
}

void Connection::dispatch(const json& message) {
  if (message.contains("id") && message["id"].is_number_integer()) {
    auto it = _pending.find(message["id"].get<long long>());
    if (it != _pending.end()) it->second->fill(message);
    return;
  }
  auto m = message.find("method");
  if (m == message.end() || !m->is_string()) return;
  const std::string method = m->get<std::string>();
  std::string session;
  if (auto s = message.find("sessionId"); s != message.end() && s->is_string()) {
    session = s->get<std::string>();
  }
  static const json kEmpty = json::object();
  const json& params = message.contains("params") ? message["params"] : kEmpty;
  // A handler may add or remove subscriptions, so the matching ones are
  // collected first and each is looked up again before it runs.
  std::vector<int> matching;
  for (const auto& [token, sub] : _subs) {
    if (sub.method == method && (!sub.session_id || *sub.session_id == session)) {
      matching.push_back(token);
    }
  }
  for (int token : matching) {
    auto it = _subs.find(token);
    if (it == _subs.end()) continue;
    EventHandler handler = it->second.handler;
    try {
      handler(params, session);
    } catch (const std::exception&) {
    }
  }
}

void Connection::mark_closed() {
  if (_closed) return;
  _closed = true;
  auto pending = std::move(_pending);
  _pending.clear();
  for (auto& [id, slot] : pending) {
    slot->fail(std::make_exception_ptr(ClosedError("browser connection closed")));
  }
  auto handlers = std::move(_close_handlers);
  _close_handlers.clear();
  for (auto& [token, handler] : handlers) {
    try {
      handler();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace cdp
