// The remote-access gate over real sockets: a caller bound to 127.0.0.2 plays
// a device on the network. Every rule of the gate, login and session life,
// regenerate, toggle, logout, and the hardening: Host, Origin, Content-Type,
// the per-address locks and the global rate of failures, the code made anew
// after failures, validated code settings and secrets kept out of the logs.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "edge/core/logging.h"
#include "tests/edge/server/server_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::ServerUnderTest;
using web::testing::Fields;
using web::testing::HttpClient;
using web::testing::Reply;
using web::testing::WsClient;

// The whole 127 block is loopback on Linux, so a client can bind to this address without a second
// network card, while the gate still counts it as another device.
const char* kRemote = "127.0.0.2";

ojson body_of(const Reply& r) { return ojson::parse(r.body); }

// Builds the settings edit that turns remote access on. `more` runs after the switch is set, so it
// can override it, and it is captured by copy because the edit is called after this function has
// returned.
std::function<void(ojson&)> remote_on(std::function<void(ojson&)> more = {}) {
  return [more](ojson& d) {
    d["auth"]["remote_enabled"] = true;
    if (more) more(d);
  };
}

// The session token from a Set-Cookie header.
std::string token_of(const Reply& r) {
  // Takes what lies between the first "=" and the first ";": "quillmote_session=abc; HttpOnly"
  // gives "abc". Without the header the result is an empty string, because npos + 1 wraps round to
  // 0.
  std::string c = r.header("Set-Cookie").value_or("");
  auto eq = c.find('=');
  return c.substr(eq + 1, c.find(';') - eq - 1);
}

// Takes `extra` by value, so the caller's header list is left as it was.
Fields with_cookie(const std::string& token, Fields extra = {}) {
  extra.emplace_back("Cookie", "quillmote_session=" + token);
  return extra;
}

TEST(Gate, LocalCallersPassWithoutCookieRemoteOnesNeedTheSwitch) {
  ServerUnderTest s;
  s.start();
  HttpClient local(s.port());
  EXPECT_EQ(local.get("/api/status").status, 200);
  EXPECT_EQ(local.get("/ui/css/kiosk.css").status, 200);
  EXPECT_EQ(HttpClient(s.port(), "127.0.0.1").get("/api/auth/status").status, 200);

  // While the switch is off not even the login page or the login call gets through. The GET rows
  // also claim a local origin in X-Forwarded-For; the 403 shows that the gate goes by the address
  // of the socket and not by what a header says.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/ui/login.html"},
                                                        {"POST", "/api/auth/login"},
                                                        {"GET", "/api/status"},
                                                        {"GET", "/ws"},
                                                        {"GET", "/api/camera/mjpeg"}}) {
    HttpClient remote(s.port(), kRemote);
    Reply r = method == "GET" ? remote.get(target, {{"X-Forwarded-For", "127.0.0.1"}})
                              : remote.post(target, "{\"code\": \"X\"}");
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "{\"error\": \"Remote access is turned off on the device\"}") << target;
  }
}

TEST(Gate, RemoteRulesWhileOn) {
  ServerUnderTest s(remote_on());
  s.start();
  // An empty `location` means that the redirect target is not checked for that row.
  struct Case {
    std::string method, target;
    Fields headers;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/api/auth/status?x=1", {}, 200, ""},
      {"GET", "/ui/login.html", {}, 404, ""},  // public: reaches the tree (no page here)
      {"GET", "/ui/login.html/", {}, 401, ""},
      {"GET", "/kiosk", {{"Accept", "text/html,application/xhtml+xml"}}, 302, "/ui/login.html"},
      {"GET", "/kiosk", {{"Accept", "application/json"}}, 401, ""},
      {"GET", "/kiosk", {}, 401, ""},
      {"HEAD", "/kiosk", {{"Accept", "text/html"}}, 401, ""},
      {"POST", "/api/ptz/home", {{"Accept", "text/html"}}, 401, ""},
  };
  // Public paths match exactly once the query is cut off, so login.html with a slash behind it
  // needs a session. The redirect to the login page is for a GET that accepts text/html; a HEAD, a
  // POST or a caller that wants JSON gets a plain 401, since a redirect would hide the refusal
  // from a script.
  for (const auto& c : cases) {
    Reply r = HttpClient(s.port(), kRemote).request(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.location.empty()) {
      EXPECT_EQ(r.header("Location").value_or(""), c.location);
    }
  }
  // This path is public, so a caller without a session can read it. The code and the network
  // address must be null there, or the gate would hand out its own key.
  auto status = body_of(HttpClient(s.port(), kRemote).get("/api/auth/status"));
  EXPECT_EQ(
      status.dump(),
      R"({"authenticated":false,"is_local":false,"remote_enabled":true,"access_code":null,"lan_ip":null})");
  // The device itself counts as logged in without a cookie and is shown the code, so that it can
  // be read off the screen.
  auto local = body_of(HttpClient(s.port()).get("/api/auth/status"));
  EXPECT_EQ(local["authenticated"], true);
  EXPECT_EQ(local["access_code"], s.ctx->remote_access->access_code());
  EXPECT_EQ(local["lan_ip"], "192.168.7.20");
}

