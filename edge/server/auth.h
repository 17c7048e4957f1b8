// The remote-access gate: one middleware in front of every request and five
// routes under /api/auth/. A caller on the device itself (loopback) passes; a
// caller from the network passes only while auth.remote_enabled is on, and
// then, outside the public paths, only with a session cookie obtained by
// typing the access code the device shows.
//
// Beyond that, every caller must name the device in its Host header
// (localhost, 127.0.0.1 or [::1] with the port, or the LAN address while
// remote access is on), so a page on another name that resolves to this
// device gets nothing; and a state-changing request or a WebSocket upgrade
// whose Origin is another site is refused. Logins are spaced per address; an
// address that fails too often is locked out, for longer each time it is
// locked again; and a global rate of failures holds back every address that
// has failed, while an address that has not failed (and the device itself)
// is never refused for what others did. After a number of failures the code
// is made anew. A refused attempt says how long to wait. Codes and session
// tokens live in memory only, are compared in constant time on their
// digests, and are never logged. Everything runs on the event loop.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "edge/core/config.h"
#include "web/app.h"

namespace edge {

struct RemoteAccessOptions {
  // Monotonic seconds (session expiry, rate limits, the lock).
  std::function<double()> now;
  // The device's LAN address (see lan_ip).
  std::function<std::optional<std::string>()> lan_ip;
};

class RemoteAccess {
 public:
  // Binds the live `auth` section and makes the first access code. Throws
  // the settings' KeyError for a missing section or key, and ValueError when
  // code_alphabet is not distinct upper-case letters and digits or the code
  // would hold fewer than 40 bits.
  RemoteAccess(std::shared_ptr<EdgeConfig> cfg, RemoteAccessOptions options = {});

  // The five routes, in the order of the route table.
  web::Routes routes();
  web::App::Middleware middleware();

  web::Task<web::Response> login(web::Request& request);
  web::Task<web::Response> status(web::Request& request);
  web::Task<web::Response> regenerate(web::Request& request);
  web::Task<web::Response> remote_toggle(web::Request& request);
  web::Task<web::Response> logout(web::Request& request);
  web::Task<web::Response> gate(web::Request& request, const web::Handler& next);

  // For the device's own pages and for tests.
  const std::string& access_code() const { return _access_code; }
  std::size_t session_count() const { return _sessions.size(); }
  std::size_t rate_limit_entries() const { return _rate_limits.size(); }
  std::size_t failing_peer_entries() const { return _peers.size(); }

  static bool is_local(const web::Request& request);

 private:
  std::string generate_code() const;
  void set_code(std::string code);
  std::string new_session();
  bool valid_session(const std::optional<std::string>& token);
  bool remote_enabled() const;
  bool host_allowed(const web::Request& request);
  // Seconds an attempt from `client` must still wait, or none.
  std::optional<double> login_wait(const std::string& client, bool local, double now);
  void note_failure(const std::string& client, bool local, double now);

  std::shared_ptr<EdgeConfig> _cfg;
  RemoteAccessOptions _options;
  std::string _access_code;
  std::string _code_digest;
  // SHA-256 of the token -> expiry (monotonic seconds).
  std::map<std::string, double> _sessions;
  // Client address -> time of its last admitted login attempt.
  std::map<std::string, double> _rate_limits;
  // An address that has failed: its failures in the current window, the lock
  // they caused and its length (doubled at each further lock).
  struct FailingPeer {
    std::vector<double> failures;
    double locked_until = 0.0;
    double lockout = 0.0;
  };
  std::map<std::string, FailingPeer> _peers;
  // Failures of every remote address within the last minute.
  std::vector<double> _recent_failures;
  int _failures_since_code = 0;
};

// Makes the gate of `app`: registers the routes and appends the middleware.
// The routes and the middleware use the gate: the caller keeps it as long as
// the application.
std::shared_ptr<RemoteAccess> setup_auth_routes(web::App& app, std::shared_ptr<EdgeConfig> cfg,
                                                RemoteAccessOptions options = {});

// The device's IPv4 address on the local network, or none without a route:
// the source address the system picks for a datagram socket connected to an
// outside address (nothing is sent).
std::optional<std::string> lan_ip();

}  // namespace edge
