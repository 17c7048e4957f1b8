// The window routes that the Kiosk Manager and the shell's key script call,
// over the application's window functions (edge/browser/window_ops.h).
#pragma once

#include <memory>

#include "edge/api/api_state.h"
#include "edge/browser/window_ops.h"

namespace edge {

// Makes the application's window functions (AppContext::windows) over its
// settings, controllers, monitors and Spout output, and sets the factory's
// window functions (start-up hook, auto-launch, Spout) to them.
void install_window_ops(AppContext& ctx);

// POST /api/kiosk/launch.
web::Routes launch_routes(AppContext& ctx, const std::shared_ptr<WindowOps>& ops);
// POST /api/kiosk/exit, /api/help.
web::Routes exit_and_help_routes(AppContext& ctx, const std::shared_ptr<WindowOps>& ops);
// POST /api/browser/minimize, /api/browser/show, GET /api/browser/status.
web::Routes browser_routes(AppContext& ctx, const std::shared_ptr<WindowOps>& ops);

}  // namespace edge