TEST(Gate, LoginSessionsAndTheirEnd) {
  ServerUnderTest s(remote_on());
  s.start();
  // Fetched on the loop, where the remote-access state is changed.
  std::string code = s.on_loop([&] { return s.ctx->remote_access->access_code(); });
  EXPECT_EQ(code.size(), 8u);
  HttpClient phone(s.port(), kRemote);
  Reply wrong = phone.post("/api/auth/login", "{\"code\": \"WRONG\"}");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "{\"success\": false, \"error\": \"Invalid access code\"}");
  // The code is right this time, but the wait is checked first, so the answer says nothing about
  // whether the code was correct.
  Reply soon = phone.post("/api/auth/login", "{\"code\": \"" + code + "\"}");
  EXPECT_EQ(soon.status, 429);
  EXPECT_EQ(soon.body,
            "{\"success\": false, \"error\": \"Too many attempts. Wait a moment.\", "
            "\"retry_after\": 2}");
  EXPECT_EQ(soon.header("Retry-After").value_or(""), "2");
  // If refused attempts moved the window, the login at 2.0 seconds below would be refused as well,
  // and a phone that keeps trying would never get in.
  s.clock = s.clock + 1.9;  // the refused attempt did not move the window
  EXPECT_EQ(phone.post("/api/auth/login", "{\"code\": \"x\"}").status, 429);
  s.clock = s.clock + 0.1;
  // Codes are typed by hand, so spaces around them and lower case are accepted; the gate must
  // bring both to one form before it compares.
  std::string typed = "  " + code + "\t";
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Reply ok = phone.post("/api/auth/login", ojson{{"code", typed}}.dump());
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"success\": true}");
  std::string cookie = ok.header("Set-Cookie").value_or("");
  std::string token = token_of(ok);
  // 43 characters are what 32 bytes take in URL-safe base64 without padding: 256 bits at 6 bits a
  // character, rounded up. The alphabet checked next needs no escaping inside a cookie.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Max-Age is 12 * 3600 = 43200 seconds, the same life the server gives the session, as the clock
  // steps below show.
  EXPECT_EQ(cookie,
            "quillmote_session=" + token + "; HttpOnly; Max-Age=43200; Path=/; SameSite=Strict");
  EXPECT_EQ(phone.get("/api/status", with_cookie(token)).status, 200);
  EXPECT_EQ(body_of(phone.get("/api/auth/status", with_cookie(token)))["authenticated"], true);
  // A session is not enough for these two calls. Someone who has logged in from the network can
  // neither change the code nor flip the switch.
  EXPECT_EQ(phone.post("/api/auth/regenerate", "", with_cookie(token)).body,
            "{\"error\": \"Only available from the device\"}");
  EXPECT_EQ(
      phone.post("/api/auth/remote_toggle", "{\"enabled\": false}", with_cookie(token)).status,
      403);

  // A second login keeps the first session.
  s.clock = s.clock + 2.0;
  // Both cookies must work afterwards; a login that replaced the stored session would throw the
  // first phone out.
  std::string second = token_of(phone.post("/api/auth/login", "{\"code\": \"" + code + "\"}"));
  EXPECT_EQ(phone.get("/api/status", with_cookie(token)).status, 200);
  EXPECT_EQ(phone.get("/api/status", with_cookie(second)).status, 200);

  // Sessions end: expiry (and the check removes the entry), logout, regenerate.
  s.clock = s.clock + 12 * 3600.0;
  EXPECT_EQ(phone.get("/api/status", with_cookie(token)).status, 401);
  // Both sessions are past their end by now, but just the first was presented, and its check
  // removed it. The second is still stored, though expired.
  EXPECT_EQ(s.on_loop([&] { return s.ctx->remote_access->session_count(); }), 1u);
  // Winding the clock back to one second after the second login makes that session valid again,
  // which works because its entry was not looked at in the meantime.
  s.clock = s.clock - 12 * 3600.0 + 1;
  EXPECT_EQ(phone.get("/api/status", with_cookie(second)).status, 200);
  // The cookie is dropped in the browser and the session on the server. The 401 two checks further
  // down proves the second part, because the test goes on sending the old token.
  Reply out = phone.post("/api/auth/logout", "", with_cookie(second));
  EXPECT_EQ(out.body, "{\"success\": true}");
  EXPECT_EQ(out.header("Set-Cookie").value_or(""),
            "quillmote_session=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/");
  EXPECT_EQ(phone.get("/api/status", with_cookie(second)).status, 401);
  // Logging out without a session is no error, and the clearing cookie is sent all the same, so a
  // browser with a stale one gets rid of it.
  Reply bare = HttpClient(s.port()).post("/api/auth/logout", "");
  EXPECT_EQ(bare.status, 200);
  EXPECT_TRUE(bare.header("Set-Cookie"));

  s.clock = s.clock + 2.0;
  // A live session is needed here to show that regenerating ends it: afterwards the token gets
  // 401, the old code 403, and just the new code logs in.
  std::string third = token_of(phone.post("/api/auth/login", "{\"code\": \"" + code + "\"}"));
  Reply regen = HttpClient(s.port()).post("/api/auth/regenerate", "");
  std::string fresh = body_of(regen)["access_code"];
  EXPECT_NE(fresh, code);
  EXPECT_EQ(phone.get("/api/status", with_cookie(third)).status, 401);
  s.clock = s.clock + 2.0;
  EXPECT_EQ(phone.post("/api/auth/login", "{\"code\": \"" + code + "\"}").status, 403);
  s.clock = s.clock + 2.0;
  EXPECT_EQ(phone.post("/api/auth/login", "{\"code\": \"" + fresh + "\"}").status, 200);
}

