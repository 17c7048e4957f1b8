#include "edge/browser/monitors.h"

namespace edge {

namespace {

// There is no monitor list to read off Windows: nothing is attached.
class NoMonitors : public MonitorSource {
 public:
  std::vector<RawMonitor> enumerate() override { return {}; }
};

}  // namespace

MonitorSource& system_monitors() {
  static NoMonitors none;
  return none;
}

std::optional<WindowHandle> window_for_pid(long) { return std::nullopt; }
bool raise_window_for_pid(long) { return false; }
bool minimize_window_for_pid(long) { return false; }
bool restore_window_for_pid(long) { return false; }
std::optional<std::string> monitor_for_pid(long) { return std::nullopt; }

}  // namespace edge
