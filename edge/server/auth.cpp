/*
 * Decides which requests reach the server's handlers. The middleware runs gate(), which checks
 * Host and Origin, lets loopback peers through and asks other devices for a session cookie.
 * login() trades the access code for such a session, slowed by login_wait() and note_failure().
 * Code, sessions and failure records are members of one RemoteAccess object: the constructor draws
 * a new code, and nothing here writes code or sessions to the settings.
 */
#include "edge/server/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/portable.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/ops/network.h"
#include "edge/server/json_route.h"

namespace edge {

namespace {

// Paths another device may open without a session once remote access is on. They match exactly;
// without the login page here, gate() would redirect it to itself.
const std::set<std::string> kPublicPaths = {"/api/auth/login", "/api/auth/status",
                                            "/ui/login.html"};
// Compared as text. The last form is how an IPv6 socket reports an IPv4 loopback peer.
const std::set<std::string> kLoopback = {"127.0.0.1", "::1", "::ffff:127.0.0.1"};

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.auth");
  return logger;
}

// A monotonic clock, so setting the system time neither ends sessions nor shortens locks. Its
// readings mean something only against each other.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns the 32 raw bytes, not hex text.
std::string sha256(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths, hence the
// size test first.
bool same_digest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) throw RuntimeError("The OS random source failed");
}