TEST(Gate, MalformedLoginsCountForTheRateLimit) {
  ServerUnderTest s(remote_on());
  s.start();
  struct Case {
    std::string body, content_type;
    int status;
  } cases[] = {{"not json", "application/json", 400},
               {"[\"code\"]", "application/json", 400},
               {"{\"cod\": 1}", "application/json", 400},
               {"{\"code\": \"ABC\"}", "text/plain", 415},
               {"{\"code\": \"ABCDEFGH1\"}", "application/json", 403},
               {"{\"code\": \"\u00c9BCDEFGH\"}", "application/json", 403},
               {"{\"code\": 12345678}", "application/json; charset=utf-8", 403},
               {"{\"code\": null}", "application/json", 403},
               {std::string(200000, '[') + std::string(200000, ']'), "application/json", 400}};
  // The rows separate three refusals. A body that is not a JSON object with a "code" key gives 400
  // and a wrong content type gives 415, but a code of the wrong type, such as a number or null,
  // counts as a wrong code and gives 403. The last row nests 200000 brackets, which must end in a
  // 400 and not exhaust the stack of the parser.
  for (const auto& c : cases) {
    HttpClient phone(s.port(), kRemote);
    Reply r = phone.post("/api/auth/login", c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, c.status) << c.body;
    // The same request again gives 429 and not its first status, so the wait is checked before the
    // body is judged, and a malformed login uses up the turn like a wrong code does.
    EXPECT_EQ(phone.post("/api/auth/login", c.body, {{"Content-Type", c.content_type}}).status, 429)
        << c.body;
    // Two seconds open the window again, so that the next row is judged on its own content.
    s.clock = s.clock + 2.0;
  }
  // Entries that can no longer refuse are pruned.
  EXPECT_LE(s.on_loop([&] { return s.ctx->remote_access->rate_limit_entries(); }), 1u);
}

