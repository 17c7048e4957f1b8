// The web application: its router, middleware, response hooks and the hooks
// the server runs when serving starts and ends. What its handlers share they
// hold themselves (each handler is a function object).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"
#include "web/router.h"

namespace web {

class Loop;

// The method and path of one route: views of texts that outlive it (literals
// and constants).
struct RoutePath {
  std::string_view method;
  std::string_view path;
  bool operator==(const RoutePath&) const = default;
};

// Routes in the order they are declared, each with its handler: what a
// group of routes hands the application to register.
class Routes {
 public:
  struct Entry {
    RoutePath at;
    Handler handler;
  };
  Routes& add(RoutePath at, Handler handler);
  Routes& append(Routes more);
  const std::vector<Entry>& entries() const { return _entries; }

 private:
  std::vector<Entry> _entries;
};

// Request bodies are limited to 64 MiB unless the application says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 67108864;

class App {
 public:
  // Gets the request and the rest of the chain (the next middleware or the
  // route's handler); answers itself or returns what `next` answers.
  using Middleware = std::function<Task<Response>(Request&, const Handler& next)>;
  // Runs on every response just before its head is sent.
  using ResponseHook = std::function<void(const Request&, Response&)>;
  using Hook = std::function<Task<void>(App&)>;

  explicit App(std::size_t body_limit = kDefaultBodyLimit);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void add_route(std::string method, std::string path, Handler handler);
  void add_get(std::string path, Handler handler) {
    add_route("GET", std::move(path), std::move(handler));
  }
  void add_post(std::string path, Handler handler) {
    add_route("POST", std::move(path), std::move(handler));
  }
  // Registers each route in the order given.
  void add_routes(const Routes& routes);
  // `must_exist`: a missing folder fails here ("No directory exists at ...");
  // otherwise the tree finds no file until the folder exists.
  void add_static(std::string prefix, std::filesystem::path folder, StaticOptions options,
                  bool must_exist = true);
  // Middleware and hooks can be added only until serving starts.
  void add_middleware(Middleware middleware);
  void on_response_prepare(ResponseHook hook);
  void on_startup(Hook hook);
  void on_shutdown(Hook hook);
  void on_cleanup(Hook hook);

  std::size_t body_limit() const { return _body_limit; }
  const Router& router() const { return _router; }

  // The loop serving this application (set by the server before the
  // start-up hooks run; none for an application that is not served).
  Loop* loop() const { return _loop; }
  void set_loop(Loop* loop) { _loop = loop; }
  // The port the server listens on (0 until known).
  unsigned short port() const { return _port; }
  void set_port(unsigned short port) { _port = port; }

  // Answers one request through the middleware and the router. A handler's
  // HttpError becomes its response; a body the parser refused is answered
  // 400; any other failure is logged and answered 500. A cancellation
  // passes through.
  Task<Response> handle(Request& request);
  void run_response_hooks(const Request& request, Response& response) const;

  // Ends registration of middleware and hooks; the server calls it.
  void freeze();
  const std::vector<Hook>& startup_hooks() const { return _startup; }
  const std::vector<Hook>& shutdown_hooks() const { return _shutdown; }
  const std::vector<Hook>& cleanup_hooks() const { return _cleanup; }

 private:
  void check_open(const char* what) const;

  std::size_t _body_limit;
  Router _router;
  std::vector<Middleware> _middleware;
  std::vector<ResponseHook> _response_hooks;
  std::vector<Hook> _startup, _shutdown, _cleanup;
  Loop* _loop = nullptr;
  unsigned short _port = 0;
  bool _frozen = false;
  Handler _chain;
};

}  // namespace web
