// The operator web API: the route groups through which the Kiosk Manager
// changes the kiosk settings, manages themes, content pages, presets and the
// customer folders, opens and places the two browser windows, detects, tests,
// switches and reopens the camera, records test runs, starts the GPU-stack
// download and drives the Output page.
//
// `install_operator_api` fills the server's route-group slots and window
// functions with this module's, so the factory registers them in the order of
// its route table; everything the routes use of the machine comes through
// ApiDeps, which tests replace.
#pragma once

#include "edge/api/api_state.h"
#include "edge/server/app_context.h"

namespace edge {

// Fills the route-group slots of `deps`; the window functions are set when
// the first group registers.
void install_operator_api(ServerDeps& deps, ApiDeps api = {});

// The route groups, each registering its rows of the route table.
void register_kiosk_routes(AppContext& ctx);   // rows 17 to 28
void register_output_routes(AppContext& ctx);  // row 30
void register_launch_routes(AppContext& ctx);  // rows 35, 38 to 46
void register_test_routes(AppContext& ctx);    // rows 36, 37
void register_camera_routes(AppContext& ctx);  // rows 48 to 53

}  // namespace edge
