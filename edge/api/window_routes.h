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

// POST /api/kiosk/launch, /api/kiosk/exit, /api/help.
void register_window_routes_head(AppContext& ctx, const std::shared_ptr<WindowOps>& ops);
// POST /api/browser/minimize, /api/browser/show, GET /api/browser/status.
void register_browser_routes(AppContext& ctx, const std::shared_ptr<WindowOps>& ops);

}  // namespace edge
