// The operations every browser window controller offers: the shell-based
// controller (CefControl) and the DevTools one (BrowserControl). Every
// operation but the properties and set_user_close_handler runs on the
// server's event loop; apart from start and the few named otherwise, an
// ordinary browser failure becomes a log line and an empty result.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "edge/core/json_io.h"

namespace edge {

struct StartArgs {
  std::string content_url;
  bool kiosk_mode = true;
  std::optional<std::pair<int, int>> screen_position;
  double zoom_level = 1.0;
  std::optional<std::pair<int, int>> window_size;
  std::optional<double> device_scale;
  std::optional<std::string> window_state;
  // The remembered restored place (left, top, width, height); the
  // DevTools controller accepts and ignores it.
  std::optional<std::array<int, 4>> placement;
};

class WindowController {
 public:
  virtual ~WindowController() = default;

  virtual boost::asio::awaitable<void> start(StartArgs args) = 0;
  virtual boost::asio::awaitable<void> stop() = 0;
  virtual boost::asio::awaitable<bool> navigate(std::string url) = 0;
  virtual boost::asio::awaitable<void> click(double norm_x, double norm_y) = 0;
  virtual boost::asio::awaitable<void> move_cursor(double norm_x, double norm_y) = 0;
  virtual boost::asio::awaitable<void> execute_gesture_action(std::string action) = 0;
  virtual boost::asio::awaitable<bool> minimize_os_window() = 0;
  virtual boost::asio::awaitable<bool> restore_os_window() = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> window_monitor() = 0;
  // {left, top, width, height, windowState}, or none.
  virtual boost::asio::awaitable<std::optional<ojson>> window_bounds() = 0;
  virtual boost::asio::awaitable<void> minimize() = 0;
  virtual boost::asio::awaitable<void> fullscreen() = 0;
  virtual boost::asio::awaitable<void> apply_zoom() = 0;
  virtual boost::asio::awaitable<double> zoom_in() = 0;
  virtual boost::asio::awaitable<double> zoom_out() = 0;
  virtual boost::asio::awaitable<void> bring_to_front() = 0;
  virtual boost::asio::awaitable<bool> is_healthy() = 0;

  virtual void set_user_close_handler(std::function<void()> callback) = 0;
  // Safe to read from any thread (the pipeline's callbacks read it).
  virtual bool is_running() const = 0;
  virtual bool is_kiosk() const = 0;
  virtual std::pair<int, int> viewport() const = 0;
};

// The zoom level after one step in or out: clamped to 0.5 .. 2.5 and rounded
// to 2 decimal places at every step, so it stays on exact hundredths.
double zoom_step_in(double level);
double zoom_step_out(double level);

}  // namespace edge
