// The window controller of the systems without the browser shell: one
// Chromium per window, driven over the DevTools protocol through cdp/. A
// kiosk window is full screen with a fresh profile; an app window is titled,
// with a persistent profile under data/ and the title-bar theme.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/browser.h"
#include "edge/browser/window_controller.h"
#include "process/async.h"

namespace edge {

struct BrowserSetup {
  std::filesystem::path project_root;
  // The Chromium program; empty: "chromium" on PATH.
  std::string chromium_path;
  bool is_linux = true;
  // Headless Chromium; none decides by whether a display server is reachable.
  std::optional<bool> headless;
  // Where Chromium's own output goes; empty discards it.
  std::string log_file;
  // The installation's root, the setting browser.chromium_path.
  static BrowserSetup from_install();
};

class BrowserControl : public WindowController {
 public:
  explicit BrowserControl(boost::asio::any_io_executor ex,
                          std::string profile_name = "browser_profile",
                          BrowserSetup setup = BrowserSetup::from_install());
  ~BrowserControl() override;

  boost::asio::awaitable<void> start(StartArgs args) override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<bool> navigate(std::string url) override;
  boost::asio::awaitable<void> click(double norm_x, double norm_y) override;
  boost::asio::awaitable<void> move_cursor(double norm_x, double norm_y) override;
  boost::asio::awaitable<void> execute_gesture_action(std::string action) override;
  boost::asio::awaitable<bool> minimize_os_window() override;
  boost::asio::awaitable<bool> restore_os_window() override;
  boost::asio::awaitable<std::optional<std::string>> window_monitor() override;
  boost::asio::awaitable<std::optional<ojson>> window_bounds() override;
  boost::asio::awaitable<void> minimize() override;
  boost::asio::awaitable<void> fullscreen() override;
  // A failed evaluation reaches the caller.
  boost::asio::awaitable<void> apply_zoom() override;
  boost::asio::awaitable<double> zoom_in() override;
  boost::asio::awaitable<double> zoom_out() override;
  boost::asio::awaitable<void> bring_to_front() override;
  boost::asio::awaitable<bool> is_healthy() override;

  void set_user_close_handler(std::function<void()> callback) override;
  bool is_running() const override { return _running.load(); }
  bool is_kiosk() const override { return _kiosk_mode.load(); }
  std::pair<int, int> viewport() const override { return {_viewport_w.load(), _viewport_h.load()}; }

  // The Chromium switches of a start, in the order they are appended.
  std::vector<std::string> switches(const StartArgs& args) const;
  double zoom_level() const { return _zoom_level; }
  // Chromium's browser process id, or none.
  boost::asio::awaitable<std::optional<long>> browser_pid();
  // The page (tests read the page's state through it).
  const std::shared_ptr<cdp::Page>& page() const { return _page; }

 private:
  cdp::LaunchOptions launch_options(const StartArgs& args) const;
  boost::asio::awaitable<void> start_unlocked(StartArgs args);
  boost::asio::awaitable<void> open_page(StartArgs args);
  boost::asio::awaitable<void> stop_unlocked();
  boost::asio::awaitable<void> report_gpu();
  boost::asio::awaitable<void> set_window_state(const std::string& state);
  boost::asio::awaitable<void> measure_viewport();
  void _handle_page_close();
  bool headless() const;

  boost::asio::any_io_executor _ex;
  std::string _profile_name;
  BrowserSetup _setup;
  // The launched Chromium; it stands for the automation driver and, on the
  // kiosk path, for the browser object.
  std::shared_ptr<cdp::Browser> _automation;
  std::shared_ptr<cdp::Browser> _browser;
  std::shared_ptr<cdp::Context> _context;
  // Keeps the kiosk page's new context alive; not one of the handles above.
  std::shared_ptr<cdp::Context> _page_context;
  std::shared_ptr<cdp::Page> _page;
  cdp::Session _cdp;
  std::atomic<int> _viewport_w{1920}, _viewport_h{1080};
  double _zoom_level = 1.0;
  std::atomic<bool> _running{false};
  std::function<void()> _on_user_close;
  bool _stopping = false;
  std::atomic<bool> _kiosk_mode{true};
  process::AsyncLock _launch_lock;
  // The start under way, which a stop cancels.
  std::weak_ptr<process::CancellableRun> _start_run;
};

}  // namespace edge
