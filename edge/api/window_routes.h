// The two browser windows: the Kiosk Manager window at the place the operator
// last left it, the content window on the right screen with the right size
// and render scale, the watcher that remembers the Kiosk Manager window's
// place, the public page address, and the one operation that brings the
// Spout output in line with the saved output settings. Then the window
// routes that the Kiosk Manager and the shell's key script call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "edge/api/api_state.h"
#include "edge/core/json_io.h"
#include "web/http.h"

namespace edge {

inline constexpr const char* kKioskManagerUrl = "http://localhost:8080/kiosk";
inline constexpr const char* kPublicPageUrl = "http://localhost:8080/edge/public.html?content_url=";
inline constexpr const char* kTestPageUrl = "http://localhost:8080/edge/test.html?content_url=";

// "hd": max(1.0, the monitor's short side / 1080 rounded to 4 places);
// "native": 1.0.
double render_scale(const std::string& resolution, int width, int height);

// (width, height) of a "1280x720" setting; none for anything else.
std::optional<std::pair<int, int>> parse_window_size(const ojson& value);

// The window functions over the application's controllers and settings.
class WindowOps {
 public:
  WindowOps(std::shared_ptr<AppContext> ctx, std::shared_ptr<ApiState> state);

  web::Task<void> launch_dashboard();
  web::Task<void> remember_dashboard_window();
  web::Task<void> launch_content(std::string url);
  std::string content_public_url() const;
  std::string test_page_url() const;
  void apply_spout();

 private:
  // Weak: the application owns both, and the window functions it keeps own
  // this object.
  std::shared_ptr<AppContext> context() const;
  std::shared_ptr<ApiState> state() const;
  std::weak_ptr<AppContext> _ctx;
  std::weak_ptr<ApiState> _state;
};

// Sets the factory's window functions (start-up hook, auto-launch, Spout)
// to those of WindowOps.
void install_window_functions(AppContext& ctx, const std::shared_ptr<WindowOps>& ops);

// POST /api/kiosk/launch, /api/kiosk/exit, /api/help.
void register_window_routes_head(AppContext& ctx, const std::shared_ptr<WindowOps>& ops);
// POST /api/browser/minimize, /api/browser/show, GET /api/browser/status.
void register_browser_routes(AppContext& ctx, const std::shared_ptr<WindowOps>& ops);

}  // namespace edge
