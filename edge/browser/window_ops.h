// The two browser windows: the Kiosk Manager window at the place the operator
// last left it, the content window on the right screen with the right size
// and render scale, the watcher that remembers the Kiosk Manager window's
// place, the public page address, and the one operation that brings the
// Spout output in line with the saved output settings.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "edge/browser/monitors.h"
#include "edge/browser/window_controller.h"
#include "edge/core/config.h"
#include "edge/core/json_io.h"

namespace edge {

inline constexpr const char* kKioskManagerUrl = "http://localhost:8080/kiosk";
inline constexpr const char* kPublicPageUrl = "http://localhost:8080/edge/public.html?content_url=";
inline constexpr const char* kTestPageUrl = "http://localhost:8080/edge/test.html?content_url=";

// "hd": max(1.0, the monitor's short side / 1080 rounded to 4 places);
// "native": 1.0.
double render_scale(const std::string& resolution, int width, int height);

// (width, height) of a "1280x720" setting; none for anything else.
std::optional<std::pair<int, int>> parse_window_size(const ojson& value);

// The controller that the operation at hand needs; RuntimeError "Browser
// window control is not part of this build" when the build has none.
WindowController& need_window(const std::shared_ptr<WindowController>& ctrl);
// True when the build has the controller and its window runs.
bool window_running(const std::shared_ptr<WindowController>& ctrl);

// What the window functions read and drive.
struct WindowOpsInputs {
  std::shared_ptr<EdgeConfig> cfg;
  // Null where the program drives no window.
  std::shared_ptr<WindowController> dashboard;
  std::shared_ptr<WindowController> content;
  double content_zoom = 1.0;
  // The monitors; null: the platform's.
  MonitorSource* monitors = nullptr;
  // The placement watcher's pause between checks.
  std::chrono::milliseconds placement_period{5000};
  // The Spout output: brought in line with the output settings (throws when
  // it cannot be started), and told why it could not be.
  std::function<void(bool enabled, const std::string& url, const std::string& size, int fps)>
      apply_spout;
  std::function<void(const std::string& error)> spout_failed;
};

class WindowOps : public std::enable_shared_from_this<WindowOps> {
 public:
  explicit WindowOps(WindowOpsInputs inputs);

  boost::asio::awaitable<void> launch_dashboard();
  // Runs until its task is cancelled.
  boost::asio::awaitable<void> remember_dashboard_window();
  boost::asio::awaitable<void> launch_content(std::string url);
  std::string content_public_url() const;
  std::string test_page_url() const;
  void apply_spout();

 private:
  WindowOpsInputs _in;
};

}  // namespace edge
