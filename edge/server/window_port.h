// What the server core uses of a browser window's controller: whether the
// window runs, the pointer operations the pipeline's callbacks start, the
// stop at shut-down and the operator's close.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

namespace edge {

class WindowController {
 public:
  virtual ~WindowController() = default;
  virtual boost::asio::awaitable<void> stop() = 0;
  virtual boost::asio::awaitable<void> click(double norm_x, double norm_y) = 0;
  virtual boost::asio::awaitable<void> move_cursor(double norm_x, double norm_y) = 0;
  virtual boost::asio::awaitable<void> execute_gesture_action(std::string action) = 0;
  virtual void set_user_close_handler(std::function<void()> callback) = 0;
  // Any thread.
  virtual bool is_running() const = 0;
};

}  // namespace edge
