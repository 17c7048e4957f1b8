// The kiosk computer's screens and the main windows of other processes.
// Both exist only on Windows; elsewhere the monitor list is empty, no process
// has a window, and only an explicit screen choice fails (it cannot be met).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/json_io.h"

namespace edge {

// One monitor as the platform reports it (full rectangle, not the work area).
struct RawMonitor {
  std::string device;  // the display device name, e.g. \\.\DISPLAY1
  int left = 0, top = 0, right = 0, bottom = 0;
  bool primary = false;
};

class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // The monitors in enumeration order. Throws OSError-like RuntimeError
  // "EnumDisplayMonitors failed" when the enumeration as a whole fails.
  virtual std::vector<RawMonitor> enumerate() = 0;
};

// The platform's monitors (empty off Windows).
MonitorSource& system_monitors();

// {"device", "x", "y", "width", "height", "primary", "orientation"}.
ojson monitor_record(const RawMonitor& m);

// The records, primary first, the others in enumeration order.
ojson list_monitors(MonitorSource& source = system_monitors());
std::optional<ojson> find_monitor(const std::string& device,
                                  MonitorSource& source = system_monitors());

// The monitor the content window opens on: the explicit choice `selected`,
// or for Automatic (empty or none) the Kiosk Manager's screen
// `dashboard_screen`, else the first (primary) record; none when nothing is
// attached. An explicit choice that is not attached fails with RuntimeError
// "The selected public display screen (<selected>) is not attached. Pick
// another screen on the Output page."
std::optional<ojson> choose_screen(const std::optional<std::string>& selected,
                                   const std::optional<std::string>& dashboard_screen,
                                   const std::optional<ojson>& attached = std::nullopt,
                                   MonitorSource& source = system_monitors());

// --- process windows ---

using WindowHandle = std::uintptr_t;

// One top-level window as the enumeration reports it.
struct WindowInfo {
  WindowHandle handle = 0;
  bool visible = false;
  long pid = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The main window of `pid` among `windows`: the visible one with the largest
// area; only a strictly larger area replaces the choice, area 0 never counts.
std::optional<WindowHandle> choose_main_window(const std::vector<WindowInfo>& windows, long pid);

std::optional<WindowHandle> window_for_pid(long pid);
// Raises the window; true when it is the foreground window afterwards.
bool raise_window_for_pid(long pid);
bool minimize_window_for_pid(long pid);
bool restore_window_for_pid(long pid);
// The device name of the monitor nearest to the process's main window.
std::optional<std::string> monitor_for_pid(long pid);

}  // namespace edge
