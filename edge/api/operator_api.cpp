/*
 * Connects the operator route groups to the server and builds the state they share. Installing
 * only stores one closure per group; no state is made until the factory calls one. The first call
 * for a context fills the empty seams, puts the state into the context and installs the window
 * functions, and later calls reuse that state. Each group then joins the routes of the modules
 * behind it.
 */
#include "edge/api/operator_api.h"

#include <chrono>

#include "edge/api/camera_routes.h"
#include "edge/api/content_routes.h"
#include "edge/api/desktop.h"
#include "edge/api/kiosk_config.h"
#include "edge/api/output_routes.h"
#include "edge/api/test_runs.h"
#include "edge/api/themes.h"
#include "edge/api/user_folders.h"
#include "edge/api/window_routes.h"
#include "edge/camera/usb_link.h"
#include "edge/core/errors.h"
#include "edge/server/route_groups.h"

namespace edge {

namespace {

// The program's own parts for every seam a caller left empty.
ApiDeps complete(ApiDeps deps, const AppContext& ctx) {
  // Copied out so that the closures below hold the executor itself and not a reference to the
  // context.
  const boost::asio::any_io_executor ex = ctx.loop->executor();
  // Decided once, when the state is made: the context's Spout output must be in place by then to
  // be used.
  if (!deps.spout) deps.spout = ctx.spout ? spout_output_port(ctx.spout) : unavailable_spout();
  if (!deps.make_sampler) {
    deps.make_sampler = [](double interval_s, double max_duration_s) {
      return std::make_unique<SystemMetricsSampler>(interval_s, max_duration_s);
    };
  }
  // Only a seam left empty is filled, so a replacement passed to install_operator_api stays in
  // force.
  if (!deps.enumerate_cameras) deps.enumerate_cameras = PipelineEnv::from_environment().enumerate;
  if (!deps.usb_link) deps.usb_link = edge::usb_link;
  if (!deps.open_url)
    deps.open_url = [ex](const std::string& url) { open_in_default_browser(ex, url); };
  if (!deps.folder_explorer_available) deps.folder_explorer_available = folder_explorer_available;
  if (!deps.open_folder) {
    deps.open_folder = [ex](const std::filesystem::path& folder) {
      open_in_file_explorer(ex, folder);
    };
  }
  if (!deps.copy_file) deps.copy_file = copy_seed_file;
  if (!deps.rtmw) deps.rtmw = RtmwJobServices::product();
  if (!deps.wall_ms) {
    deps.wall_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!deps.local_stamp) deps.local_stamp = local_file_stamp;
  return deps;
}

// Makes the application's state once, on the first group the factory calls.
void ensure_state(AppContext& ctx, const ApiDeps& deps) {
  // Without this return the second group would replace the state that the first group's routes
  // already hold, and the two would work on different objects.
  if (ctx.operator_api) return;
  auto state = std::make_shared<ApiState>();
  state->deps = complete(deps, ctx);
  ctx.operator_api = state;
  install_window_ops(ctx);
}

}  // namespace

void install_operator_api(ServerDeps& deps, ApiDeps api) {
  // One constant copy serves all the closures and outlives this call. complete() takes its
  // argument by value, so filling the seams for one context does not alter it.
  auto shared = std::make_shared<const ApiDeps>(std::move(api));
  // The parameter type also picks the overload: output_routes and camera_routes exist with other
  // parameters too, and only the form taking an AppContext& fits here.
  auto group = [shared](web::Routes (*routes)(AppContext&)) {
    return [shared, routes](AppContext& ctx) {
      ensure_state(ctx, *shared);
      return routes(ctx);
    };
  };
  deps.kiosk_routes = group(&kiosk_routes);
  deps.output_routes = group(&output_routes);
  deps.launch_routes = group(&launch_routes);
  deps.test_routes = group(&test_routes);
  deps.manager_routes = group(&manager_routes);
  deps.camera_routes = group(&camera_routes);
}

web::Routes kiosk_routes(AppContext& ctx) {
  // The pages of a first run, or of a customer who deleted a folder, find
  // their folders: what is missing is made from the seed copy before any
  // route can be asked for it.
  create_missing_user_folders(ctx.paths);
  auto shared = shared_context(ctx);
  return content_routes(shared)
      .append(user_folder_routes(shared))
      .append(theme_routes(shared))
      .add(route::kKioskConfig, kiosk_config_post_handler(shared, api_state(ctx)));
}

web::Routes output_routes(AppContext& ctx) {
  // Calls the overload with two arguments, which builds the routes; this one only gathers what
  // that needs from the context.
  return output_routes(shared_context(ctx), api_state(ctx));
}

web::Routes launch_routes(AppContext& ctx) { return launch_routes(ctx, ctx.windows); }

web::Routes test_routes(AppContext& ctx) {
  return test_run_routes(shared_context(ctx), api_state(ctx));
}

web::Routes manager_routes(AppContext& ctx) {
  auto shared = shared_context(ctx);
  auto state = api_state(ctx);
  return exit_and_help_routes(ctx, ctx.windows)
      .append(rtmw_routes(shared, state->rtmw_state, *state->deps.rtmw))
      .append(intro_routes(shared))
      .append(camera_status_routes(shared))
      .append(browser_routes(ctx, ctx.windows));
}

web::Routes camera_routes(AppContext& ctx) {
  return camera_routes(shared_context(ctx), api_state(ctx));
}

}  // namespace edge
