// One application that takes every road of the request path: the parser,
// target decoding, cookies, the router's fixed paths, patterns and static
// tree, middleware and response hooks, and the remote-access gate with the
// JSON bodies of its routes. Used by the bounded random driver of the test
// suite and by the libFuzzer target. `run` aborts the process when an answer
// breaks an invariant, so both drivers report it as a crash.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/core/secure_json.h"
#include "edge/server/auth.h"
#include "tests/testing/temp_folder.h"
#include "web/app.h"
#include "web/parse.h"

namespace web::testing {

class HttpFuzzHarness {
 public:
  HttpFuzzHarness() {
    namespace fs = std::filesystem;
    fs::create_directories(_dir / "tree" / "sub");
    edge::testing::write_file(_dir / "tree" / "a.txt", "a");
    edge::testing::write_file(_dir / "tree" / "sub" / "b.css", "b");
    fs::create_directories(_dir / "outside");
    edge::testing::write_file(_dir / "outside" / "secret.txt", "secret");
    fs::create_symlink(_dir / "outside" / "secret.txt", _dir / "tree" / "link.txt");
    ::unsetenv(edge::secure_json::kKeyPathEnv);
    edge::InstallPaths p = edge::compute_paths(_dir.path(), false, true, false, _dir / "home");
    fs::create_directories(p.code_config.parent_path());
    edge::ojson op = edge::ojson::parse(
        edge::testing::read_file(fs::path(QM_SOURCE_DIR) / "edge/config/edge_settings.json"));
    op["auth"]["remote_enabled"] = true;
    edge::testing::write_file(p.code_config, edge::dump_file_text(op));
    edge::testing::write_file(p.tuning_config, edge::testing::read_file(fs::path(QM_SOURCE_DIR) /
                                                                        "edge/config/tuning.json"));
    _cfg = std::make_shared<edge::EdgeConfig>(p);
    edge::RemoteAccessOptions options;
    options.now = [this] { return _clock; };
    options.lan_ip = [] { return std::optional<std::string>("192.168.1.9"); };
    _gate = edge::setup_auth_routes(_app, _cfg, options);
    _app.add_get("/api/status",
                 [](Request&) -> Task<Response> { co_return Response::text(200, "ok"); });
    _app.add_get("/api/themes/list",
                 [](Request&) -> Task<Response> { co_return Response::text(200, "l"); });
    _app.add_get("/api/themes/{theme_id}/fonts/{filename}", [](Request& r) -> Task<Response> {
      co_return Response::text(200, r.match("theme_id") + "/" + r.match("filename"));
    });
    _app.add_post("/echo", [](Request& r) -> Task<Response> {
      std::string body = co_await r.read_body();
      co_return Response::text(200, std::to_string(body.size()));
    });
    _app.add_static("/ui", _dir / "tree", {.show_index = true});
    _app.on_response_prepare([](const Request& req, Response& resp) {
      if (req.path().rfind("/ui/", 0) == 0) resp.headers.set("Cache-Control", "no-store");
    });
  }

  // Raw bytes through the parser; the first byte picks the caller. The
  // answer's status, 0 when the bytes are no request.
  int run_http(std::string_view bytes) {
    if (bytes.empty()) return 0;
    std::string peer = (bytes[0] & 1) ? "127.0.0.1" : "127.0.0.2";
    auto req = parse_request(bytes.substr(1), 1 << 20, peer, 8080);
    if (!req) return 0;
    Response r = handle(*req);
    check_answer(*req, r);
    return r.status;
  }

  // `body` to one of the gate's routes as JSON; the first byte picks the
  // route, the caller and whether a session cookie goes along.
  int run_auth(std::string_view bytes) {
    if (bytes.empty()) return 0;
    static const char* routes[] = {"/api/auth/login", "/api/auth/remote_toggle", "/api/auth/logout",
                                   "/api/auth/regenerate"};
    unsigned char pick = static_cast<unsigned char>(bytes[0]);
    Headers headers;
    headers.add("Host", "localhost:8080");
    headers.add("Content-Type", (pick & 16) ? "text/plain" : "application/json");
    if (pick & 32) headers.add("Cookie", "quillmote_session=" + _last_token);
    std::string peer = (pick & 4) ? "127.0.0.1" : "127.0.0.2";
    // The toggle saves the settings file: only one in 64 inputs from the
    // device reaches it, to keep the driver fast.
    std::string path = routes[pick & 3];
    if (path == "/api/auth/remote_toggle" && (pick & 0xC0) != 0xC0) path = "/api/auth/login";
    Request req = Request::make("POST", path, headers, std::string(bytes.substr(1)), peer, 8080);
    Response r = handle(req);
    static const std::set<int> allowed = {200, 400, 401, 403, 415, 429};
    if (!allowed.count(r.status)) fail("auth route answered " + std::to_string(r.status), req);
    for (const auto& c : r.cookies()) {
      if (!c.expire) _last_token = c.value;
    }
    if (path == "/api/auth/login" && r.status == 200 && r.body != "{\"success\": true}") {
      fail("login answer " + r.body, req);
    }
    return r.status;
  }

  // The correct code, so that drivers can reach the success road.
  const std::string& access_code() const { return _gate->access_code(); }

 private:
  Response handle(Request& req) {
    _clock += 3.0;
    _io.restart();
    std::optional<Response> out;
    std::exception_ptr error;
    boost::asio::co_spawn(_io, _app.handle(req), [&](std::exception_ptr e, Response r) {
      error = e;
      out = std::move(r);
    });
    _io.run();
    if (error || !out) fail("the request path threw", req);
    return std::move(*out);
  }

  void check_answer(const Request& req, const Response& r) {
    if (r.status < 100 || r.status > 599) fail("status " + std::to_string(r.status), req);
    if (r.status >= 500) fail("server error " + std::to_string(r.status) + " " + r.body, req);
    if (r.body.find("secret") != std::string::npos) fail("left the static tree", req);
    if (r.file_path) {
      auto root = std::filesystem::canonical(_dir / "tree");
      auto file = r.file_path->lexically_normal().string();
      if (file.rfind(root.string() + "/", 0) != 0) fail("file outside the tree: " + file, req);
    }
  }

  [[noreturn]] void fail(const std::string& what, const Request& req) {
    std::fprintf(stderr, "HTTP fuzz invariant broken: %s\n  %s %s\n", what.c_str(),
                 req.method().c_str(), req.target().c_str());
    std::abort();
  }

  edge::testing::TempFolder _dir;
  boost::asio::io_context _io;
  App _app;
  std::shared_ptr<edge::EdgeConfig> _cfg;
  std::shared_ptr<edge::RemoteAccess> _gate;
  double _clock = 1000.0;
  std::string _last_token = "none";
};

}  // namespace web::testing
