/*
 * Runs an HTTP server whose coroutines all share one io_context, driven by the thread that calls
 * Server::run. ServerCore::main builds the application, opens the listener and starts accept_loop,
 * which passes sockets to take; an admitted one becomes a Connection whose run coroutine reads a
 * request, calls the application and writes the answer. A handler may instead stream through
 * Response::prepare, write and write_eof, in that order, or take the socket over for a WebSocket.
 * A stop sets stop_event, and main then closes the listener, runs the shut-down hooks, ends the
 * connections and runs the clean-up hooks. The connection set and its counters carry no lock, so
 * other threads must post to the loop instead of touching them.
 */
#include "web/server.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "web/async.h"
#include "web/detail/connection.h"
#include "web/detail/process.h"
#include "web/detail/request_builder.h"
#include "web/detail/socket_calls.h"
#include "web/log.h"

namespace web {

namespace detail {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kHeaderLimit = 32768;
// Bounds only the read that ends an idle wait; a longer head is completed by async_read_header
// from the same buffer.
constexpr std::size_t kFirstRead = 4096;
// One buffer of this size is allocated for each file body sent, and each write timeout covers one
// such piece.
constexpr std::size_t kFileChunk = 262144;
constexpr auto kBodyReadTimeout = std::chrono::seconds(60);
// A deadline for the whole drain, not for each read: close_gracefully sets it once, before its
// loop.
constexpr auto kDrainTime = std::chrono::seconds(2);
// Enough for a refused body of the largest allowed size.
constexpr std::size_t kDrainLimit = std::size_t{80} << 20;
// How long close_connections waits after the hard stop; shut-down then goes on even if a
// connection has not ended.
constexpr auto kHardStopWait = std::chrono::seconds(2);
// 1 << 20 is 1048576 bytes. A declared length of exactly that is still read and dropped, one byte
// more ends the connection.
constexpr std::uint64_t kDiscardLimit = 1 << 20;
// How often a serving loop looks for a held stop signal.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);
// Connections taken from the listen queue in one go before others run.
constexpr std::size_t kAcceptBatch = 256;
// A failure to accept is logged at most this often (with the count since).
constexpr auto kAcceptLogEvery = std::chrono::seconds(10);
// After this many connections that read a body or drained one have closed,
// the memory they held goes back to the system a moment later.
constexpr std::size_t kHeavyClosesBeforeTrim = 32;
// Heavy connections that close during this delay are covered by the same trim, since trim_armed
// keeps a second timer from starting.
constexpr auto kTrimDelay = std::chrono::seconds(1);

// What a closing connection reads and drops; every connection drains into
// the same bytes (the loop runs one read at a time, and they are thrown
// away), so a thousand closing at once hold no buffer each.
std::vector<char>& drain_sink() {
  // Allocated at the first drain and kept for the life of the process. Its contents mean nothing,
  // because several drains may overwrite one another.
  static std::vector<char> sink(65536);
  return sink;
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  // Whole and fractional seconds both print short through %g: 75000 ms gives "75 s" and 1500 ms
  // gives "1.5 s".
  const double s = std::chrono::duration<double>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

// The device itself, by the same rule as the remote-access gate.
bool is_local_peer(const std::string& peer) {
  return peer == "127.0.0.1" || peer == "::1" || peer == "::ffff:127.0.0.1";
}

// Writers turn this error into an exception instead of returning false, so that a cancelled
// connection leaves run through its catch block and attempts no further answer.
bool is_aborted(const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted;
}

// The client went away or spoke something other than HTTP: nothing to answer.
bool is_silent_end(const boost::system::error_code& ec) {
  // A timeout belongs here too, so a head that does not arrive in time closes the connection
  // without a status. partial_message means the client closed in the middle of a message.
  return ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe ||
         ec == beast::error::timeout || is_aborted(ec) || ec == http::error::partial_message;
}

// Header values never carry a line break onto the wire.
std::string clean_value(const std::string& v) {
  // Each break becomes one space, so the length stays the same: "a\r\nb" turns into "a  b" with
  // two spaces. Left in, a break would end the header line and make the rest read as another one.
  std::string out = v;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Copies status text, headers and cookies into a Beast message of either body type. It uses
// insert, which adds a field instead of replacing one, so repeated headers and several Set-Cookie
// lines all survive. Callers set the framing fields afterwards.
template <typename Message>
void fill_head(Message& res, const Response& resp) {
  res.reason(reason_phrase(resp.status));
  for (const auto& [name, value] : resp.headers.fields()) res.insert(name, clean_value(value));
  for (const auto& cookie : resp.cookies()) {
    res.insert(http::field::set_cookie, clean_value(cookie.header_value()));
  }
}

// Dates in the HTTP form "Sun, 06 Nov 1994 08:49:37 GMT", computed on the
// calendar itself: the C library's UTC conversions differ between systems.
std::string http_date(std::time_t t) {
  using namespace std::chrono;
  // Fixed English names, because the HTTP form must not follow the process locale. c_encoding
  // counts Sunday as 0, which fits the table directly, while months count from 1 and need the - 1
  // below.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds at{seconds{t}};
  // floor rounds towards the earlier day, so the time of day is never negative: t = -1 gives 31
  // Dec 1969 and 23:59:59, where truncation would give 1 Jan 1970 and minus one second.
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{at - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

// Reads the form that http_date writes. Text in another form gives no value, and write_file then
// ignores the condition and sends the file.
std::optional<std::time_t> parse_http_date(const std::string& text) {
  using namespace std::chrono;
  std::tm tm{};
  std::istringstream in(text);
  // Day and month names are matched in English, whatever the global locale is.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so November 1994 arrives as 94 and 10 and
  // becomes 1994 and 11.
  const year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           day{static_cast<unsigned>(tm.tm_mday)}};
  const sys_seconds at =
      sys_days{ymd} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return static_cast<std::time_t>(at.time_since_epoch().count());
}

// A single byte range of "bytes=a-b", "bytes=a-" or "bytes=-n" within
// `size`; none for a header this server does not honour (answer the whole
// file); {size, 0} for an unsatisfiable range.
std::optional<std::pair<std::uintmax_t, std::uintmax_t>> parse_range(const std::string& header,
                                                                     std::uintmax_t size) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string spec = header.substr(prefix.size());
  // A list of several ranges would need a multipart answer; the whole file is sent instead.
  if (spec.find(',') != std::string::npos) return std::nullopt;
  std::size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto number = [](const std::string& s, std::uintmax_t& out) {
    // Eighteen digits stay below 10^18, which fits in 64 bits, so the multiplication below cannot
    // overflow. A longer number makes the whole header count as not honoured.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::uintmax_t>(c - '0');
    }
    return true;
  };
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uintmax_t first = 0, last = 0;
  // The suffix form asks for the last n bytes: "-500" of 2000 bytes gives {1500, 500}, and "-5000"
  // of the same file gives {0, 2000}.
  if (a.empty()) {
    if (!number(b, last) || last == 0) return std::nullopt;
    // For an empty file this is {0, 0}. The caller recognises an unsatisfiable range by first >=
    // size, which holds here as well.
    if (size == 0) return std::make_pair(size, std::uintmax_t{0});
    first = last >= size ? 0 : size - last;
    return std::make_pair(first, size - first);
  }
  if (!number(a, first)) return std::nullopt;
  if (b.empty()) {
    // An open end reaches the last byte. With size 0 there is none, and the first >= size test
    // below settles that case.
    last = size ? size - 1 : 0;
  } else if (!number(b, last) || last < first) {
    return std::nullopt;
  }
  if (first >= size) return std::make_pair(size, std::uintmax_t{0});
  // An end past the file is cut back, not refused: "900-5000" of 1000 bytes gives {900, 100}.
  if (last >= size) last = size - 1;
  // Both ends of a byte range are inclusive, hence the + 1: "0-499" is 500 bytes.
  return std::make_pair(first, last - first + 1);
}

}  // namespace

// The state of one server run. Declaration order matters: context comes before loop, stop_event
// and all_closed because they are constructed from it. It sits behind a unique_ptr so that
// Server::run can destroy it at a chosen moment, ahead of the remaining members.
struct ServerCore {
  ServerCore(AppFactory f, ServerOptions o)
      : context(std::make_unique<boost::asio::io_context>(1)),
        options(std::move(o)),
        factory(std::move(f)),
        loop(*context, options.workers),
        stop_event(context->get_executor()),
        all_closed(context->get_executor()) {}

