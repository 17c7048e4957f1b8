// The pages and the status routes: the Kiosk Manager page with its fit block,
// the public and test pages with their zoom style (both injected after the
// first "<head>" at every request), the two short redirects (/ keeps its
// query for the public page, /kiosk drops it), /api/status,
// /api/health, /api/kiosk/status, /api/ptz/home and the no-store hooks.
#pragma once

#include <filesystem>
#include <memory>

#include "edge/server/app_context.h"

namespace edge {

// The page at `file` (UTF-8; line ends made LF) with "<style
// id="kiosk-zoom">html{zoom:Z;}</style>" after its first "<head>".
web::Response html_with_zoom(const std::filesystem::path& file, double zoom);
// The same with the Kiosk Manager's fit block (design size and text scale).
web::Response html_with_fit(const std::filesystem::path& file, const EdgeConfig& cfg);

web::Handler kiosk_ui_handler(std::shared_ptr<AppContext> ctx);
web::Handler edge_public_handler(std::shared_ptr<AppContext> ctx);
web::Handler edge_test_handler(std::shared_ptr<AppContext> ctx);
web::Handler index_handler();
web::Handler kiosk_handler();
web::Handler status_handler(std::shared_ptr<AppContext> ctx);
web::Handler health_handler(std::shared_ptr<AppContext> ctx);
web::Handler kiosk_status_handler(std::shared_ptr<AppContext> ctx);
web::Handler ptz_home_handler(std::shared_ptr<AppContext> ctx);

// Cache-Control "no-store, must-revalidate" for paths under /ui/ and /user/
// (the first hook), and again under /user/ (the second).
void no_store(const web::Request& request, web::Response& response);
void no_store_content(const web::Request& request, web::Response& response);

}  // namespace edge
