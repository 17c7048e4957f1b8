/*
 * Connects the window routes to the window controllers. install_window_ops builds one shared
 * WindowOps from the application context and points the context's launch, address and Spout
 * callbacks at it. The route builders capture a WindowOps and the shared context by value, so a
 * handler can run long after its builder has returned. The launch and show handlers turn an
 * exception from the window work into a logged 500 answer, while the exit, help, minimize and
 * status handlers let it leave the handler.
 */
#include "edge/api/window_routes.h"

#include "edge/core/errors.h"
#include "edge/core/literal.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/server/json_route.h"
#include "edge/server/route_groups.h"
#include "web/async.h"

namespace edge {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

// True only when the length parses to a number above zero: "12" gives true, while "0", "abc", a
// missing header or a number too large for long long give false.
bool declares_body(const web::Request& request) {
  const auto length = request.header("Content-Length");
  if (!length) return false;
  try {
    return std::stoll(*length) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void install_window_ops(AppContext& ctx) {
  auto state = api_state(ctx);
  WindowOpsInputs in;
  in.cfg = ctx.cfg;
  in.dashboard = ctx.dashboard_ctrl;
  in.content = ctx.content_ctrl;
  in.content_zoom = ctx.content_zoom;
  in.monitors = state->deps.monitors;
  in.placement_period = state->deps.placement_period;
  // Both Spout callbacks hold their own copy of deps.spout, not a reference to ctx or state, so
  // they do not depend on this function's locals.
  in.apply_spout = [spout = state->deps.spout](bool enabled, const std::string& url,
                                               const std::string& size,
                                               int fps) { spout->apply(enabled, url, size, fps); };
  in.spout_failed = [spout = state->deps.spout](const std::string& error) {
    spout->set_error(error);
  };
  auto ops = std::make_shared<WindowOps>(std::move(in));
  ctx.windows = ops;
  // Each callback that captures ops shares ownership of it, so the WindowOps lives on even if
  // ctx.windows is replaced.
  ctx.deps.launch_dashboard = [ops] { return ops->launch_dashboard(); };
  ctx.deps.launch_content = [ops](std::string url) { return ops->launch_content(std::move(url)); };
  ctx.deps.content_public_url = [ops] { return ops->content_public_url(); };
  ctx.deps.apply_spout = [ops] { ops->apply_spout(); };
  ctx.deps.remember_dashboard_window = [ops] { return ops->remember_dashboard_window(); };
  // Stopping goes straight to the Spout output through state and does not pass through WindowOps.
  ctx.deps.stop_spout = [state] { state->deps.spout->stop(); };
}

web::Routes launch_routes(AppContext& ctx, const std::shared_ptr<WindowOps>& ops) {
  web::Routes routes;
  auto shared = shared_context(ctx);
  routes.add(route::kKioskLaunch, [shared, ops](web::Request& request) -> web::Task<web::Response> {
    ojson body = ojson::object();
    // Without a declared body the object stays empty and the request is refused below for its
    // missing 'page'. A declared body that does not parse throws instead.
    if (declares_body(request)) {
      std::optional<ojson> parsed = co_await read_json_body(request);
      if (!parsed) throw ValueError("request body is not JSON");
      body = std::move(*parsed);
    }
    // Valid JSON such as [1] gets this far, and it is refused here with its own message rather
    // than as an object without 'page'.
    if (!body.is_object()) {
      co_return json_refusal(400, "request body must be a JSON object");
    }
    if (!body.contains("page")) {
      co_return json_refusal(400, "request body must include 'page'");
    }
    // Kept as JSON so that a number or null simply compares unequal and is refused with its
    // literal in the message. Past the check it is one of the two strings, which the
    // get<std::string>() at the end relies on.
    const ojson page = body.at("page");
    const bool test_allowed = shared->test_suite_present;
    const bool allowed = page == "public.html" || (test_allowed && page == "test.html");
    if (!allowed) {
      const std::string pages = test_allowed ? "('public.html', 'test.html')" : "('public.html',)";
      co_return json_refusal(400, "'page' must be one of " + pages + ", got " + py_literal(page));
    }
    std::string failure;
    try {
      // Working out the address is inside the try as well, so a failure there gets the same 500
      // answer as a failed launch.
      const std::string address =
          page == "test.html" ? ops->test_page_url() : ops->content_public_url();
      co_await ops->launch_content(address);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      log()->error("Launch failed: {}", failure);
      co_return json_refusal(500, failure);
    }
    co_return json_response(
        ojson{{"ok", true}, {"message", "Launched " + page.get<std::string>()}});
  });
  return routes;
}

web::Routes exit_and_help_routes(AppContext& ctx, const std::shared_ptr<WindowOps>& ops) {
  web::Routes routes;
  auto shared = shared_context(ctx);
  auto state = api_state(ctx);
  routes.add(route::kKioskExit, [shared, ops](web::Request&) -> web::Task<web::Response> {
    if (window_running(shared->content_ctrl)) co_await shared->content_ctrl->stop();
    // The dashboard is launched before need_window asks for its controller. The result of
    // restore_os_window is ignored, so a window that could not be restored is still asked to come
    // to the front.
    co_await ops->launch_dashboard();
    co_await need_window(shared->dashboard_ctrl).restore_os_window();
    co_await need_window(shared->dashboard_ctrl).bring_to_front();
    co_return json_response(ojson{{"ok", true}, {"redirect", "/kiosk"}});
  });
  routes.add(route::kHelp, [shared, state](web::Request& request) -> web::Task<web::Response> {
    const std::string page = request.query_value("page").value_or("");
    const SettingsReader api(shared->cfg->section("operator_api").get(), "operator_api");
    std::string url = api.text("help_url");
    // The page becomes a fragment: page=setup opens help_url followed by "#/setup", while a
    // missing or empty page opens help_url alone.
    if (!page.empty()) url += "#/" + page;
    state->deps.open_url(url);
    log()->info("Opened the manual: {}", url);
    co_return json_response(ojson{{"ok", true}, {"url", url}});
  });
  return routes;
}

web::Routes browser_routes(AppContext& ctx, const std::shared_ptr<WindowOps>& ops) {
  web::Routes routes;
  auto shared = shared_context(ctx);
  routes.add(route::kBrowserMinimize, [shared](web::Request&) -> web::Task<web::Response> {
    // With no dashboard running there is nothing to minimize, and the answer is still ok.
    if (window_running(shared->dashboard_ctrl)) co_await shared->dashboard_ctrl->minimize();
    co_return json_response(ojson{{"ok", true}});
  });
  routes.add(route::kBrowserShow, [shared, ops](web::Request&) -> web::Task<web::Response> {
    std::string failure;
    std::string action;
    try {
      WindowController& content = need_window(shared->content_ctrl);
      // The health check decides between reusing the window and launching a new one, and "action"
      // tells the caller which happened. need_window is inside the try, so its exception also
      // becomes a 500.
      if (co_await content.is_healthy()) {
        co_await content.fullscreen();
        co_await content.bring_to_front();
        action = "restored";
      } else {
        co_await ops->launch_content(ops->content_public_url());
        action = "launched";
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      log()->error("Browser show failed: {}", failure);
      co_return json_refusal(500, failure);
    }
    co_return json_response(ojson{{"ok", true}, {"action", action}});
  });
  routes.add(route::kBrowserStatus, [shared](web::Request&) -> web::Task<web::Response> {
    const bool is_running = window_running(shared->content_ctrl);
    // Without a content controller the answer carries 1920x1080, the same size BrowserControl
    // holds before its first measurement.
    const auto viewport =
        shared->content_ctrl ? shared->content_ctrl->viewport() : std::make_pair(1920, 1080);
    co_return json_response(
        ojson{{"ok", true},
              {"available", true},
              {"running", is_running},
              {"viewport", ojson{{"width", viewport.first}, {"height", viewport.second}}}});
  });
  return routes;
}

}  // namespace edge
