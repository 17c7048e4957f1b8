// The window controller that runs one quillmote-shell process per browser
// window and speaks its JSON-lines protocol: start and stop of the shell,
// commands matched to replies by id, the shell's events, page commands and
// window state.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "edge/browser/window_controller.h"
#include "process/async.h"
#include "process/child.h"

namespace edge {

// Where the shell program and its caches are, and what the relaunch command
// of a pinned taskbar button runs.
struct ShellSetup {
  std::optional<std::filesystem::path> shell_exe;    // none: no shell on this platform
  std::optional<std::filesystem::path> shell_cache;  // the folder of the profiles' caches
  std::filesystem::path project_root;
  bool compiled = false;
  // shell_exe and shell_cache of the installation.
  static ShellSetup from_install();
};

// The waits of the controller, in seconds.
struct CefTimings {
  double ready = 30.0;  // the first page after start, and a navigation
  double reply = 10.0;  // the default wait for a reply
  double stop = 5.0;    // the reply to "quit", and again the process's end
  double ping = 3.0;    // the health check
  double front_pause = 0.35;
};

class CefControl : public WindowController {
 public:
  static constexpr const char* kAppId = "HalveryInteractive.Quillmote";
  static constexpr const char* kRelaunchName = "Quillmote Desktop";
  static const std::set<std::string> GESTURE_ACTIONS;

  explicit CefControl(boost::asio::any_io_executor ex, std::string profile_name = "browser_profile",
                      ShellSetup setup = ShellSetup::from_install(), CefTimings timings = {});
  ~CefControl() override;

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
  boost::asio::awaitable<void> apply_zoom() override;
  boost::asio::awaitable<double> zoom_in() override;
  boost::asio::awaitable<double> zoom_out() override;
  boost::asio::awaitable<void> bring_to_front() override;
  boost::asio::awaitable<bool> is_healthy() override;

  void set_user_close_handler(std::function<void()> callback) override;
  bool is_running() const override { return _running.load(); }
  bool is_kiosk() const override { return _kiosk_mode.load(); }
  std::pair<int, int> viewport() const override { return {_viewport_w.load(), _viewport_h.load()}; }

  // One command and its reply (whole, "id" and "ok" included); fails with
  // RuntimeError "shell is not running", the reply's error text (or the op
  // followed by " failed"), "shell stopped", or process::TimeoutError.
  boost::asio::awaitable<ojson> send(std::string op, ojson fields = ojson::object(),
                                     std::optional<double> timeout = std::nullopt);
  // The shell's command line for a start (the program first).
  std::vector<std::string> command_line(const StartArgs& args) const;
  double zoom_level() const { return _zoom_level; }
  int pid() const { return _proc ? _proc->pid() : -1; }
  // Commands waiting for their reply (tests).
  std::size_t pending() const { return _pending.size(); }

 private:
  boost::asio::awaitable<void> stop_unlocked();
  boost::asio::awaitable<void> read(std::shared_ptr<process::ChildProcess> proc,
                                    std::uint64_t generation);
  void handle_line(const std::string& line, bool current);
  void handle_user_close();
  std::filesystem::path cache_folder() const;

  boost::asio::any_io_executor _ex;
  std::string _profile_name;
  ShellSetup _setup;
  CefTimings _timings;
  std::shared_ptr<process::ChildProcess> _proc;
  std::uint64_t _generation = 0;  // which shell the readers' lines belong to
  std::map<long long, std::shared_ptr<process::OneShot<ojson>>> _pending;
  long long _next_id = 1;
  process::Event _ready;
  std::atomic<int> _viewport_w{1920}, _viewport_h{1080};
  double _zoom_level = 1.0;
  std::atomic<bool> _running{false};
  std::function<void()> _on_user_close;
  bool _stopping = false;
  std::atomic<bool> _kiosk_mode{true};
  process::AsyncLock _launch_lock;
};

// The command a taskbar button pinned from a shell window runs: the quoted
// main program in the built product, the built program of the source
// checkout otherwise.
std::string _relaunch_command(const ShellSetup& setup);

}  // namespace edge
