// What the operator route groups share: the seams through which they reach
// the machine (ApiDeps, which tests replace) and the state made once per
// application (ApiState).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edge/api/rtmw_download.h"
#include "edge/api/spout_port.h"
#include "edge/browser/monitors.h"
#include "edge/camera/camera_detect.h"
#include "edge/ops/system_metrics.h"
#include "edge/server/app_context.h"
#include "web/http.h"

namespace edge {

struct ApiDeps {
  // The Spout output (default: the factory's, the offscreen shell).
  std::shared_ptr<SpoutPort> spout;
  // The system-metrics sampler of the test suite, made once per application.
  std::function<std::unique_ptr<SystemMetricsSampler>(double interval_s, double max_duration_s)>
      make_sampler;
  // The camera enumeration and detection sources (default: the same camera
  // source the pipeline opens: the real cameras, or the video file).
  std::function<std::vector<CameraRow>()> enumerate_cameras;
  std::function<ojson(const std::string&, const std::string&, const std::optional<std::string>&)>
      usb_link;
  // The monitors (default: the platform's).
  MonitorSource* monitors = nullptr;
  // The desktop: the default web browser and the file explorer.
  std::function<void(const std::string& url)> open_url;
  std::function<bool()> folder_explorer_available;
  std::function<void(const std::filesystem::path& folder)> open_folder;
  // Copies one file of the seed copy into the customer folders.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> copy_file;
  // The GPU-stack download job's services.
  std::optional<RtmwJobServices> rtmw;
  // Wall-clock ms (message stamps) and the local "%Y%m%d_%H%M%S" stamp of a
  // test-run record's file name.
  std::function<std::int64_t()> wall_ms;
  std::function<std::string()> local_stamp;
  // The window-placement watcher's pause between checks.
  std::chrono::milliseconds placement_period{5000};
};

// What the route groups share, made once per application.
struct ApiState {
  ApiDeps deps;
  std::shared_ptr<RtmwState> rtmw_state = std::make_shared<RtmwState>();
  std::unique_ptr<SystemMetricsSampler> metrics_sampler;
  // A capture-mode switch is saving and rebuilding the pipeline.
  bool mode_switch_running = false;
};

// The state of the application that `ctx` builds (made when the first route
// group registers).
std::shared_ptr<ApiState> api_state(AppContext& ctx);
// The shared handle of `ctx` itself.
std::shared_ptr<AppContext> shared_context(AppContext& ctx);

// A failure a route anticipates (a missing folder, a setting that is not
// there): logged at error level after `what`, and answered 500
// {"ok": false, "error": text}, so the page shows the reason the log holds.
web::Response anticipated_failure(const std::string& what, const std::string& text);

}  // namespace edge
