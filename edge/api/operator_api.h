// The operator web API: the route groups through which the Kiosk Manager
// changes the kiosk settings, manages themes, content pages, presets and the
// customer folders, opens and places the two browser windows, detects, tests,
// switches and reopens the camera, records test runs, starts the GPU-stack
// download and drives the Output page.
//
// `install_operator_api` fills the server's route-group slots with this
// module's groups, which the factory mounts in the order of its route table
// (edge/server/route_groups.h declares their paths); everything the routes
// use of the machine comes through ApiDeps, which tests replace.
#pragma once

#include "edge/api/api_state.h"
#include "edge/server/app_context.h"

namespace edge {

// Fills the route-group slots of `deps`; the window functions are set when
// the first group registers.
void install_operator_api(ServerDeps& deps, ApiDeps api = {});

// The route groups, each the routes of its declaration.
web::Routes kiosk_routes(AppContext& ctx);
web::Routes output_routes(AppContext& ctx);
web::Routes launch_routes(AppContext& ctx);
web::Routes test_routes(AppContext& ctx);
web::Routes manager_routes(AppContext& ctx);
web::Routes camera_routes(AppContext& ctx);

}  // namespace edge
