// The start-up and shut-down hooks of the application: the pipeline starts
// before anything else, then the shutdown watcher, the auto-launch task and
// the window-placement watcher run on the loop. Both roads to shut-down stop
// the pipeline, the Spout output, the content window and the Kiosk Manager
// window, in that order.
#pragma once

#include <memory>

#include "edge/server/app_context.h"

namespace edge {

web::Task<void> on_startup(std::shared_ptr<AppContext> ctx);
web::Task<void> on_shutdown(std::shared_ptr<AppContext> ctx);

}  // namespace edge
