// Test helpers for the web server: a server on a background thread on a free
// loopback port, and blocking HTTP, streaming and WebSocket clients that can
// bind their own loopback address (127.0.0.2 plays a caller from the network).
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web/server.h"

namespace web::testing {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Serves the application that `factory` builds until the object goes.
class TestServer {
 public:
  // Port 0 lets the system pick a free port, so parallel tests don't collide. These options
  // override whatever the caller passed. The constructor returns only once the server is
  // listening, so a test may connect at once; if run() fails before that, the constructor throws
  // the same exception.
  explicit TestServer(AppFactory factory, ServerOptions options = {}) {
    options.port = 0;
    options.handle_signals = false;
    options.notice = [](const std::string&) {};
    // Shared because the listening callback, which moves into the server, and the serving thread
    // both hold the promise beyond this constructor. std::function also needs a copyable target,
    // which a bare promise is not.
    auto ready = std::make_shared<std::promise<unsigned short>>();
    options.on_listening = [ready](unsigned short port) { ready->set_value(port); };
    _server = std::make_unique<Server>(std::move(factory), std::move(options));
    _thread = std::thread([this, ready] {
      try {
        _server->run();
      } catch (...) {
        // Kept before the promise is tried, so a failure after start-up is recorded too. In that
        // case the promise already holds the port, set_exception() throws future_error, and
        // failure() is the only place to see the error.
        _failure = std::current_exception();
        try {
          ready->set_exception(std::current_exception());
        } catch (const std::future_error&) {
        }
      }
    });
    auto future = ready->get_future();
    try {
      _port = future.get();
    } catch (...) {
      // The destructor does not run for a constructor that throws, and destroying a joinable
      // std::thread ends the process, so the thread is joined here before the exception goes on.
      _thread.join();
      throw;
    }
  }
  // An application made before the loop runs.
  explicit TestServer(std::shared_ptr<App> app, ServerOptions options = {})
      : TestServer([app](Loop&) -> Task<std::shared_ptr<App>> { co_return app; },
                   std::move(options)) {}
  ~TestServer() { stop(); }

  unsigned short port() const { return _port; }
  // Ends serving as SIGINT would and waits for the loop to finish.
  void stop() {
    // Makes a second stop() do nothing, so a test may call it early and still let the destructor
    // call it.
    if (!_thread.joinable()) return;
    _server->request_stop();
    _thread.join();
  }
  // Written by the serving thread without a lock: read it after stop(), whose join makes the write
  // visible. Null if run() returned normally.
  std::exception_ptr failure() const { return _failure; }

 private:
  // The serving thread uses this object through `this`, so it has to stay alive until stop() has
  // joined.
  std::unique_ptr<Server> _server;
  std::thread _thread;
  unsigned short _port = 0;
  std::exception_ptr _failure;
};

// Headers keep their order and repeats, as with several Set-Cookie fields: header() gives the
// first match, all() gives each one. Names compare without regard to case.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) out.push_back(v);
    }
    return out;
  }
};

// The socket is opened and bound before connecting so that the server sees `from` as the peer
// address; local port 0 takes any free one. These calls block and throw system_error on failure.
inline tcp::socket connect_from(boost::asio::io_context& io, unsigned short port,
                                const std::string& from) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs one asynchronous operation on `io` to its end. The stream's own expiry
// bounds it (synchronous socket calls would ignore it).
template <typename Start>
boost::system::error_code run_op(boost::asio::io_context& io, Start start) {
  boost::system::error_code result;
  bool done = false;
  // The handler refers to locals of run_op(), which is sound because the loop below keeps the
  // frame alive until the handler has run. The byte count is optional, so the same handler fits
  // operations that report one and those that don't.
  start([&](boost::system::error_code ec, std::size_t = 0) {
    result = ec;
    done = true;
  });
  // An io_context that ran out of work in an earlier call stays stopped, and run_one() would
  // return 0 at once without this.
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  return result;
}

