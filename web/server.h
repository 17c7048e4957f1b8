// Runs a web application on one event loop: the loop runs on the thread that
// calls `run`, serves HTTP/1.1 with keep-alive, streamed responses and
// WebSocket upgrades, logs each request, and ends serving gracefully on
// SIGINT or SIGTERM (or `request_stop`).
//
// Order of a run: the factory builds the application on the loop, the
// application's start-up hooks run, the listener binds, then requests are
// served. At the end, in this order: the listener closes, the shut-down
// hooks run, open connections are closed (idle ones, streams and WebSockets
// at once, busy requests after a grace period), the clean-up hooks run, the
// loop closes (later posts are dropped), the worker pool is joined, the
// application and everything it owns are destroyed, and only then the I/O
// objects of the loop (whatever still waits there is dropped with it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/app.h"
#include "web/loop.h"

namespace web {

namespace detail {
struct ServerCore;
}

using AppFactory = std::function<Task<std::shared_ptr<App>>(Loop&)>;

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8080;  // 0: any free port (tests)
  // Stop on SIGINT and SIGTERM (see hold_stop_signals).
  bool handle_signals = true;
  std::size_t workers = 4;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(75);
  // How long a request's header may take: from the connection's start for
  // its first request, from the first byte for later ones.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // Open connections at most, in all and from one address that is not the
  // device itself. Past the total, the device's own callers (loopback) still
  // get in, up to `loopback_reserve` more; past those, the connection that
  // has waited longest for a request is closed to make room. At start the
  // three are lowered where the process's descriptor limit calls for it
  // (fit_connection_caps).
  std::size_t max_connections = 512;
  std::size_t max_connections_per_peer = 64;
  std::size_t loopback_reserve = 32;
  // How long a response may take to write before the connection is closed:
  // each write (a file's piece, a stream's part, an answer) a client does not
  // take within it ends the connection.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(5);
  // Each notice of the start ("Running on http://127.0.0.1:8080", how to
  // stop); none: the framework's log.
  std::function<void(const std::string&)> notice;
  // Called on the loop once the listener accepts, with its port.
  std::function<void(unsigned short)> on_listening;
};

// The connection caps a server holds to.
struct ConnectionCaps {
  std::size_t total = 0;
  std::size_t per_peer = 0;
  std::size_t loopback_reserve = 0;
};

// The caps of `options`, lowered so that the connections, the device's
// reserve included, leave kDescriptorsKept descriptors for the program's own
// files, pipes and devices (half the limit where it is smaller than twice
// that). None: no limit is known, the options' caps hold.
inline constexpr std::uint64_t kDescriptorsKept = 256;
ConnectionCaps fit_connection_caps(const ServerOptions& options,
                                   std::optional<std::uint64_t> descriptor_limit);

class Server {
 public:
  Server(AppFactory factory, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until serving ends; rethrows a failure of the factory, of a
  // start-up hook or of the bind.
  void run();
  // From any thread: ends serving as SIGINT would.
  void request_stop();

 private:
  std::unique_ptr<detail::ServerCore> _core;
};

// Server(factory, options).run().
void run_app(AppFactory factory, ServerOptions options);

// From the first call on, for the rest of the process, SIGINT and SIGTERM
// no longer end the process: each is kept until a server that handles
// signals takes it and stops (one that came before that server started stops
// it as soon as it has started; one that comes while it stops changes
// nothing). Call it first thing, so that no moment is left where a signal
// kills the program half-way. A server with `handle_signals` calls it too.
void hold_stop_signals();
// The stop signal kept since the last call (SIGINT or SIGTERM), or 0.
int take_stop_signal();

}  // namespace web
