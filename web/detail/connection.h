// One HTTP connection of the server (internal to web/).
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace web::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct ServerCore;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { waiting, busy, streaming, websocket, done };

  Connection(ServerCore& core, tcp::socket socket);

  Task<void> run();

  // For Request and Response.
  Task<std::string> read_body(Request& request);
  Task<bool> start_stream(Request& request, Response& response);
  Task<bool> write_stream(std::string_view data);
  Task<bool> end_stream();

  // For the WebSocket upgrade: the request as parsed and the stream, which
  // the connection gives up.
  http::request<http::string_body>& parsed_request() { return _parser->get(); }
  beast::tcp_stream take_stream();
  // Called at shut-down instead of cancelling while a WebSocket runs here.
  void set_websocket_closer(std::function<void()> closer) { _ws_closer = std::move(closer); }

  Phase phase() const { return _phase; }
  // When the connection began waiting for its current request.
  std::chrono::steady_clock::time_point idle_since() const { return _idle_since; }
  const std::string& peer() const { return _peer; }
  // Ends what runs here now: a WebSocket is closed, anything else cancelled.
  void stop(bool hard);
  // Stopped to make room for another; it no longer counts against the caps.
  void mark_shed() { _shed = true; }
  bool shed() const { return _shed; }
  // Whether it read a body or drained one (memory to give back once it and
  // others like it have gone).
  bool held_body() const { return _held_body; }
  boost::asio::cancellation_signal& cancel_signal() { return _cancel; }

 private:
  Task<bool> write_response(Request& request, Response& response, bool keep_alive);
  Task<bool> write_file(Request& request, Response& response,
                        http::response<http::empty_body>& head, bool keep_alive);
  Task<void> write_plain(int status, std::string text);
  Task<void> close_gracefully(bool drain);
  void access_log(const Request& request, int status, std::size_t bytes);

  ServerCore& _core;
  std::optional<beast::tcp_stream> _stream;
  beast::flat_buffer _buffer;
  std::optional<http::request_parser<http::string_body>> _parser;
  boost::asio::cancellation_signal _cancel;
  std::function<void()> _ws_closer;
  Phase _phase = Phase::waiting;
  std::chrono::steady_clock::time_point _idle_since = std::chrono::steady_clock::now();
  std::string _peer;
  unsigned short _local_port = 0;
  bool _upgraded = false;
  bool _shed = false;
  bool _held_body = false;
  bool _body_failed = false;
  // The streamed response of the current request.
  bool _chunked = false;
  bool _stream_failed = false;
  bool _stream_ended = false;
  bool _peer_gone = false;
  std::size_t _stream_bytes = 0;
  int _stream_status = 0;
};

}  // namespace web::detail