// Unpadded. A 32-byte token makes ten full groups (40 characters) and two left-over bytes (3
// characters), 43 in all.
std::string base64url(const unsigned char* data, std::size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (n - i == 1) {
    unsigned v = data[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Lets a code be typed in lower case or pasted with white space around it: " ab3\n" becomes "AB3".
// Only ASCII letters change, whatever the locale.
std::string trim_upper(const std::string& s) {
  std::size_t a = 0, b = s.size();
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  std::string out = s.substr(a, b - a);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

web::Response refuse(int status, const std::string& error) {
  return json_response(ojson{{"error", error}}, status);
}

web::Response login_refusal(int status, const std::string& error) {
  return json_response(ojson{{"success", false}, {"error", error}}, status);
}

const char* kTooMany = "Too many attempts. Wait a moment.";

// 429 with the whole seconds to wait, in the Retry-After header and in the
// body for the login page to show.
web::Response too_many_attempts(double wait) {
  // The small subtraction keeps floating-point noise from adding a second: 2.0000000001 gives 2,
  // while 0.4 still gives 1.
  const long long seconds = std::max(1LL, static_cast<long long>(std::ceil(wait - 1e-9)));
  web::Response resp =
      json_response(ojson{{"success", false}, {"error", kTooMany}, {"retry_after", seconds}}, 429);
  resp.headers.set("Retry-After", std::to_string(seconds));
  return resp;
}

// The answer to a request that names another host: a small page for a
// browser, the JSON refusal for anything else.
web::Response misdirected(const web::Request& request) {
  if (request.header("Accept").value_or("").find("text/html") == std::string::npos) {
    return json_response(ojson{{"error", "Host not allowed"}}, 421);
  }
  return web::Response::html(
      421,
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Host not allowed - Quillmote</title>\n</head>\n<body>\n<main>\n"
      "<h1>Host not allowed</h1>\n<p>This device answers only at its own address: "
      "localhost, 127.0.0.1 or, with remote access on, its address on the local network, "
      "each with its port.</p>\n</main>\n</body>\n</html>\n");
}

const char* kOnlyDevice = "Only available from the device";

// Methods not listed count as changing, so an unfamiliar one gets the stricter Origin check.
bool state_changing(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

std::optional<std::string> lan_ip() { return get_local_ip(); }

RemoteAccess::RemoteAccess(std::shared_ptr<EdgeConfig> cfg, RemoteAccessOptions options)
    : _cfg(std::move(cfg)), _options(std::move(options)) {
  if (!_options.now) _options.now = steady_seconds;
  if (!_options.lan_ip) _options.lan_ip = lan_ip;
  SettingsReader auth(setting(*_cfg->raw(), "auth"), "auth");
  std::string alphabet = auth.text("code_alphabet");
  int length = auth.integer("code_length");
  std::set<char> distinct(alphabet.begin(), alphabet.end());
  // login() upper-cases what was typed, so a lower-case letter in the alphabet could never be
  // matched.
  bool upper = !alphabet.empty() && std::all_of(alphabet.begin(), alphabet.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  // A repeated character would come up more often than the others and make the bit count below too
  // high. An empty alphabet fails here too, before its logarithm is taken.
  if (!upper || distinct.size() != alphabet.size()) {
    throw ValueError("auth.code_alphabet must hold distinct upper-case letters and digits (got " +
                     py_repr(alphabet) + ")");
  }
  // Each character adds log2(alphabet size) bits. With 32 characters, a length of 8 gives exactly
  // 40 and passes, while 7 gives 35 and is refused; the 1e-9 absorbs rounding in the logarithm.
  double bits = length * std::log2(static_cast<double>(alphabet.size()));
  if (length < 1 || bits < 40.0 - 1e-9) {
    throw ValueError("auth.code_length " + std::to_string(length) + " over " +
                     std::to_string(alphabet.size()) + " characters gives " +
                     py_float(round_half_even(bits, 1)) +
                     " bits; an access code needs at least 40");
  }
  set_code(generate_code());
  log()->info("New remote access code generated (shown on the device only)");
}

std::string RemoteAccess::generate_code() const {
  SettingsReader auth(_cfg->section("auth").get(), "auth");
  std::string alphabet = auth.text("code_alphabet");
  int length = auth.integer("code_length");
  // The settings are read anew for each code, so the limits the arithmetic needs are checked
  // again: an empty alphabet would divide by zero, and one random byte cannot index more than 256
  // characters.
  if (alphabet.empty() || alphabet.size() > 256 || length < 1) {
    throw ValueError("auth.code_alphabet and auth.code_length cannot make a code");
  }
  // Rejection sampling keeps every character equally likely.
  const unsigned n = static_cast<unsigned>(alphabet.size());
  // For 36 characters, 256 % 36 is 4 and the limit 252, so bytes 252 to 255 are thrown away. Kept,
  // they would give the first four characters 8 chances in 256 against 7 for the rest.
  const unsigned limit = 256 - (256 % n);
  std::string code;
  while (code.size() < static_cast<std::size_t>(length)) {
    unsigned char b[64];
    random_bytes(b, sizeof b);
    for (unsigned char c : b) {
      if (c < limit && code.size() < static_cast<std::size_t>(length)) code += alphabet[c % n];
    }
  }
  return code;
}

// Code, digest and failure count must change together. The plain code is kept for display on the
// device, while login() compares digests. Sessions are left alone; callers that want them ended
// clear _sessions themselves.
void RemoteAccess::set_code(std::string code) {
  _access_code = std::move(code);
  _code_digest = sha256(_access_code);
  _failures_since_code = 0;
}

// Only the token's digest is stored, so the returned string is the sole copy of the token and must
// reach the client's cookie.
std::string RemoteAccess::new_session() {
  unsigned char raw[32];
  random_bytes(raw, sizeof raw);
  std::string token = base64url(raw, sizeof raw);
  double now = _options.now();
  // Expired sessions are swept here because valid_session() removes only the one it is asked
  // about.
  std::erase_if(_sessions, [&](const auto& s) { return s.second <= now; });
  double ttl = SettingsReader(_cfg->section("auth").get(), "auth").number("session_ttl_hours");
  _sessions[sha256(token)] = now + ttl * 3600.0;
  return token;
}

// Use does not extend a session: it ends a fixed time after login, and the moment of expiry itself
// already counts as expired.
bool RemoteAccess::valid_session(const std::optional<std::string>& token) {
  if (!token || token->empty()) return false;
  std::string digest = sha256(*token);
  double now = _options.now();
  for (auto it = _sessions.begin(); it != _sessions.end(); ++it) {
    // Walks the map instead of using find(), so that digests are compared in constant time.
    if (!same_digest(it->first, digest)) continue;
    if (it->second <= now) {
      _sessions.erase(it);
      return false;
    }
    return true;
  }
  return false;
}

bool RemoteAccess::is_local(const web::Request& request) {
  return kLoopback.count(request.peer_address()) > 0;
}

// Read on each call, so a switch in remote_toggle() applies from the next request.
bool RemoteAccess::remote_enabled() const {
  return json_truth(_cfg->section("auth").at("remote_enabled"));
}

// Stops a web page whose own host name resolves to this device: its requests would come from
// loopback, but still carry the foreign name in Host. The port must be spelled out, so on port
// 8080 "localhost:8080" passes and "localhost" does not.
bool RemoteAccess::host_allowed(const web::Request& request) {
  auto host = request.header("Host");
  if (!host) return false;
  std::string h = lower(*host);
  std::string port = ":" + std::to_string(request.local_port());
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (h == name + port) return true;
  }
  if (remote_enabled()) {
    auto lan = _options.lan_ip();
    if (lan && h == *lan + port) return true;
  }
  return false;
}

// The order matters. Host and Origin come before the loopback shortcut, because a foreign page
// open in the device's own browser also connects from loopback.
web::Task<web::Response> RemoteAccess::gate(web::Request& request, const web::Handler& next) {
  if (!host_allowed(request)) co_return misdirected(request);
  // A WebSocket handshake is a GET and browsers do not hold it to the same-origin rule, so it is
  // named separately.
  if (state_changing(request.method()) || request.is_websocket_upgrade()) {
    auto origin = request.header("Origin");
    // Host has already been accepted, so it serves as the expected origin. A request without
    // Origin, as non-browser clients send, passes on.
    if (origin && lower(*origin) != "http://" + lower(request.header("Host").value_or(""))) {
      co_return refuse(403, "Cross-origin request refused");
    }
  }
  if (is_local(request)) co_return co_await next(request);
  // Comes before the public paths, so with remote access off even the login page is closed to
  // other devices.
  if (!remote_enabled()) co_return refuse(403, "Remote access is turned off on the device");
  if (kPublicPaths.count(request.path())) co_return co_await next(request);
  std::string cookie_name = SettingsReader(_cfg->section("auth").get(), "auth").text("cookie_name");
  if (valid_session(request.cookie(cookie_name))) co_return co_await next(request);
  // A browser opening a page is sent to the login form; other callers get a plain 401, which a
  // script can recognise.
  if (request.method() == "GET" &&
      request.header("Accept").value_or("").find("text/html") != std::string::npos) {
    co_return web::Response::redirect(302, "/ui/login.html");
  }
  co_return refuse(401, "unauthorized");
}

web::App::Middleware RemoteAccess::middleware() {
  return [this](web::Request& request, const web::Handler& next) { return gate(request, next); };
}

// Returns the longest wait that applies, in seconds, or nothing when the attempt may go on. It
// also prunes the records it reads, so they do not pile up.
std::optional<double> RemoteAccess::login_wait(const std::string& client, bool local, double now) {
  const double rate =
      SettingsReader(_cfg->section("auth").get(), "auth").number("rate_limit_seconds");
  // Entries that can no longer refuse anything are dropped.
  std::erase_if(_rate_limits, [&](const auto& e) { return now - e.second >= rate; });
  std::optional<double> wait;
  auto at_least = [&](double seconds) { wait = std::max(wait.value_or(0.0), seconds); };
  if (auto it = _rate_limits.find(client); it != _rate_limits.end()) {
    // With a limit of 2 s and the last attempt 0.5 s ago, 1.5 s remain.
    at_least(rate - (now - it->second));
  }
  // Loopback is only paced. Failures from the network therefore cannot lock out the operator at
  // the device.
  if (local) return wait;
  SettingsReader limits(_cfg->section("remote_login").get(), "remote_login");
  const double window = limits.positive("failure_window_seconds");
  const double longest = limits.positive("backoff_max_seconds");
  std::erase_if(_recent_failures, [&](double t) { return now - t >= 60.0; });
  for (auto& [_, peer] : _peers) {
    std::erase_if(peer.failures, [&](double t) { return now - t >= window; });
  }
  // An address forgets its back-off once it has been quiet for the longest lock.
  std::erase_if(_peers, [&](const auto& p) {
    // The entry outlives its lock because it holds the lockout length that note_failure() doubles;
    // once dropped, the next lock starts from the base length again.
    return p.second.failures.empty() && now >= p.second.locked_until + longest;
  });
  auto peer = _peers.find(client);
  // An address with no failures on record skips the global limit below, so others' wrong guesses
  // do not keep it out.
  if (peer == _peers.end()) return wait;
  if (now < peer->second.locked_until) at_least(peer->second.locked_until - now);
  const int per_minute = limits.integer("global_failures_per_minute");
  if (static_cast<int>(_recent_failures.size()) >= per_minute) {
    // Admitted again once the oldest failures of the minute have aged out.
    const std::size_t excess = _recent_failures.size() - static_cast<std::size_t>(per_minute);
    // The list is in time order. With a limit of 10 and 12 failures, excess is 2: once the third
    // oldest turns 60 s old, 9 remain and attempts are admitted.
    at_least(_recent_failures[excess] + 60.0 - now);
  }
  return wait;
}

// Local failures skip the per-address lock but still count towards replacing the code.
void RemoteAccess::note_failure(const std::string& client, bool local, double now) {
  SettingsReader limits(_cfg->section("remote_login").get(), "remote_login");
  if (!local) {
    _recent_failures.push_back(now);
    FailingPeer& peer = _peers[client];
    peer.failures.push_back(now);
    if (static_cast<int>(peer.failures.size()) >= limits.integer("failure_budget")) {
      const double window = limits.positive("failure_window_seconds");
      // Each further lock doubles up to the maximum: with a window of 300 s and a maximum of 3600
      // s, locks last 300, 600, 1200, 2400, then 3600 s.
      peer.lockout = std::min(peer.lockout > 0 ? peer.lockout * 2 : window,
                              limits.positive("backoff_max_seconds"));
      peer.locked_until = now + peer.lockout;
      log()->warn("Remote login from {} locked for {} s after {} failed attempts", client,
                  py_float(peer.lockout), peer.failures.size());
      // Cleared after the log line has read the count; the next lock needs a full budget of new
      // failures.
      peer.failures.clear();
    }
  }
  // Counts wrong codes from all addresses together. A successful login does not reset it; only
  // set_code() does.
  ++_failures_since_code;
  int regenerate_after = limits.integer("regenerate_after_failures");
  if (_failures_since_code >= regenerate_after) {
    // Copied first, as set_code() zeroes the counter before the log line uses it.
    int count = _failures_since_code;
    set_code(generate_code());
    log()->warn(
        "Remote access code regenerated after {} failed login attempts (last from {}); the "
        "device shows the new code",
        count, client);
  }
}

web::Task<web::Response> RemoteAccess::login(web::Request& request) {
  std::string client = request.peer_address().empty() ? "unknown" : request.peer_address();
  const bool local = is_local(request);
  double now = _options.now();
  SettingsReader auth(_cfg->section("auth").get(), "auth");
  // A refused attempt returns before the time stamp below, so retrying too early does not lengthen
  // the wait.
  if (auto wait = login_wait(client, local, now)) co_return too_many_attempts(*wait);
  // Stamped before the body is awaited, so a second request arriving meanwhile already finds it. A
  // malformed body uses up this slot too, but is not counted as a failure.
  _rate_limits[client] = now;
  std::optional<ojson> body = co_await read_json_body(request);
  if (!body || !body->is_object() || !body->contains("code")) {
    co_return login_refusal(400, "Invalid request");
  }
  const ojson& value = (*body)["code"];
  std::string typed;
  if (value.is_string()) {
    typed = value.get<std::string>();
  } else if (value.is_number_integer() || value.is_number_unsigned()) {
    // A code of digits alone may arrive as a JSON number. Any other type leaves the text empty and
    // counts as a wrong code.
    typed = value.dump();
  }
  typed = trim_upper(typed);
  if (!typed.empty() && same_digest(sha256(typed), _code_digest)) {
    std::string token = new_session();
    web::Response resp = json_response(ojson{{"success", true}});
    web::Cookie cookie;
    cookie.name = auth.text("cookie_name");
    cookie.value = token;
    // The same lifetime as the stored session: 12 hours give 43200 s.
    cookie.max_age = std::llround(auth.number("session_ttl_hours") * 3600.0);
    // Page scripts cannot read the cookie, and with Strict the browser leaves it out of requests
    // started by other sites.
    cookie.http_only = true;
    cookie.same_site = "Strict";
    cookie.path = "/";
    resp.set_cookie(std::move(cookie));
    // Clears this address's failures and back-off; the global minute list and the count towards a
    // new code stay.
    _peers.erase(client);
    log()->info("Remote login from {}", client);
    co_return resp;
  }
  note_failure(client, local, now);
  co_return login_refusal(403, "Invalid access code");
}

// Answers without a session, so the code and LAN address go to loopback only; other devices find
// null under the same keys.
web::Task<web::Response> RemoteAccess::status(web::Request& request) {
  bool local = is_local(request);
  bool authenticated = local;
  if (!local) {
    std::string cookie_name =
        SettingsReader(_cfg->section("auth").get(), "auth").text("cookie_name");
    authenticated = valid_session(request.cookie(cookie_name));
  }
  ojson record = ojson::object();
  record["authenticated"] = authenticated;
  record["is_local"] = local;
  record["remote_enabled"] = _cfg->section("auth").at("remote_enabled");
  record["access_code"] = local ? ojson(_access_code) : ojson(nullptr);
  std::optional<std::string> lan = local ? _options.lan_ip() : std::nullopt;
  record["lan_ip"] = lan ? ojson(*lan) : ojson(nullptr);
  co_return json_response(record);
}

web::Task<web::Response> RemoteAccess::regenerate(web::Request& request) {
  // Needed besides gate(), which also lets through remote devices with a session.
  if (!is_local(request)) co_return refuse(403, kOnlyDevice);
  set_code(generate_code());
  _sessions.clear();
  log()->info("Remote access code regenerated; every session ended");
  co_return json_response(ojson{{"access_code", _access_code}});
}

web::Task<web::Response> RemoteAccess::remote_toggle(web::Request& request) {
  if (!is_local(request)) co_return refuse(403, kOnlyDevice);
  std::optional<ojson> body = co_await read_json_body(request);
  // Only a JSON boolean switches: "false" as text is no switch value.
  if (!body || !body->is_object() || !body->contains("enabled") ||
      !(*body)["enabled"].is_boolean()) {
    co_return refuse(400, "Invalid request");
  }
  bool enabled = (*body)["enabled"].get<bool>();
  // Kept as JSON so that a failed save can put back exactly what was there.
  ojson previous = _cfg->section("auth").at("remote_enabled");
  _cfg->update([&](ojson& raw) { raw["auth"]["remote_enabled"] = enabled; });
  try {
    _cfg->save();
  } catch (...) {
    // Saved first, applied after: a failed save leaves the switch as it was.
    _cfg->update([&](ojson& raw) { raw["auth"]["remote_enabled"] = previous; });
    throw;
  }
  // Reached only after a successful save. Sessions end in both directions, and switching on also
  // retires the old code.
  _sessions.clear();
  if (enabled) set_code(generate_code());
  log()->info("Remote access {}", enabled ? "ENABLED" : "disabled");
  ojson record = ojson::object();
  record["ok"] = true;
  record["remote_enabled"] = enabled;
  record["access_code"] = enabled ? ojson(_access_code) : ojson(nullptr);
  std::optional<std::string> lan = enabled ? _options.lan_ip() : std::nullopt;
  record["lan_ip"] = lan ? ojson(*lan) : ojson(nullptr);
  record["restart_required"] = enabled;
  record["restart_message"] =
      enabled ? "Restart Quillmote to open the port for other devices on this network." : "";
  co_return json_response(record);
}

web::Task<web::Response> RemoteAccess::logout(web::Request& request) {
  std::string cookie_name = SettingsReader(_cfg->section("auth").get(), "auth").text("cookie_name");
  auto token = request.cookie(cookie_name);
  if (token && !token->empty()) {
    std::string digest = sha256(*token);
    // Only this token's session ends; other devices stay logged in. Without a cookie the answer is
    // still success.
    std::erase_if(_sessions, [&](const auto& s) { return same_digest(s.first, digest); });
  }
  web::Response resp = json_response(ojson{{"success", true}});
  // The path must equal the one login() set, or the browser keeps the cookie.
  resp.delete_cookie(cookie_name, "/");
  co_return resp;
}

// The handlers, like the middleware, hold a bare this, so the object must outlive the app's use of
// them.
web::Routes RemoteAccess::routes() {
  web::Routes routes;
  routes.add({"POST", "/api/auth/login"}, [this](web::Request& r) { return login(r); });
  routes.add({"GET", "/api/auth/status"}, [this](web::Request& r) { return status(r); });
  routes.add({"POST", "/api/auth/regenerate"}, [this](web::Request& r) { return regenerate(r); });
  routes.add({"POST", "/api/auth/remote_toggle"},
             [this](web::Request& r) { return remote_toggle(r); });
  routes.add({"POST", "/api/auth/logout"}, [this](web::Request& r) { return logout(r); });
  return routes;
}

// The caller must keep the returned pointer for as long as the app serves requests, since the
// app's routes and middleware do not own the object.
std::shared_ptr<RemoteAccess> setup_auth_routes(web::App& app, std::shared_ptr<EdgeConfig> cfg,
                                                RemoteAccessOptions options) {
  auto gate = std::make_shared<RemoteAccess>(std::move(cfg), std::move(options));
  app.add_routes(gate->routes());
  app.add_middleware(gate->middleware());
  return gate;
}

}  // namespace edge
