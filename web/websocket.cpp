/*
 * Runs a WebSocket session over a stream taken from an HTTP connection. `accept` checks the
 * request, takes the stream, finishes the handshake and leaves the connection a closer for
 * shutdown. After that one reader may loop on `receive` while sends and the close take turns
 * through a mutex, because Beast allows one write at a time. Two flags record that a close has
 * begun and that the session is over; each send checks them once it holds the mutex.
 */
#include "web/websocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <string_view>

#include "web/async.h"
#include "web/detail/connection.h"

namespace web {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// The form every client key has: 16 random bytes in base64, 24 characters
// ending in "==".
bool well_formed_key(std::string_view key) {
  // Fifteen bytes make 20 characters, and the sixteenth makes 2 more plus "==". The length is
  // tested first because substr(22) throws on a shorter key.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '+' || c == '/';
    if (!b64) return false;
  }
  return true;
}

// Keeps the session alive until its close has finished.
Task<void> close_holding(std::shared_ptr<WebSocket> socket, std::uint16_t code,
                         std::string reason) {
  co_await socket->close(code, std::move(reason));
}

}  // namespace

struct WebSocket::Impl {
  // `ws` must stay declared before `write_mutex`, which takes its executor from it.
  explicit Impl(beast::tcp_stream stream) : ws(std::move(stream)), write_mutex(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  AsyncMutex write_mutex;
  bool close_started = false;
  bool closed = false;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
WebSocket::~WebSocket() = default;

Task<std::shared_ptr<WebSocket>> WebSocket::accept(Request& request) {
  co_return co_await accept(request, Options{});
}

Task<std::shared_ptr<WebSocket>> WebSocket::accept(Request& request, Options options) {
  detail::Connection* conn = request.connection();
  if (!request.is_websocket_upgrade() || !conn) {
    throw HttpError(400, "400: Bad Request\n\nNo WebSocket UPGRADE hdr: " +
                             request.header("Upgrade").value_or("None"));
  }
  const auto key = request.header("Sec-WebSocket-Key");
  if (!key || !well_formed_key(*key)) {
    throw HttpError(400, "400: Bad Request\n\nSec-WebSocket-Key must be 16 bytes in base64");
  }
  // From here on the session owns the TCP stream, so every refusal with an HttpError has to come
  // before this line.
  auto impl = std::make_unique<Impl>(conn->take_stream());
  websocket::permessage_deflate deflate;
  deflate.server_enable = options.deflate;
  deflate.client_enable = false;
  impl->ws.set_option(deflate);
  impl->ws.read_message_max(options.max_message);
  // Beast applies this first limit to the opening handshake as well as to the close.
  impl->ws.set_option(websocket::stream_base::timeout{options.close_timeout,
                                                      websocket::stream_base::none(), false});
  boost::system::error_code ec;
  // The HTTP side has already read the request from the stream, so it is handed over; otherwise
  // Beast would wait for a second one.
  co_await impl->ws.async_accept(conn->parsed_request(),
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) throw boost::system::system_error(ec, "WebSocket handshake failed");
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<WebSocket> socket(new WebSocket(std::move(impl)));
  auto executor = socket->_impl->ws.get_executor();
  // The weak pointer keeps the connection from prolonging the session's life. The first call
  // starts a close with 1001 (going away); if a close has already begun, also one begun by the
  // application, the socket is cut.
  conn->set_websocket_closer([weak = std::weak_ptr<WebSocket>(socket), executor]() {
    auto s = weak.lock();
    if (!s) return;
    if (s->_impl->close_started) {
      // Second call: the peer did not finish the handshake in time.
      boost::system::error_code ignored;
      beast::get_lowest_layer(s->_impl->ws).socket().close(ignored);
      return;
    }
    boost::asio::co_spawn(executor, close_holding(s, 1001, "Server shutdown"),
                          boost::asio::detached);
  });
  co_return socket;
}

Task<std::optional<WebSocket::Message>> WebSocket::receive() {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Beast answers pings and notices the peer's close only while a read is running, so keep a
  // receive pending; only one may run at a time. A message over the size limit ends the session
  // like any other error.
  co_await _impl->ws.async_read(buffer,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) {
    _impl->closed = true;
    co_return std::nullopt;
  }
  co_return Message{_impl->ws.got_text(), beast::buffers_to_string(buffer.data())};
}

// The shared pointer keeps the text alive while the write reads from it, so nothing is copied and
// several sessions can send the same string.
Task<void> WebSocket::send_text(std::shared_ptr<const std::string> text) {
  auto guard = co_await _impl->write_mutex.lock();
  // Checked after the lock, since a close may have begun or a write failed while this send waited.
  if (_impl->close_started || _impl->closed || !_impl->ws.is_open()) {
    throw boost::system::system_error(websocket::error::closed);
  }
  boost::system::error_code ec;
  _impl->ws.text(true);
  co_await _impl->ws.async_write(boost::asio::buffer(*text),
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) {
    _impl->closed = true;
    throw boost::system::system_error(ec);
  }
}

Task<void> WebSocket::close(std::uint16_t code, std::string reason) {
  if (_impl->close_started) co_return;
  // Set before waiting for the lock, so that sends still queued throw instead of writing, while
  // the one in progress finishes first. A later call returns at once, without waiting for the
  // handshake.
  _impl->close_started = true;
  auto guard = co_await _impl->write_mutex.lock();
  if (_impl->closed || !_impl->ws.is_open()) co_return;
  boost::system::error_code ec;
  co_await _impl->ws.async_close(
      websocket::close_reason(static_cast<websocket::close_code>(code), reason),
      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  _impl->closed = true;
}

void WebSocket::abort() {
  // Does not take the write mutex: a write stuck on a peer that reads nothing holds it, and
  // closing the socket is what ends that write.
  _impl->closed = true;
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(_impl->ws).socket();
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool WebSocket::is_open() const { return !_impl->closed && _impl->ws.is_open(); }

}  // namespace web