// One keep-alive connection; every request carries Host 127.0.0.1:<port>
// unless `headers` give one.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port, std::string from = "127.0.0.1")
      : _port(port), _from(std::move(from)), _stream(connect_from(_io, port, _from)) {}

  Reply request(const std::string& method, const std::string& target, const Fields& headers = {},
                const std::string& body = {}) {
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    bool has_host = false;
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, "Host")) has_host = true;
    }
    if (!has_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(_port));
    for (const auto& [n, v] : headers) {
      // An empty Host in `headers` suppresses the default above and is itself skipped here, so
      // {"Host", ""} sends a request with no Host at all. insert() rather than set() keeps
      // repeated names as separate fields.
      if (!v.empty() || !beast::iequals(n, "Host")) req.insert(n, v);
    }
    // POST and PUT go through prepare_payload() even when the body is empty, so they carry
    // Content-Length: 0; a GET without a body carries no length.
    if (!body.empty() || method == "POST" || method == "PUT") {
      req.body() = body;
      req.prepare_payload();
    }
    if (_closed) {
      // The server ended the connection after its last answer: a new one,
      // as a browser would open.
      _stream.close();
      _stream.socket() = connect_from(_io, _port, _from);
      _buffer.clear();
      _closed = false;
    }
    _stream.expires_after(std::chrono::seconds(20));
    // A server may answer (413, say) and stop reading before the body is
    // all sent: the answer is read all the same.
    run_op(_io, [&](auto h) { http::async_write(_stream, req, h); });
    // The answer to a HEAD may state a Content-Length with no body behind it; without this flag
    // the parser would wait for those bytes until the expiry.
    return read_reply(method == "HEAD");
  }
  Reply get(const std::string& target, const Fields& headers = {}) {
    return request("GET", target, headers);
  }
  // JSON is the default type; a Content-Type in `headers`, in any letter case, replaces it.
  Reply post(const std::string& target, const std::string& body, Fields headers = {}) {
    bool has_type = false;
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, "Content-Type")) has_type = true;
    }
    if (!has_type) headers.emplace_back("Content-Type", "application/json");
    return request("POST", target, headers, body);
  }

  // Reads one response from the open connection and throws system_error on failure or after 20
  // seconds. Bytes read past its end stay in _buffer for the next call, so answers to requests
  // sent together can be read one by one.
  Reply read_reply(bool head = false) {
    http::response_parser<http::string_body> parser;
    // 1 GiB, in place of the parser's much smaller default, so that large downloads fit.
    parser.body_limit(1ull << 30);
    parser.skip(head);
    _stream.expires_after(std::chrono::seconds(20));
    auto ec = run_op(_io, [&](auto h) { http::async_read(_stream, _buffer, parser, h); });
    if (ec) throw boost::system::system_error(ec);
    Reply r;
    r.status = parser.get().result_int();
    for (const auto& f : parser.get()) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.body = std::move(parser.get().body());
    // When the answer rules out keep-alive, the next request() opens a new connection before it
    // writes.
    _closed = !parser.get().keep_alive();
    return r;
  }

  // Raw bytes out; whatever comes back until the server closes (or `wait`).
  std::string raw(const std::string& bytes,
                  std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    _stream.expires_after(std::chrono::seconds(20));
    run_op(_io, [&](auto h) { boost::asio::async_write(_stream, boost::asio::buffer(bytes), h); });
    std::string out;
    // Set once for the whole loop, so `wait` bounds the total time and not the gap between two
    // reads. When it runs out the stream closes its socket.
    _stream.expires_after(wait);
    char buf[4096];
    while (true) {
      std::size_t n = 0;
      auto ec = run_op(_io, [&](auto h) {
        _stream.async_read_some(boost::asio::buffer(buf),
                                [&n, h](boost::system::error_code e, std::size_t got) mutable {
                                  n = got;
                                  h(e);
                                });
      });
      // The end of the stream, the expiry and a reset all end the loop alike; what arrived until
      // then is returned.
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  beast::tcp_stream& stream() { return _stream; }
  beast::flat_buffer& buffer() { return _buffer; }

 private:
  unsigned short _port;
  std::string _from;
  // Declared before _stream because the constructor builds the stream from it, and members are
  // built in order of declaration. _from likewise comes first.
  boost::asio::io_context _io;
  beast::tcp_stream _stream;
  beast::flat_buffer _buffer;
  // Set by read_reply(), acted on and cleared by request().
  bool _closed = false;
};

// A streamed response read as it arrives.
class StreamReader {
 public:
  // Sends the GET and returns once the response header is in, leaving the body to the read_until
  // calls. Throws system_error if no header arrives within 10 seconds.
  StreamReader(unsigned short port, const std::string& target, const Fields& headers = {},
               const std::string& from = "127.0.0.1")
      : _stream(connect_from(_io, port, from)) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [n, v] : headers) req.insert(n, v);
    _stream.expires_after(std::chrono::seconds(10));
    run_op(_io, [&](auto h) { http::async_write(_stream, req, h); });
    // A stream has no known length, so no limit may cut it off.
    _parser.body_limit(boost::none);
    // The parser's body type stores nothing, so this callback is what gathers the data, and only
    // for chunked responses. One chunk may come in several pieces; they are appended in order,
    // with the chunk framing already removed. Returning the full size tells the parser that all of
    // it was consumed.
    _on_chunk = [this](std::uint64_t, beast::string_view body,
                       boost::system::error_code&) -> std::size_t {
      _body.append(body.data(), body.size());
      return body.size();
    };
    _parser.on_chunk_body(_on_chunk);
    _stream.expires_after(std::chrono::seconds(10));
    auto ec = run_op(_io, [&](auto h) { http::async_read_header(_stream, _buffer, _parser, h); });
    if (ec) throw boost::system::system_error(ec);
    for (const auto& f : _parser.get()) {
      _headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
  }

  int status() const { return _parser.get().result_int(); }
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : _headers) {
      if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
  }
  // Reads until the body holds at least `n` bytes, or `timeout`; false then.
  bool read_until_size(std::size_t n, std::chrono::milliseconds timeout) {
    // One deadline for the whole call: a server that trickles bytes can't extend it. False also
    // comes back when the response ends or the connection fails first, and what was read stays in
    // body().
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (_body.size() < n) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // Reads until `text` occurs `count` times in the body.
  bool read_until_count(const std::string& text, std::size_t count,
                        std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (occurrences(text) < count) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // Counts matches that don't overlap: "aa" occurs once in "aaa" and twice in "aaaa". `text` must
  // not be empty, since the search moves on by its length.
  std::size_t occurrences(const std::string& text) const {
    std::size_t n = 0;
    for (std::size_t pos = _body.find(text); pos != std::string::npos;
         pos = _body.find(text, pos + text.size()))
      ++n;
    return n;
  }
  const std::string& body() const { return _body; }
  bool done() const { return _parser.is_done(); }
  // Errors are ignored because the server may have closed its side already.
  void close() {
    boost::system::error_code ec;
    _stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    _stream.close();
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (_parser.is_done()) return false;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    _stream.expires_after(left);
    auto ec = run_op(_io, [&](auto h) { http::async_read_some(_stream, _buffer, _parser, h); });
    // The parser asking for another call is progress, not a failure, so the caller's loop goes on.
    if (ec == http::error::need_buffer) ec = {};
    return !ec;
  }

  boost::asio::io_context _io;
  beast::tcp_stream _stream;
  beast::flat_buffer _buffer;
  http::response_parser<http::empty_body> _parser;
  // A member because the parser keeps a reference to the callback, not a copy; it must live as
  // long as the parsing does.
  std::function<std::size_t(std::uint64_t, beast::string_view, boost::system::error_code&)>
      _on_chunk;
  std::vector<std::pair<std::string, std::string>> _headers;
  std::string _body;
};

// A WebSocket client on its own connection.
class WsClient {
 public:
  // Completes the upgrade before returning. A refused or timed-out handshake throws, so a WsClient
  // that exists has had an open connection.
  explicit WsClient(unsigned short port, const std::string& target = "/ws", Fields headers = {},
                    const std::string& from = "127.0.0.1", bool deflate = false)
      : _ws(connect_from(_io, port, from)) {
    // This only offers compression; it is used if the server accepts it in the handshake.
    if (deflate) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      _ws.set_option(pmd);
    }
    // Runs while the upgrade request is built. set() replaces a field of the same name, so a Host
    // given here takes the place of the default one.
    _ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [n, v] : headers) req.set(n, v);
    }));
    beast::get_lowest_layer(_ws).expires_after(std::chrono::seconds(10));
    auto ec = run_op(_io, [&](auto h) {
      _ws.async_handshake(_response, "127.0.0.1:" + std::to_string(port), target, h);
    });
    if (ec) throw boost::system::system_error(ec);
  }

  // The next text message, or none on close or time-out.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // A time-out closes the socket beneath the WebSocket, so it can't serve as a poll: after one,
    // later reads fail as well.
    beast::get_lowest_layer(_ws).expires_after(timeout);
    beast::flat_buffer buffer;
    auto ec = run_op(_io, [&](auto h) { _ws.async_read(buffer, h); });
    if (ec) {
      // Tells a close from a time-out, which both return nothing. A later successful read does not
      // clear it.
      _last_error = ec;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
  void send(const std::string& text) {
    // The message type stays set on the stream from one write to the next, so both send functions
    // choose it each time.
    _ws.text(true);
    beast::get_lowest_layer(_ws).expires_after(std::chrono::seconds(10));
    auto ec = run_op(_io, [&](auto h) { _ws.async_write(boost::asio::buffer(text), h); });
    if (ec) throw boost::system::system_error(ec);
  }
  void send_binary(const std::string& bytes) {
    _ws.binary(true);
    beast::get_lowest_layer(_ws).expires_after(std::chrono::seconds(10));
    auto ec = run_op(_io, [&](auto h) { _ws.async_write(boost::asio::buffer(bytes), h); });
    if (ec) throw boost::system::system_error(ec);
  }
  // Sends the close frame and waits for the server's, for at most 10 seconds. The result is
  // dropped, so closing an already broken connection is harmless.
  void close() {
    beast::get_lowest_layer(_ws).expires_after(std::chrono::seconds(10));
    run_op(_io, [&](auto h) { _ws.async_close(websocket::close_code::normal, h); });
  }
  websocket::stream<beast::tcp_stream>& stream() { return _ws; }
  const websocket::response_type& handshake_response() const { return _response; }
  boost::system::error_code last_error() const { return _last_error; }

 private:
  boost::asio::io_context _io;
  websocket::stream<beast::tcp_stream> _ws;
  websocket::response_type _response;
  boost::system::error_code _last_error;
};

}  // namespace web::testing
