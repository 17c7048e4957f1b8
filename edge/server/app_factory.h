// The application factory: builds the whole server side on the serving loop
// (settings, logging, hub, windows, frame buffers, the pipeline with every
// callback wired), registers every route in the order of the route table,
// fills its context and attaches the start-up and shut-down hooks.
#pragma once

#include "edge/server/app_context.h"
#include "web/http.h"
#include "web/server.h"

namespace edge {

// Builds the program's web application and the context its handlers share,
// on the thread of `loop`, the loop that will serve it (it awaits nothing).
BuiltApp build_app(ServerDeps deps, web::Loop& loop);

// The factory of the program's web application (build_app's application).
web::AppFactory create_app(ServerDeps deps);

// The answer of a route whose part is not built yet.
web::Response not_built_yet();

// The Recording Studio's page in the install, relative to its root. The
// Studio's code is linked into the program; the install holds of it this
// page, so its presence there tells whether the install holds the Studio.
inline constexpr const char* kRecordingStudioPage = "ui/js/kiosk/pages/recording.js";

// The process-wide deps of the installed program: its settings, and
// nothing for the parts it does not hold.
ServerDeps default_server_deps();

}  // namespace edge
