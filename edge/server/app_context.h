// The factory's shared objects and what the factory takes from the program,
// among them the route groups that other parts of the program provide
// (edge/server/route_groups.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "edge/browser/window_controller.h"
#include "edge/core/config.h"
#include "edge/media/spout_output.h"
#include "edge/server/auth.h"
#include "edge/server/frame_buffer.h"
#include "edge/server/hub.h"
#include "edge/server/pipeline_port.h"
#include "edge/server/route_groups.h"
#include "edge/server/streams.h"
#include "web/app.h"
#include "web/async.h"
#include "web/loop.h"

namespace edge {

struct AppContext;
struct ApiState;
struct LoopTask;
class WindowOps;

// What the factory takes from the program (and tests replace).
struct ServerDeps {
  // The settings record of the install.
  std::function<std::unique_ptr<EdgeConfig>()> load_config;
  // Builds a pipeline (constructed, not started).
  PipelineFactory pipeline_factory;
  // The window controller of a browser profile, made on the loop;
  // none: the program drives no window.
  std::function<std::shared_ptr<WindowController>(
      boost::asio::any_io_executor ex, const EdgeConfig& cfg, const std::string& profile_name)>
      window_factory;
  // Ends the process at once (the shutdown watcher's last step).
  std::function<void(int status)> exit_process;
  // Whether the install holds the Recording Studio.
  std::function<bool(const InstallPaths&)> recording_present;
  // The GPU whole-body backend's availability probe (available, reason).
  std::function<std::pair<bool, std::string>()> body_backend_probe;
  // The remote-access gate's clocks and LAN address.
  RemoteAccessOptions auth;
  // The wall clock in ms for the hub's greetings.
  std::function<std::int64_t()> wall_ms;

  // The groups of the operator API and of the other subsystems, each
  // declared by the group of the same name in route_groups.h. Empty: the
  // program is built without it.
  RouteGroup kiosk_routes;
  RouteGroup output_routes;
  RouteGroup update_routes;
  RouteGroup feedback_routes;
  RouteGroup recording_routes;
  RouteGroup launch_routes;
  RouteGroup test_routes;
  RouteGroup manager_routes;
  RouteGroup camera_routes;

  // The window functions of the operator API (start-up hook, auto-launch).
  std::function<web::Task<void>()> launch_dashboard;
  std::function<web::Task<void>(std::string url)> launch_content;
  std::function<std::string()> content_public_url;
  std::function<void()> apply_spout;
  std::function<void()> stop_spout;
  std::function<web::Task<void>()> remember_dashboard_window;
};

// The factory's shared objects and the application's state; every handler
// reads them when it runs.
struct AppContext : std::enable_shared_from_this<AppContext> {
  std::shared_ptr<EdgeConfig> cfg;
  InstallPaths paths;
  web::App* app = nullptr;
  std::shared_ptr<WebSocketHub> hub;
  web::Loop* loop = nullptr;
  web::Poster poster;
  std::shared_ptr<WindowController> dashboard_ctrl;
  std::shared_ptr<WindowController> content_ctrl;
  std::shared_ptr<SpoutOutput> spout;
  bool diagnostics_enabled = false;
  std::shared_ptr<DiagnosticJPEG> diag_jpeg;  // none while diagnostics are off
  std::shared_ptr<DiagnosticJPEG> setup_jpeg;
  std::shared_ptr<DiagnosticJPEG> camera_jpeg;
  std::shared_ptr<DiagnosticJPEG> mask_png;
  std::shared_ptr<MaskMode> mask_mode;
  PipelineCallbacks callbacks;
  // The current pipeline; a capture-mode change replaces it.
  std::shared_ptr<ServerPipeline> pipeline;
  std::shared_ptr<web::AsyncMutex> restart_lock;
  // Held by the writers of the operator settings.
  std::shared_ptr<web::AsyncMutex> kiosk_config_lock;
  // Set by the Kiosk Manager's close handler and by an update's apply;
  // awaited by the shutdown watcher.
  std::shared_ptr<web::AsyncEvent> shutdown_event;
  std::shared_ptr<RemoteAccess> remote_access;
  // The tasks the start-up hook begins (none before it has run).
  std::shared_ptr<LoopTask> shutdown_watcher;
  std::shared_ptr<LoopTask> auto_launch;
  std::shared_ptr<LoopTask> dashboard_window_watcher;
  // What the operator API's route groups share (made by the first of them).
  std::shared_ptr<ApiState> operator_api;
  // The window functions (made with the operator API's state).
  std::shared_ptr<WindowOps> windows;
  double content_zoom = 1.0;
  bool main_app = false;
  bool test_suite_present = false;
  unsigned short port = 8080;
  ServerDeps deps;

  // A new, wired pipeline (not started).
  std::shared_ptr<ServerPipeline> build_pipeline();
  // Stops the current pipeline on the worker pool, builds and starts a new
  // one; a second call waits for the first.
  web::Task<void> restart_pipeline();
};

// The application and the context its handlers and hooks share.
struct BuiltApp {
  std::shared_ptr<web::App> app;
  std::shared_ptr<AppContext> context;
};

}  // namespace edge
