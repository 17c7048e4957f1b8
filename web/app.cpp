/*
 * Collects an application's routes, middleware and hooks, then answers requests through them.
 * Freezing folds the middleware into one handler whose innermost link calls whatever handler the
 * request carries. Handling a request resolves the route first, stores it in the request and then
 * runs that chain, so middleware also runs for unknown paths and wrong methods. Exceptions that
 * leave the chain become responses, except a cancelled operation.
 */
#include "web/app.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "web/log.h"

namespace web {

Routes& Routes::add(RoutePath at, Handler handler) {
  _entries.push_back({at, std::move(handler)});
  return *this;
}

Routes& Routes::append(Routes more) {
  for (auto& entry : more._entries) _entries.push_back(std::move(entry));
  return *this;
}

App::App(std::size_t body_limit) : _body_limit(body_limit) {}

void App::check_open(const char* what) const {
  if (_frozen) throw std::logic_error(std::string("cannot add ") + what + " once serving started");
}

void App::add_route(std::string method, std::string path, Handler handler) {
  _router.add_route(std::move(method), std::move(path), std::move(handler));
}

void App::add_routes(const Routes& routes) {
  for (const auto& [at, handler] : routes.entries()) {
    add_route(std::string(at.method), std::string(at.path), handler);
  }
}

void App::add_static(std::string prefix, std::filesystem::path folder, StaticOptions options,
                     bool must_exist) {
  std::error_code ec;
  // With the error code overload a failed lookup does not throw its own exception: it counts as no
  // directory, as does a path naming a plain file.
  if (must_exist && !std::filesystem::is_directory(folder, ec)) {
    throw std::invalid_argument("No directory exists at '" + folder.string() + "'");
  }
  _router.add_static(std::move(prefix), std::move(folder), options);
}

void App::add_middleware(Middleware middleware) {
  check_open("middleware");
  _middleware.push_back(std::move(middleware));
}

void App::on_response_prepare(ResponseHook hook) { _response_hooks.push_back(std::move(hook)); }
void App::on_startup(Hook hook) {
  check_open("a start-up hook");
  _startup.push_back(std::move(hook));
}
void App::on_shutdown(Hook hook) {
  check_open("a shut-down hook");
  _shutdown.push_back(std::move(hook));
}
void App::on_cleanup(Hook hook) {
  check_open("a clean-up hook");
  _cleanup.push_back(std::move(hook));
}

void App::freeze() {
  if (_frozen) return;
  _frozen = true;
  Handler chain = [](Request& r) -> Task<Response> { co_return co_await r._route(r); };
  // Wrapped from last to first, so the middleware added first is outermost: with A then B added, a
  // call enters A, then B, then the route. The coroutines read their captures from these closures,
  // so _chain must stay in place while requests run.
  for (auto it = _middleware.rbegin(); it != _middleware.rend(); ++it) {
    chain = [mw = *it, next = std::move(chain)](Request& r) -> Task<Response> {
      co_return co_await mw(r, next);
    };
  }
  _chain = std::move(chain);
}

void App::run_response_hooks(const Request& request, Response& response) const {
  for (const auto& hook : _response_hooks) hook(request, response);
}

Task<Response> App::handle(Request& request) {
  // Does nothing after the first call, but ensures _chain is built even if nobody froze the
  // application before.
  freeze();
  request._app = this;
  Router::Match m = _router.resolve(request.method(), request.path());
  if (m.handler) {
    request._route = std::move(m.handler);
    request._match_info = std::move(m.info);
  } else if (m.status == 405) {
    request._route = [allow = m.allow](Request&) -> Task<Response> {
      Response r = Response::text(405, "405: Method Not Allowed");
      r.headers.set("Allow", allow);
      throw HttpError(std::move(r));
      co_return r;
    };
  } else {
    request._route = [](Request&) -> Task<Response> {
      throw HttpError(404, "404: Not Found");
      // Not reached, but it makes the lambda a coroutine, so the error is raised when the task is
      // awaited, not when the handler is called.
      co_return Response();
    };
  }
  try {
    co_return co_await _chain(request);
  } catch (const HttpError& e) {
    co_return e.response();
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    // A body whose framing the parser refused (a chunk size that overflows,
    // a malformed chunk) is the client's fault, not the server's.
    namespace http = boost::beast::http;
    // Compares categories, not codes: any HTTP parser error gets 400, while other system errors
    // are logged and reach the 500 below.
    if (e.code().category() == http::make_error_code(http::error::bad_chunk).category()) {
      co_return Response::text(400, "400: Bad Request");
    }
    log(LogLevel::error, "web.server", std::string("Error handling request: ") + e.what());
  } catch (const std::exception& e) {
    log(LogLevel::error, "web.server", std::string("Error handling request: ") + e.what());
  }
  co_return Response::text(500, "500 Internal Server Error\n\nServer got itself in trouble");
}

}  // namespace web
