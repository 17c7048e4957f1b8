// The Recording Studio's four routes (Main feature set): start and stop of a
// take on the event loop's worker pool, the status and the take list on the
// loop itself.
//
//   POST /api/recording/start   {"label": "..."} -> {"ok": true, "status": {...}}
//   POST /api/recording/stop                     -> {"ok": true, "status": {...}}
//   GET  /api/recording/status                   -> {"ok": true, "status": {...}}
//   GET  /api/recording/takes                    -> {"ok": true, "takes": [...]}
//
// Refusals are 409 {"ok": false, "error": text}; a start body that is not
// JSON is 400 "JSON body required".
#pragma once

#include <filesystem>
#include <memory>

#include "edge/api/recording_manager.h"
#include "edge/core/config.h"
#include "edge/server/app_context.h"
#include "web/app.h"

namespace edge {

// Builds one manager, kept only by the route handlers, and gives the routes
// in the order above. `current` gives the pipeline in service at each take
// start. The application's loop runs the blocking steps.
web::Routes recording_routes(const EdgeConfig& cfg, std::shared_ptr<RecordingPipeline> pipeline,
                             const std::filesystem::path& project_root, PipelineSource current,
                             RecordingEnv env = RecordingEnv::system());

// The recording hooks of the current pipeline of `ctx` (null before there is
// one).
std::shared_ptr<RecordingPipeline> recording_pipeline_of(const AppContext& ctx);

// The route group of the application factory: the routes over the factory's
// settings record, its pipeline and install root.
RouteGroup recording_route_group(RecordingEnv env = RecordingEnv::system());

}  // namespace edge