  Task<void> main();
  Task<void> watch_signals();
  Task<void> accept_loop();
  void take(tcp::socket socket);
  Task<void> accept_failed(const boost::system::error_code& ec);
  std::shared_ptr<Connection> idlest_waiting() const;
  void shed(const std::shared_ptr<Connection>& conn);
  void closed(const std::shared_ptr<Connection>& conn, const std::string& peer);
  Task<void> close_connections();
  void finish();
  void notice(const std::string& text) {
    if (options.notice) {
      options.notice(text);
    } else {
      log(LogLevel::info, "web.server", text);
    }
  }

  std::unique_ptr<boost::asio::io_context> context;
  ServerOptions options;
  AppFactory factory;
  Loop loop;
  std::shared_ptr<App> app;
  std::optional<tcp::acceptor> acceptor;
  bool admit(const std::string& peer, bool local);

  ConnectionCaps caps;
  // Holds a reference to each admitted connection until closed() removes it. A shed connection
  // stays in the set until its coroutine has ended.
  std::set<std::shared_ptr<Connection>> connections;
  // Open connections by address text, shed ones included; an entry is erased when its count
  // reaches 0, so the map does not grow with every caller ever seen. Callers whose address could
  // not be read share the empty key.
  std::map<std::string, std::size_t> per_peer;
  // Connections closed to make room that have not ended yet.
  std::size_t shedding = 0;
  // True from the first caller that finds the server full until closed() sees room again, so that
  // the warning appears once for each time it fills up.
  bool capped = false;
  std::chrono::steady_clock::time_point accept_logged{};
  // Failures since the last log line, not since the start.
  std::size_t accept_failures = 0;
  std::size_t heavy_closes = 0;
  // Made on first use; goes before the loop's I/O context does.
  std::optional<boost::asio::steady_timer> trim_timer;
  bool trim_armed = false;
  AsyncEvent stop_event;
  // Set when the last connection is removed and cleared when one is added; close_connections waits
  // on it.
  AsyncEvent all_closed;
  // Goes from false to true once and is not reset. The accept, signal and connection loops test it
  // to know when to leave.
  bool stopping = false;
  // What ended the run early, if anything; Server::run rethrows it after everything is torn down.
  std::exception_ptr failure;
};

// Starts no I/O: run calls shared_from_this, which works only once a shared_ptr owns the object.
Connection::Connection(ServerCore& core, tcp::socket socket) : _core(core) {
  _stream.emplace(std::move(socket));
}

// Ends the connection from outside its coroutine. A soft stop of a WebSocket only invokes its
// closer, leaving it to finish by itself; without a closer, soft and hard do the same. Once run
// has reached Phase::done the call has no effect.
void Connection::stop(bool hard) {
  if (_phase == Phase::done) return;
  if (_ws_closer && !hard) {
    _ws_closer();
    return;
  }
  // The signal reaches the coroutine through the slot bound in take, and cancelling the stream
  // ends its pending socket operations. After an upgrade _stream is empty, and the closer is the
  // way to the moved socket.
  _cancel.emit(boost::asio::cancellation_type::terminal);
  if (_stream) _stream->cancel();
  if (_ws_closer) _ws_closer();
}

// Serves requests one after another until the client, an error, a timeout or a shut-down ends the
// connection. Leaving the loop by break leads to the closing code below; drain tells it whether
// the client may still be sending.
Task<void> Connection::run() {
  // Keeps the object alive as long as this coroutine runs, whoever else drops their reference.
  auto self = shared_from_this();
  boost::system::error_code ec;
  auto remote = _stream->socket().remote_endpoint(ec);
  if (!ec) _peer = remote.address().to_string();
  auto local = _stream->socket().local_endpoint(ec);
  if (!ec) _local_port = local.port();
  bool drain = false;
  bool first = true;
  try {
    while (!_core.stopping) {
      // Waiting covers both the idle wait and the reading of the head. In this phase the
      // connection may be shed to make room and is stopped at once on shut-down.
      _phase = Phase::waiting;
      _idle_since = std::chrono::steady_clock::now();
      // A Beast parser handles a single message, so each request gets a new one with its limits
      // set before reading. _buffer is kept, because it may already hold the start of the next
      // request.
      _parser.emplace();
      _parser->body_limit(_core.app->body_limit());
      _parser->header_limit(kHeaderLimit);
      // A kept-alive connection may wait long for its next request; a new
      // one, and a header once begun, only briefly: a caller that opens
      // connections and sends nothing, or a header a byte at a time, does
      // not hold them for the keep-alive time.
      if (!first && _buffer.size() == 0) {
        // Skipped when bytes of the next request are already buffered; that request has begun and
        // falls under the shorter header time.
        _stream->expires_after(_core.options.keep_alive);
        std::size_t n = co_await _stream->async_read_some(
            _buffer.prepare(kFirstRead),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        _buffer.commit(n);
        // No request has begun, so a closed or timed-out idle connection ends without an answer.
        if (ec) break;
      }
      first = false;
      // One deadline for the complete head; bytes that trickle in do not extend it.
      _stream->expires_after(_core.options.header_timeout);
      co_await http::async_read_header(*_stream, _buffer, *_parser,
                                       boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await write_plain(431, "431: Request Header Fields Too Large");
        } else if (ec == http::error::body_limit) {
          // A declared length above the limit is refused before the body is read. The client may
          // still be sending it, hence the drain.
          co_await write_plain(413, "413: Request Entity Too Large");
          drain = true;
        } else if (!is_silent_end(ec)) {
          co_await write_plain(400, "400: Bad Request");
        }
        break;
      }
      // The head's deadline must not reach into the handler's time; body reads and writes set
      // their own.
      _stream->expires_never();
      // A busy connection is spared by the first round of close_connections and can use the grace
      // time to answer.
      _phase = Phase::busy;
      auto& msg = _parser->get();
      Request req;
      if (!RequestBuilder::build(req, msg, _peer, _local_port, this)) {
        co_await write_plain(400, "400: Bad Request");
        break;
      }
      bool keep_alive = msg.keep_alive();
      // These flags describe one response and must start fresh for each request on a kept-alive
      // connection.
      _chunked = _stream_failed = _stream_ended = false;
      _stream_bytes = 0;
      _stream_status = 0;

      Response resp = co_await _core.app->handle(req);

      // The socket now belongs to the WebSocket and _stream is empty, so nothing below may touch
      // it.
      if (_upgraded) {
        access_log(req, 101, 0);
        co_return;
      }
      if (_phase == Phase::streaming) {
        // A handler that returned without write_eof gets its final chunk here; otherwise the
        // client would go on waiting for more.
        if (!_stream_failed && !_stream_ended) co_await end_stream();
        access_log(req, _stream_status, _stream_bytes);
        // Reuse needs a marked end and a fully read request. A stream that is not chunked ends
        // only by closing, and unread body bytes would be taken for the next request's head.
        if (_stream_failed || !_chunked || !keep_alive || !_parser->is_done()) break;
        continue;
      }
      if (!_parser->is_done()) {
        // A small body nobody read is read and dropped, so the connection
        // can serve the next request; a large one ends the connection.
        auto length = _parser->content_length();
        // A chunked request has no declared length and so never counts as small. Nor does one
        // whose read already failed on the body limit.
        bool small = !_body_failed && length && *length <= kDiscardLimit;
        _held_body = true;
        if (small) {
          _stream->expires_after(kBodyReadTimeout);
          co_await http::async_read(*_stream, _buffer, *_parser,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          _stream->expires_never();
        }
        if (!small || ec) {
          // The answer is still written, then the connection closes after draining what the client
          // goes on sending.
          keep_alive = false;
          drain = true;
        }
      }
      // The stop may have come while the handler ran; the answer then tells the client that the
      // connection closes.
      if (_core.stopping) keep_alive = false;
      // The write stands first in the condition, so the answer goes out whether or not the
      // connection is kept.
      if (!co_await write_response(req, resp, keep_alive) || !keep_alive) break;
    }
  } catch (const std::exception&) {
    // A cancellation (shut-down) or a failed write: the connection ends.
    drain = false;
  }
  // From here stop() returns at once and the connection is no longer a candidate for shedding; a
  // drain is bounded by its own time and size limits.
  _phase = Phase::done;
  if (!_stream) co_return;
  // Draining awaits again, and an await in a cancelled coroutine throws, here outside the try
  // block. So a cancelled connection goes straight to the close.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (drain && state.cancelled() == boost::asio::cancellation_type::none && !_core.stopping) {
    co_await close_gracefully(true);
  } else {
    _stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    _stream->close();
  }
}

// Closes the sending side first, which tells the client that the answer is complete while its own
// data can still arrive.
Task<void> Connection::close_gracefully(bool drain) {
  boost::system::error_code ec;
  _stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  if (drain) {
    // Read what the client still sends, so that closing does not reset the
    // connection before it has read our answer.
    _held_body = true;
    std::vector<char>& sink = drain_sink();
    std::size_t total = 0;
    _stream->expires_after(kDrainTime);
    // Ends when the client closes, when the deadline passes, or after 80 << 20 = 83886080 bytes,
    // whichever comes first.
    while (total < kDrainLimit) {
      std::size_t n = co_await _stream->async_read_some(
          boost::asio::buffer(sink), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      total += n;
    }
  }
  _stream->close();
}

// Hands the socket over for a WebSocket. The timer is switched off before the move so that no HTTP
// deadline goes with it. The emptied _stream and the new phase tell run and stop that the socket
// is elsewhere.
beast::tcp_stream Connection::take_stream() {
  _stream->expires_never();
  beast::tcp_stream s = std::move(*_stream);
  _stream.reset();
  _upgraded = true;
  _phase = Phase::websocket;
  return s;
}

// Reads the body on demand, so a handler that never asks does not wait for it. The text is moved
// out of the parser, so it can be fetched only once; Request::read_body keeps it for later calls.
// A request without a body returns at once.
Task<std::string> Connection::read_body(Request& request) {
  if (!_parser->is_done()) {
    _held_body = true;
    boost::system::error_code ec;
    // The body, its invitation included, has the body time.
    _stream->expires_after(kBodyReadTimeout);
    auto expect = request.header("Expect");
    // Such a client holds its body back until invited, so reading first would leave both sides
    // waiting for the timeout. Version 11 stands for HTTP/1.1; HTTP/1.0 has no interim answers.
    if (expect && iequals(*expect, "100-continue") && request.version() >= 11) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await boost::asio::async_write(
          *_stream, boost::asio::buffer(kContinue),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) throw boost::system::system_error(ec);
    }
    co_await http::async_read(*_stream, _buffer, *_parser,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    _stream->expires_never();
    // A chunked body declares no length up front, so its excess shows only here. _body_failed
    // keeps run from reading on with the failed parser; it drains and closes instead.
    if (ec == http::error::body_limit) {
      _body_failed = true;
      throw HttpError(413, "413: Request Entity Too Large");
    }
    if (ec) throw boost::system::system_error(ec);
  }
  co_return std::move(_parser->get().body());
}

// Sends a complete answer and returns whether the connection is still usable. An ordinary write
// failure gives false; a cancellation is thrown.
Task<bool> Connection::write_response(Request& request, Response& resp, bool keep_alive) {
  // Hooks run before anything is taken from the response, so their changes to headers, body or
  // file still count.
  _core.app->run_response_hooks(request, resp);
  boost::system::error_code ec;
  const bool head = request.method() == "HEAD";
  if (resp.file_path) {
    http::response<http::empty_body> res{static_cast<http::status>(resp.status),
                                         static_cast<unsigned>(request.version())};
    fill_head(res, resp);
    co_return co_await write_file(request, resp, res, keep_alive);
  }
  http::response<http::string_body> res{static_cast<http::status>(resp.status),
                                        static_cast<unsigned>(request.version())};
  fill_head(res, resp);
  res.keep_alive(keep_alive);
  // Taken before the body is moved away below, because the log line needs it afterwards.
  const std::size_t bytes = resp.body.size();
  if (head) {
    // HEAD announces the length that GET would send, but only the header part of the message is
    // written.
    res.content_length(bytes);
    http::response_serializer<http::string_body> sr{res};
    _stream->expires_after(_core.options.write_timeout);
    co_await http::async_write_header(*_stream, sr,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    _stream->expires_never();
  } else {
    res.body() = std::move(resp.body);
    res.prepare_payload();
    _stream->expires_after(_core.options.write_timeout);
    co_await http::async_write(*_stream, res,
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    _stream->expires_never();
  }
  if (is_aborted(ec)) throw boost::system::system_error(ec);
  access_log(request, resp.status, head ? 0 : bytes);
  co_return !ec;
}

// Sends a file, a single range of it, or a 304. Once the head is out its Content-Length is a
// promise, so a later failure returns false and the connection closes instead of carrying another
// response.
Task<bool> Connection::write_file(Request& request, Response& resp,
                                  http::response<http::empty_body>& res, bool keep_alive) {
  boost::system::error_code ec;
  std::error_code fec;
  const fs::path& path = *resp.file_path;
  std::uintmax_t size = fs::file_size(path, fec);
  // If the size cannot be read the file is not opened, and both failures become the same 404.
  std::FILE* file = fec ? nullptr : std::fopen(path.string().c_str(), "rb");
  if (!file) {
    Response missing = Response::text(404, "404: Not Found");
    http::response<http::string_body> nf{http::status::not_found,
                                         static_cast<unsigned>(request.version())};
    fill_head(nf, missing);
    nf.keep_alive(keep_alive);
    // Copied, not moved, because the log line below still needs the size.
    nf.body() = missing.body;
    nf.prepare_payload();
    _stream->expires_after(_core.options.write_timeout);
    co_await http::async_write(*_stream, nf,
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    _stream->expires_never();
    if (is_aborted(ec)) throw boost::system::system_error(ec);
    access_log(request, 404, missing.body.size());
    co_return !ec;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  // If the time cannot be read, modified stays 0: no Last-Modified header is sent and no 304 is
  // possible.
  auto mtime = fs::last_write_time(path, fec);
  std::time_t modified = 0;
  if (!fec) {
    modified = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(mtime)));
  }
  // A type already set on the response takes precedence over the one derived from the extension.
  if (!res.count(http::field::content_type)) {
    res.set(http::field::content_type, content_type_for(path));
  }
  res.set(http::field::accept_ranges, "bytes");
  if (modified) res.set(http::field::last_modified, http_date(modified));
  res.keep_alive(keep_alive);

  std::uintmax_t first = 0, length = size;
  auto ims = request.header("If-Modified-Since");
  auto since = ims ? parse_http_date(*ims) : std::nullopt;
  // Both times are whole seconds, so the date sent as Last-Modified matches when it comes back.
  // This test precedes Range: an unchanged file gives 304 even when a range was asked for.
  bool not_modified = since && modified && modified <= *since;
  if (not_modified) {
    res.result(http::status::not_modified);
    // fill_head stored the text of the original status, which would stay beside the new number if
    // it were not replaced. The 416 and 206 cases do the same.
    res.reason(reason_phrase(304));
    length = 0;
  } else if (auto range = request.header("Range")) {
    if (auto r = parse_range(*range, size)) {
      if (r->first >= size) {
        res.result(http::status::range_not_satisfiable);
        res.reason(reason_phrase(416));
        res.set(http::field::content_range, "bytes */" + std::to_string(size));
        length = 0;
      } else {
        first = r->first;
        length = r->second;
        res.result(http::status::partial_content);
        res.reason(reason_phrase(206));
        // The end is inclusive, so first 0 and length 500 of a 1000-byte file read "bytes
        // 0-499/1000".
        res.set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                                std::to_string(first + length - 1) + "/" +
                                                std::to_string(size));
      }
    }
  }
  // A 304 leaves the length out, since a 0 would describe the file itself as empty.
  if (!not_modified) res.content_length(length);
  http::response_serializer<http::empty_body> sr{res};
  _stream->expires_after(_core.options.write_timeout);
  co_await http::async_write_header(*_stream, sr,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  _stream->expires_never();
  if (is_aborted(ec)) throw boost::system::system_error(ec);
  if (ec) co_return false;
  const int status = res.result_int();
  std::uintmax_t sent = 0;
  if (request.method() != "HEAD" && length > 0) {
    std::vector<char> chunk(kFileChunk);
    if (first && std::fseek(file, static_cast<long>(first), SEEK_SET) != 0) co_return false;
    while (sent < length) {
      // The last piece is cut to what was promised: 300000 bytes go out as 262144 and then 37856.
      // A file that grows meanwhile is still sent only up to the announced length.
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uintmax_t>(chunk.size(), length - sent));
      std::size_t got = std::fread(chunk.data(), 1, want, file);
      if (got == 0) co_return false;  // the file shrank: the length is now a lie, end here
      // Renewed for every piece, so a large file may take long in total as long as each piece gets
      // through in time.
      _stream->expires_after(_core.options.write_timeout);
      co_await boost::asio::async_write(
          *_stream, boost::asio::buffer(chunk.data(), got),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      _stream->expires_never();
      if (is_aborted(ec)) throw boost::system::system_error(ec);
      if (ec) co_return false;
      sent += got;
    }
  }
  access_log(request, status, static_cast<std::size_t>(sent));
  co_return true;
}

// Answers when no usable Request exists: the version is fixed at HTTP/1.1, no response hooks run,
// and the log shows "-" for the request line. A failed write is not reported, since the callers
// end the connection in any case.
Task<void> Connection::write_plain(int status, std::string text) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.reason(reason_phrase(status));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  boost::system::error_code ec;
  _stream->expires_after(_core.options.write_timeout);
  co_await http::async_write(*_stream, res,
                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  _stream->expires_never();
  log(LogLevel::info, "web.access",
      _peer + " \"-\" " + std::to_string(status) + " " + std::to_string(res.body().size()));
}

// Sends the head of a streamed response; the body follows through write_stream and end_stream.
Task<bool> Connection::start_stream(Request& request, Response& resp) {
  _core.app->run_response_hooks(request, resp);
  http::response<http::empty_body> res{static_cast<http::status>(resp.status),
                                       static_cast<unsigned>(request.version())};
  fill_head(res, resp);
  // HTTP/1.0 knows no chunks, so there the end of the body is marked by closing the connection.
  _chunked = request.version() >= 11;
  if (_chunked) {
    res.chunked(true);
  } else {
    res.keep_alive(false);
  }
  // Set before the write, so that run treats the request as streamed even if sending the head
  // fails and does not try to send a second one.
  _phase = Phase::streaming;
  _stream_status = resp.status;
  boost::system::error_code ec;
  http::response_serializer<http::empty_body> sr{res};
  _stream->expires_after(_core.options.write_timeout);
  co_await http::async_write_header(*_stream, sr,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  _stream->expires_never();
  if (is_aborted(ec)) throw boost::system::system_error(ec);
  if (ec) {
    _stream_failed = true;
    co_return false;
  }
  // The client sends nothing more while a stream runs: the socket turning
  // readable means it has gone, and the next write then fails at once rather
  // than landing in the kernel's buffer.
  _peer_gone = false;
  // This wait runs beside the writes and holds its own reference to the connection. It can finish
  // after the stream has closed or failed, hence the checks before the socket is touched. Readable
  // alone proves nothing, so peer_has_gone decides.
  _stream->socket().async_wait(
      tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code wait_ec) {
        if (wait_ec || !self->_stream) return;
        if (detail::peer_has_gone(self->_stream->socket().native_handle())) {
          self->_peer_gone = true;
        }
      });
  co_return true;
}

// Sends one piece of a stream. False means that the stream has ended or failed, and further writes
// will give false too.
Task<bool> Connection::write_stream(std::string_view data) {
  if (_peer_gone) _stream_failed = true;
  if (_stream_failed || _stream_ended) co_return false;
  // A chunk of length zero is the end mark of a chunked body, so an empty piece must not be sent.
  if (data.empty()) co_return true;
  boost::system::error_code ec;
  auto buffer = boost::asio::buffer(data.data(), data.size());
  if (_chunked) {
    _stream->expires_after(_core.options.write_timeout);
    // make_chunk refers to the caller's bytes without copying them; they must stay valid until
    // this await is over.
    co_await boost::asio::async_write(*_stream, http::make_chunk(buffer),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    _stream->expires_never();
  } else {
    _stream->expires_after(_core.options.write_timeout);
    co_await boost::asio::async_write(*_stream, buffer,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    _stream->expires_never();
  }
  if (is_aborted(ec)) throw boost::system::system_error(ec);
  if (ec) {
    _stream_failed = true;
    co_return false;
  }
  // Counts payload only; the size lines of the chunks do not show in the access log.
  _stream_bytes += data.size();
  co_return true;
}

Task<bool> Connection::end_stream() {
  if (_stream_failed) co_return false;
  if (_stream_ended) co_return true;
  // Set before the await, so a repeated call does not send a second end mark and a write during
  // the await is refused.
  _stream_ended = true;
  // Without chunks there is no end mark to send; run closes the connection instead.
  if (!_chunked) co_return true;
  boost::system::error_code ec;
  _stream->expires_after(_core.options.write_timeout);
  co_await boost::asio::async_write(*_stream, http::make_chunk_last(),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  _stream->expires_never();
  if (is_aborted(ec)) throw boost::system::system_error(ec);
  if (ec) {
    _stream_failed = true;
    co_return false;
  }
  co_return true;
}

void Connection::access_log(const Request& request, int status, std::size_t bytes) {
  // An absent header is logged as "-" in quotes; a present one has its line breaks replaced so
  // that an entry stays on one line.
  auto quoted = [&](const char* name) {
    auto v = request.header(name);
    std::string out(1, '"');
    out += v ? clean_value(*v) : std::string("-");
    out += '"';
    return out;
  };
  // The version is held as major times ten plus minor, so 11 prints as 1.1.
  log(LogLevel::info, "web.access",
      (_peer.empty() ? std::string("-") : _peer) + " \"" + request.method() + " " +
          clean_value(request.target()) + " HTTP/" + std::to_string(request.version() / 10) + "." +
          std::to_string(request.version() % 10) + "\" " + std::to_string(status) + " " +
          std::to_string(bytes) + " " + quoted("Referer") + " " + quoted("User-Agent"));
}

// The server's life from start to end. An exception before the listener is up is stored in failure
// and ends the run; after that, main sleeps on stop_event and then shuts down in a fixed order.
Task<void> ServerCore::main() {
  try {
    app = co_await factory(loop);
    if (!app) throw std::runtime_error("the application factory returned no application");
    app->set_loop(&loop);
    app->set_port(options.port);
    app->freeze();
    for (const auto& hook : app->startup_hooks()) co_await hook(*app);
    tcp::endpoint endpoint(boost::asio::ip::make_address(options.host), options.port);
    // Set before the listener opens, because admit compares against these limits from the first
    // caller on.
    caps = fit_connection_caps(options, descriptor_limit());
    {
      const auto limit = descriptor_limit();
      log(LogLevel::info, "web.server",
          "Connections: at most " + std::to_string(caps.total) + " open, " +
              std::to_string(caps.per_peer) + " from one address, " +
              std::to_string(caps.loopback_reserve) + " more for the device's own callers (" +
              (limit ? "descriptor limit " + std::to_string(*limit) : std::string("no descriptor limit")) +
              "); a request head within " + seconds_text(options.header_timeout) +
              ", the next request on a kept-alive connection within " +
              seconds_text(options.keep_alive) + ", each write within " +
              seconds_text(options.write_timeout));
    }
    acceptor.emplace(*context);
    acceptor->open(endpoint.protocol());
    detail::keep_from_children(acceptor->native_handle());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(boost::asio::socket_base::max_listen_connections);
    // With port 0 the system picks one, so the port really bound replaces the one given to the
    // application earlier.
    unsigned short port = acceptor->local_endpoint().port();
    app->set_port(port);
    // An IPv6 address needs brackets in a URL to keep its colons apart from the port: "::1" is
    // shown as "[::1]".
    std::string shown = endpoint.address().is_v6() ? "[" + options.host + "]" : options.host;
    notice("======== Running on http://" + shown + ":" + std::to_string(port) + " ========");
    notice("(Press CTRL+C to quit)");
    // The socket is already listening, so a client started from this callback can connect; it
    // waits in the queue until accept_loop runs.
    if (options.on_listening) options.on_listening(port);
    boost::asio::co_spawn(*context, accept_loop(), boost::asio::detached);
  } catch (...) {
    failure = std::current_exception();
    finish();
    co_return;
  }
  co_await stop_event.wait();
  // Set before the acceptor is closed, so that accept_loop, woken by the close, leaves instead of
  // reporting a failure.
  stopping = true;
  boost::system::error_code ec;
  acceptor->close(ec);
  // These hooks run while connections are still open, the clean-up hooks only after the attempt to
  // close them. One that throws is logged and the next still runs.
  for (const auto& hook : app->shutdown_hooks()) {
    try {
      co_await hook(*app);
    } catch (const std::exception& e) {
      log(LogLevel::error, "web.server", std::string("Error in a shut-down hook: ") + e.what());
    }
  }
  co_await close_connections();
  for (const auto& hook : app->cleanup_hooks()) {
    try {
      co_await hook(*app);
    } catch (const std::exception& e) {
      log(LogLevel::error, "web.server", std::string("Error in a clean-up hook: ") + e.what());
    }
  }
  finish();
}

Task<void> ServerCore::accept_loop() {
  boost::system::error_code ec;
  // Makes accept return would_block once the queue is empty; a blocking accept would halt the
  // whole loop there.
  acceptor->non_blocking(true, ec);
  while (!stopping) {
    co_await acceptor->async_wait(tcp::acceptor::wait_read,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (stopping || is_aborted(ec)) co_return;
    // Every caller waiting is taken at once and a refused one closed at
    // once, so that a flood of connections does not keep the listen queue
    // full and the device's own callers outside it.
    for (std::size_t n = 0; !ec && n < kAcceptBatch && !stopping; ++n) {
      tcp::socket socket(*context);
      acceptor->accept(socket, ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        // An empty queue is the normal end of a batch and must not reach accept_failed below.
        ec.clear();
        break;
      }
      if (!ec) take(std::move(socket));
    }
    if (ec && !stopping) co_await accept_failed(ec);
  }
}

// Admits or drops a fresh socket. A refused caller gets no HTTP answer, only the close, and no
// Connection is made for it.
void ServerCore::take(tcp::socket socket) {
  boost::system::error_code ec;
  detail::keep_from_children(socket.native_handle());
  auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? std::string() : remote.address().to_string();
  if (!admit(peer, is_local_peer(peer))) {
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Connection>(*this, std::move(socket));
  // The bookkeeping is done before the coroutine starts, so that closed() finds the entries it has
  // to undo.
  connections.insert(conn);
  ++per_peer[peer];
  all_closed.clear();
  boost::asio::co_spawn(
      *context, conn->run(),
      boost::asio::bind_cancellation_slot(
          conn->cancel_signal().slot(),
          [this, conn, peer](std::exception_ptr) { closed(conn, peer); }));
}

// Undoes what take and shed recorded, once a connection's coroutine has ended. The erase serves as
// the guard: a connection no longer in the set changes no counter.
void ServerCore::closed(const std::shared_ptr<Connection>& conn, const std::string& peer) {
  if (!connections.erase(conn)) return;
  if (conn->shed()) --shedding;
  auto it = per_peer.find(peer);
  if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  if (connections.size() - shedding < caps.total) capped = false;
  if (connections.empty()) all_closed.set();
  // The count goes up in the middle of the condition, so it also grows while a trim is already
  // pending; it returns to 0 when the timer fires.
  if (conn->held_body() && ++heavy_closes >= kHeavyClosesBeforeTrim && !trim_armed && !stopping) {
    trim_armed = true;
    if (!trim_timer) trim_timer.emplace(*context);
    trim_timer->expires_after(kTrimDelay);
    trim_timer->async_wait([this](boost::system::error_code ec) {
      trim_armed = false;
      if (ec) return;
      heavy_closes = 0;
      return_free_memory();
    });
  }
}

// Out of descriptors, the connection waiting idle longest makes room; any
// other failure waits a moment. Logged at most every kAcceptLogEvery.
Task<void> ServerCore::accept_failed(const boost::system::error_code& ec) {
  ++accept_failures;
  const auto now = std::chrono::steady_clock::now();
  if (now - accept_logged >= kAcceptLogEvery) {
    log(LogLevel::warning, "web.server",
        "accept failed: " + ec.message() +
            (accept_failures > 1 ? " (" + std::to_string(accept_failures) + " times since last said)"
                                 : std::string()));
    accept_logged = now;
    accept_failures = 0;
  }
  // The first error is the process's own descriptor limit, the second that of the whole system.
  const bool out_of_descriptors =
      ec == boost::asio::error::no_descriptors ||
      ec == boost::system::errc::too_many_files_open_in_system;
  if (out_of_descriptors) {
    if (auto idlest = idlest_waiting()) {
      shed(idlest);
      // The short pause lets the shed connection's coroutine run and release its descriptor before
      // the next accept.
      co_await sleep(std::chrono::milliseconds(1));
      co_return;
    }
  }
  // The listening socket stays readable while callers wait, so retrying without a pause would
  // spin.
  co_await sleep(std::chrono::milliseconds(100));
}

// Gives null when no connection is waiting. Those already shed are passed over, because their room
// has been counted as free.
std::shared_ptr<Connection> ServerCore::idlest_waiting() const {
  std::shared_ptr<Connection> oldest;
  for (const auto& c : connections) {
    if (c->phase() == Connection::Phase::waiting && !c->shed() &&
        (!oldest || c->idle_since() < oldest->idle_since())) {
      oldest = c;
    }
  }
  return oldest;
}

void ServerCore::shed(const std::shared_ptr<Connection>& conn) {
  // Marked before it is stopped, because closed() lowers shedding only for marked connections.
  conn->mark_shed();
  ++shedding;
  conn->stop(true);
}

// Whether a new connection from `peer` may stay open. The device's own
// callers are never refused while a connection waiting idle can make room.
bool ServerCore::admit(const std::string& peer, bool local) {
  // Connections on their way out do not count: with 100 in the set and one of them shed, 99 are
  // open.
  const std::size_t open = connections.size() - shedding;
  auto from_peer = per_peer.find(peer);
  // The limit for one address does not apply to local callers, who may all share a single one.
  if (!local && from_peer != per_peer.end() && from_peer->second >= caps.per_peer) {
    return false;
  }
  if (open < caps.total) return true;
  if (!capped) {
    capped = true;
    log(LogLevel::warning, "web.server",
        "Connection limit reached (" + std::to_string(open) +
            " open): refusing callers from the network, shedding idle connections for the "
            "device's own");
  }
  if (!local) return false;
  // With a total of 100 and a reserve of 10, network callers are refused from 100 on and local
  // ones still enter up to 110. Beyond that, each local caller needs an idle connection to give
  // way.
  if (open < caps.total + caps.loopback_reserve) return true;
  auto oldest = idlest_waiting();
  if (!oldest) return false;
  shed(oldest);
  return true;
}

// Ends the connections in two rounds: those not busy with a request are stopped softly at once,
// the others get the grace time, and what is left is stopped hard.
Task<void> ServerCore::close_connections() {
  if (connections.empty()) co_return;
  // Works on a copy, because closed() erases from the set and could otherwise disturb the
  // iteration.
  for (const auto& conn :
       std::vector<std::shared_ptr<Connection>>(connections.begin(), connections.end())) {
    if (conn->phase() != Connection::Phase::busy) conn->stop(false);
  }
  if (!connections.empty()) co_await all_closed.wait(options.shutdown_grace);
  for (const auto& conn :
       std::vector<std::shared_ptr<Connection>>(connections.begin(), connections.end())) {
    conn->stop(true);
  }
  if (!connections.empty()) co_await all_closed.wait(kHardStopWait);
}

// The signal handler only stores a number, since little else is allowed there; this loop picks it
// up and sets the event from ordinary code.
Task<void> ServerCore::watch_signals() {
  while (!stopping) {
    if (int sig = take_stop_signal()) {
      log(LogLevel::info, "web.server",
          std::string("Stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
      stop_event.set();
      co_return;
    }
    co_await sleep(kSignalPoll);
  }
}

// May run more than once, from main and again from its completion handler. Stopping the context
// makes run() return even though operations are still pending.
void ServerCore::finish() {
  stopping = true;
  loop.close();
  context->stop();
}

}  // namespace detail

// Fits the configured limits to the descriptors available. With a budget of 960, the reserve is at
// most 960 / 8 = 120 and the total at most 960 - 120 = 840, so both together stay within it.
ConnectionCaps fit_connection_caps(const ServerOptions& options,
                                   std::optional<std::uint64_t> descriptor_limit) {
  ConnectionCaps caps{std::max<std::size_t>(options.max_connections, 1),
                      options.max_connections_per_peer, options.loopback_reserve};
  if (descriptor_limit) {
    const std::uint64_t limit = *descriptor_limit;
    // Under a small limit, subtracting the fixed share would leave little or nothing, so half of
    // the limit is used instead.
    const std::uint64_t budget = limit >= 2 * kDescriptorsKept ? limit - kDescriptorsKept : limit / 2;
    caps.loopback_reserve =
        static_cast<std::size_t>(std::min<std::uint64_t>(caps.loopback_reserve, budget / 8));
    caps.total = static_cast<std::size_t>(std::min<std::uint64_t>(
        caps.total, std::max<std::uint64_t>(budget - caps.loopback_reserve, 1)));
  }
  caps.per_peer = std::min(caps.per_peer, caps.total);
  return caps;
}

// The connection-bound parts of requests and responses.

Task<bool> Response::prepare(Request& request) {
  // A repeated call sends nothing, so the head goes out only once.
  if (_stream) co_return true;
  detail::Connection* conn = request.connection();
  if (!conn) throw std::logic_error("a streamed response needs a connection");
  bool ok = co_await conn->start_stream(request, *this);
  // From here on write and write_eof are allowed. It is set even when the head failed; those calls
  // then return false instead of throwing.
  _stream = conn;
  co_return ok;
}

Task<bool> Response::write(std::string_view data) {
  if (!_stream) throw std::logic_error("write before prepare");
  co_return co_await _stream->write_stream(data);
}

Task<bool> Response::write_eof() {
  if (!_stream) throw std::logic_error("write_eof before prepare");
  co_return co_await _stream->end_stream();
}

Task<std::string> Request::read_body() {
  // The connection gives the body away only once, so it is kept here and each call returns a copy.
  if (!_body) {
    if (!_conn) throw std::logic_error("no body and no connection");
    _body = co_await _conn->read_body(*this);
  }
  co_return *_body;
}

Server::Server(AppFactory factory, ServerOptions options)
    : _core(std::make_unique<detail::ServerCore>(std::move(factory), std::move(options))) {}

// Defined here because destroying _core needs the complete ServerCore type.
Server::~Server() = default;

// Blocks until the server has stopped, then takes it apart in a fixed order. The context is
// destroyed during this, so a Server can run only once.
void Server::run() {
  detail::ServerCore& core = *_core;
  if (core.options.handle_signals) {
    hold_stop_signals();
    boost::asio::co_spawn(*core.context, core.watch_signals(), boost::asio::detached);
  }
  boost::asio::co_spawn(*core.context, core.main(), [&core](std::exception_ptr e) {
    // A failure already recorded by main is kept, being the first cause.
    if (e && !core.failure) core.failure = e;
    core.finish();
  });
  core.context->run();
  core.loop.close();
  // Worker threads end before the teardown, so none can still use what is destroyed below.
  core.loop.join_workers();
  // Connections, acceptor and timer are bound to the I/O context and must go before it.
  core.connections.clear();
  core.acceptor.reset();
  core.trim_timer.reset();
  // The application, and all it owns, goes while the loop's I/O context and
  // its services still exist: its sockets, timers, pipes and child-process
  // handles belong to that context and must be destroyed before it. What is
  // still queued on the loop (tasks left waiting) is dropped with the context
  // afterwards; each such task owns what it refers to.
  core.app.reset();
  core.context.reset();
  // Comes last, so the caller sees the exception only after everything is released.
  if (core.failure) std::rethrow_exception(core.failure);
}

void Server::request_stop() {
  detail::ServerCore* core = _core.get();
  // Posted instead of set directly, so that the event changes on the loop and not on the calling
  // thread.
  core->loop.post([core] { core->stop_event.set(); });
}

void run_app(AppFactory factory, ServerOptions options) {
  Server(std::move(factory), std::move(options)).run();
}

namespace {

// 0 means that no signal is held.
std::atomic<int> held_signal{0};
// A lock could be held by the very thread the signal interrupts, and the handler would then never
// return.
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void keep_stop_signal(int sig) {
  held_signal.store(sig);
  // Where delivery resets the handler, it is put back: it stays for the
  // rest of the process.
  std::signal(sig, keep_stop_signal);
}

}  // namespace

void hold_stop_signals() {
  // Installed once per process, however many servers run or however often this is called.
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGINT, keep_stop_signal);
    std::signal(SIGTERM, keep_stop_signal);
  });
}

// Reads and clears in one step, so a signal is delivered once and one arriving in between is not
// lost. Of two that come between polls, the later remains.
int take_stop_signal() { return held_signal.exchange(0); }

}  // namespace web
