// The camera routes of the Kiosk Manager: detection (which binds the Camera
// Setup profile to the pipeline), the capture-mode test and its stored
// results, the mode switch that saves the camera settings and rebuilds the
// pipeline (one switch at a time), the camera status, the reopen request and
// the Camera Setup readings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "edge/api/api_state.h"
#include "edge/camera/camera_detect.h"

namespace edge {

struct CameraSources {
  std::function<std::vector<CameraRow>()> enumerate;
  DetectSources detect;
  static CameraSources from(const ApiDeps& deps);
};

// An integer from a JSON number (cut toward zero) or a text holding a whole
// number; none otherwise.
std::optional<int> whole_number(const ojson& value);
// The integer nearest a number or a text holding one, ties to even.
std::optional<int> nearest_rate(const ojson& value);

// GET /api/camera/detect, POST /api/camera/reopen, POST
// /api/camera/formats/probe, GET /api/camera/formats, POST /api/camera/mode,
// GET /api/camera/setup/metrics.
web::Routes camera_routes(const std::shared_ptr<AppContext>& ctx,
                          const std::shared_ptr<ApiState>& state);
// GET /api/camera/status.
web::Routes camera_status_routes(const std::shared_ptr<AppContext>& ctx);

}  // namespace edge