TEST(Gate, FailuresLockTheirOwnAddressAndAGlobalRateSparesThoseThatHaveNotFailed) {
  // The limits are set low so that a short table of steps reaches each of them: the lock of one
  // address, the longest lock, the rate over all addresses and the change of the code.
  ServerUnderTest s(remote_on(), true, [](ojson& t) {
    t["remote_login"] = ojson{{"failure_budget", 3},
                              {"failure_window_seconds", 600},
                              {"backoff_max_seconds", 1000},
                              {"global_failures_per_minute", 5},
                              {"regenerate_after_failures", 12}};
  });
  // Keeps the last 200 formatted lines in memory, so the test can search the log for what must be
  // there and for the code, which must not.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  sink->set_pattern("[%n] %v");
  s.start();
  get_logger("edge.auth")->sinks().push_back(sink);
  std::string code = s.on_loop([&] { return s.ctx->remote_access->access_code(); });
  // Opens a new connection bound to `from`, because the gate tells callers apart by the address
  // they connect from.
  auto attempt = [&](const char* from, const std::string& typed) {
    return HttpClient(s.port(), from).post("/api/auth/login", "{\"code\": \"" + typed + "\"}");
  };
  auto at = [&](double t) { s.clock = t; };
  // When, from where, what is typed, the answer, and a 429's seconds to wait.
  struct Step {
    double t;
    const char* from;
    std::string typed;
    int status;
    int wait;
  };
  // A marker and not a code. The table is written before the code changes, so the loop below puts
  // in the code in force when such a step is sent.
  const std::string remade = "(remade)";
  const Step steps[] = {
      // Three failures lock that address alone, for the window's length.
      {1000, "127.0.0.2", "A", 403, 0},
      {1002, "127.0.0.2", "B", 403, 0},
      {1004, "127.0.0.2", "C", 403, 0},
      {1006, "127.0.0.2", code, 429, 598},
      {1006, "127.0.0.3", code, 200, 0},
      // The device itself is never locked.
      {1006, "127.0.0.1", "X", 403, 0},
      {1008, "127.0.0.1", "Y", 403, 0},
      {1010, "127.0.0.1", "Z", 403, 0},
      {1012, "127.0.0.1", code, 200, 0},
      // Five failures within a minute hold back every address that failed,
      // never one that did not.
      {1012, "127.0.0.4", "D", 403, 0},
      {1012, "127.0.0.5", "E", 403, 0},
      {1014, "127.0.0.4", code, 429, 46},
      {1014, "127.0.0.6", code, 200, 0},
      {1014, "127.0.0.7", "F", 403, 0},
      {1061, "127.0.0.4", code, 429, 1},
      {1065, "127.0.0.4", code, 200, 0},
      // A second lock of the same address lasts twice as long, up to the
      // longest; the twelfth failure makes the code anew.
      {1604, "127.0.0.2", "G", 403, 0},
      {1606, "127.0.0.2", "H", 403, 0},
      {1608, "127.0.0.2", "I", 403, 0},
      {2607, "127.0.0.2", remade, 429, 1},
      {2608, "127.0.0.2", code, 403, 0},
      {2610, "127.0.0.2", remade, 200, 0},
  };
  // The first lock runs from 1004 to 1604, so 598 seconds remain at 1006. At 1014 the network
  // failures of the last minute are those at 1000, 1002, 1004 and two at 1012, which makes five;
  // the oldest leaves at 1060, hence 46. The device's own three are not among them, or the wait
  // would be longer. The second lock would last 1200 seconds, is cut to 1000 and ends at 2608.
  for (const Step& step : steps) {
    at(step.t);
    const std::string typed = step.typed == remade
                                  ? s.on_loop([&] { return s.ctx->remote_access->access_code(); })
                                  : step.typed;
    const Reply r = attempt(step.from, typed);
    const std::string shown = std::to_string(step.t) + " " + step.from;
    EXPECT_EQ(r.status, step.status) << shown;
    if (step.status == 429) {
      // The wait is given twice, in the body for the page and in Retry-After for HTTP clients, and
      // the two must agree.
      EXPECT_EQ(r.body, dump_wire(ojson{{"success", false},
                                        {"error", "Too many attempts. Wait a moment."},
                                        {"retry_after", step.wait}}))
          << shown;
      EXPECT_EQ(r.header("Retry-After").value_or(""), std::to_string(step.wait)) << shown;
    }
  }
  // The twelfth failure is the one at 1608. The three typed on the device are needed to reach
  // twelve, so they count towards this limit though they never lock the device.
  EXPECT_NE(s.on_loop([&] { return s.ctx->remote_access->access_code(); }), code);
  std::string logged;
  for (const auto& l : sink->last_formatted()) logged += l;
  EXPECT_NE(logged.find("Remote login from 127.0.0.2 locked for 600.0 s after 3 failed attempts"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Remote login from 127.0.0.2 locked for 1000.0 s"), std::string::npos);
  EXPECT_NE(logged.find("regenerated after 12 failed login attempts (last from 127.0.0.2)"),
            std::string::npos);
  // The old code was typed several times during the steps, so a log line that repeated what was
  // typed would be caught here.
  EXPECT_EQ(logged.find(code), std::string::npos);
  // The logger outlives this test, so the sink is taken off again; later tests would otherwise go
  // on writing into it.
  get_logger("edge.auth")->sinks().pop_back();
  // Addresses whose failures and locks are long past are forgotten.
  at(5000);
  EXPECT_EQ(attempt("127.0.0.9", "J").status, 403);
  // At 5000 the failures and locks of the earlier addresses are all over, so the one entry left
  // belongs to the address that has just failed.
  EXPECT_EQ(s.on_loop([&] { return s.ctx->remote_access->failing_peer_entries(); }), 1u);
}

TEST(Gate, ToggleTakesOnlyABooleanAndSavesBeforeItApplies) {
  ServerUnderTest s;
  s.start();
  HttpClient device(s.port());
  // Text and numbers are refused and not converted: the string "false" is truthy in many languages
  // and could switch remote access on for a caller who meant off.
  EXPECT_EQ(device.post("/api/auth/remote_toggle", "{\"enabled\": \"false\"}").body,
            "{\"error\": \"Invalid request\"}");
  EXPECT_EQ(device.post("/api/auth/remote_toggle", "{\"enabled\": 1}").status, 400);
  EXPECT_EQ(device.post("/api/auth/remote_toggle", "{}").status, 400);
  std::string before = s.on_loop([&] { return s.ctx->remote_access->access_code(); });
  Reply on = device.post("/api/auth/remote_toggle", "{\"enabled\": true}");
  ASSERT_EQ(on.status, 200);
  ojson record = body_of(on);
  EXPECT_EQ(record["ok"], true);
  EXPECT_NE(record["access_code"], before);
  EXPECT_EQ(record["lan_ip"], "192.168.7.20");
  EXPECT_EQ(record["restart_required"], true);
  EXPECT_EQ(record["restart_message"],
            "Restart Quillmote to open the port for other devices on this network.");
  // A second EdgeConfig reads the settings from disk, so this proves that the switch was written
  // to the file and not just changed in memory.
  EXPECT_EQ(EdgeConfig(s.paths).section("auth").at("remote_enabled"), true);
  // On while on: sessions end and a new code comes all the same.
  HttpClient phone(s.port(), kRemote);
  // The gate follows the new switch at once: the phone can log in before any restart. The restart
  // asked for in the message concerns the listening port.
  std::string code = record["access_code"];
  std::string token = token_of(phone.post("/api/auth/login", "{\"code\": \"" + code + "\"}"));
  ojson again = body_of(device.post("/api/auth/remote_toggle", "{\"enabled\": true}"));
  EXPECT_NE(again["access_code"], code);
  // The token was good until the second toggle, so the 401 comes from that call having ended the
  // session.
  EXPECT_EQ(phone.get("/api/status", with_cookie(token)).status, 401);

  // A save that fails changes nothing.
  s.clock = s.clock + 2;
  code = again["access_code"];
  token = token_of(phone.post("/api/auth/login", "{\"code\": \"" + code + "\"}"));
  // A folder now stands where the save wants its temporary file, and having something inside keeps
  // it from being simply removed or replaced, so the write fails.
  fs::path tmp = s.paths.persistent_config;
  tmp += ".tmp";
  fs::create_directories(tmp / "blocked");
  EXPECT_EQ(device.post("/api/auth/remote_toggle", "{\"enabled\": false}").status, 500);
  EXPECT_EQ(s.on_loop([&] { return s.ctx->cfg->section("auth").at("remote_enabled"); }), true);
  // The session still works after the failed save. If the switch were applied before saving, the
  // phone would be shut out while the file still said on.
  EXPECT_EQ(phone.get("/api/status", with_cookie(token)).status, 200);
  // The obstacle has to go, or the next toggle could not be saved either.
  fs::remove_all(tmp);

  ojson off = body_of(device.post("/api/auth/remote_toggle", "{\"enabled\": false}"));
  EXPECT_EQ(
      off.dump(),
      R"({"ok":true,"remote_enabled":false,"access_code":null,"lan_ip":null,"restart_required":false,"restart_message":""})");
  // Turning access off hides the code in the reply, but leaves it unchanged on the server; it is
  // turning access on that makes a new one.
  EXPECT_EQ(s.on_loop([&] { return s.ctx->remote_access->access_code(); }), code);
  // A 403 and not a 401: the switch is checked before the cookie, so even a session that was good
  // a moment ago gets nowhere.
  EXPECT_EQ(phone.get("/api/status", with_cookie(token)).status, 403);
}

TEST(Gate, HostOriginAndContentTypeHardening) {
  ServerUnderTest s(remote_on());
  s.start();
  // The system picks the port, so the Host and Origin values have to be put together at run time.
  std::string port = std::to_string(s.port());
  struct Case {
    std::string from, method, target;
    Fields headers;
    int status;
  } cases[] = {
      {"127.0.0.1", "GET", "/api/status", {{"Host", "evil.example:" + port}}, 421},
      {"127.0.0.1", "GET", "/api/status", {{"Host", "127.0.0.1:1"}}, 421},
      {"127.0.0.1", "GET", "/api/status", {{"Host", "localhost:" + port}}, 200},
      {"127.0.0.1", "GET", "/api/status", {{"Host", "LOCALHOST:" + port}}, 200},
      {"127.0.0.1", "GET", "/api/status", {{"Host", "[::1]:" + port}}, 200},
      {"127.0.0.2", "GET", "/api/auth/status", {{"Host", "192.168.7.20:" + port}}, 200},
      {"127.0.0.2", "GET", "/api/auth/status", {{"Host", "192.168.7.21:" + port}}, 421},
      {"127.0.0.1", "POST", "/api/ptz/home", {{"Origin", "http://evil.example"}}, 403},
      {"127.0.0.1", "POST", "/api/ptz/home", {{"Origin", "null"}}, 403},
      {"127.0.0.1", "POST", "/api/ptz/home", {{"Origin", "http://127.0.0.1:" + port}}, 200},
      {"127.0.0.1", "POST", "/api/ptz/home", {}, 200},
      {"127.0.0.1", "GET", "/api/status", {{"Origin", "http://evil.example"}}, 200},
      {"127.0.0.1", "POST", "/api/auth/remote_toggle", {{"Content-Type", "text/plain"}}, 415},
  };
  // Name and port must both match: a local name with port 1 is refused as an unknown name is,
  // while upper case and the IPv6 form pass. From the network the device's own address is accepted
  // and its neighbour is not. A foreign or "null" Origin stops a POST but not a GET, and a request
  // without Origin passes, as programs other than browsers send none.
  for (const auto& c : cases) {
    Reply r = HttpClient(s.port(), c.from)
                  .request(c.method, c.target, c.headers,
                           c.method == "POST" ? "{\"enabled\": false}" : "");
    // The value of the first header is printed because many rows share a method and target and
    // could not be told apart without it.
    EXPECT_EQ(r.status, c.status) << c.from << " " << c.method << " " << c.target << " "
                                  << (c.headers.empty() ? "" : c.headers[0].second);
  }
  // No Host at all (HTTP/1.0) is no local name either.
  std::string raw = HttpClient(s.port()).raw("GET /api/status HTTP/1.0\r\n\r\n");
  // rfind with position 0 looks at the very start of the text, so this is a test for a prefix.
  EXPECT_EQ(raw.rfind("HTTP/1.0 421", 0), 0u) << raw;
  // An absolute target names its host, whatever the Host field says; two
  // Host fields are refused outright.
  const std::string local_host = "Host: 127.0.0.1:" + port + "\r\n";
  // The two names disagree, and the local Host field does not save the request: the name in the
  // target decides.
  raw = HttpClient(s.port()).raw("GET http://evil.example/api/health HTTP/1.1\r\n" + local_host +
                                 "Connection: close\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 421", 0), 0u) << raw;
  raw = HttpClient(s.port()).raw("GET http://127.0.0.1:" + port + "/api/status HTTP/1.1\r\n" +
                                 local_host + "Connection: close\r\n\r\n");
  // The same form with a local name passes, so the refusal above came from the name and not from
  // the absolute target.
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
  raw = HttpClient(s.port()).raw("GET /api/status HTTP/1.1\r\n" + local_host +
                                 "Host: evil.example\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;
  // A browser sent to another name is shown a page that says why.
  Reply page =
      HttpClient(s.port()).get("/kiosk", {{"Host", "evil.example"}, {"Accept", "text/html"}});
  EXPECT_EQ(page.status, 421);
  EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(page.body.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u) << page.body;
  EXPECT_NE(page.body.find("<title>Host not allowed - Quillmote</title>"), std::string::npos);
  // Without text/html in Accept the same refusal comes as JSON, so scripts get something they can
  // parse; the status is decided first and the form of the answer after it.
  EXPECT_EQ(HttpClient(s.port()).get("/kiosk", {{"Host", "evil.example"}}).body,
            "{\"error\": \"Host not allowed\"}");
  // The WebSocket upgrade checks Origin the same way.
  EXPECT_THROW(WsClient(s.port(), "/ws", {{"Origin", "http://evil.example"}}), std::exception);
  WsClient same(s.port(), "/ws", {{"Origin", "http://127.0.0.1:" + port}});
  EXPECT_TRUE(same.read());
}

TEST(Gate, CodeSettingsAreValidatedAtStart) {
  struct Case {
    std::function<void(ojson&)> change;
    std::string error;
  } cases[] = {
      {[](ojson& d) { d["auth"]["code_alphabet"] = "abcdefghijklmnopqrstuvwxyz234567"; },
       "auth.code_alphabet must hold distinct upper-case letters and digits"},
      {[](ojson& d) { d["auth"]["code_alphabet"] = "AABCDEFGHIJKLMNOPQRSTUVWXYZ23456"; },
       "auth.code_alphabet must hold distinct"},
      {[](ojson& d) { d["auth"]["code_length"] = 6; },
       "auth.code_length 6 over 32 characters gives 30.0 bits; an access code needs at least 40"},
      {[](ojson& d) { d["auth"].erase(std::string("code_length")); }, "auth.code_length"},
  };
  // A code carries length * log2(alphabet) bits. With 32 characters that is 5 bits each, so length
  // 6 gives 30, and the usual 8 gives exactly the 40 required. The second alphabet also has 32
  // characters but "A" twice, so it holds fewer distinct ones than its length claims. A missing
  // setting stops the start as well and does not fall back to a default.
  for (const auto& c : cases) {
    ServerUnderTest s(c.change);
    try {
      s.start();
      ADD_FAILURE() << "started with " << c.error;
    } catch (const std::exception& e) {
      // The text is searched for as a part of the message, so a row can give just the piece that
      // identifies the setting.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace edge
