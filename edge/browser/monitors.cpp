/*
 * Turns raw monitor and window lists into JSON records and picks from them. list_monitors() puts
 * the primary screen first, and choose_screen() relies on that order when it falls back to the
 * first entry. choose_main_window() is separate and works on window data alone.
 */
#include "edge/browser/monitors.h"

#include <algorithm>

#include "edge/core/errors.h"

namespace edge {

ojson monitor_record(const RawMonitor& m) {
  ojson r = ojson::object();
  int width = m.right - m.left, height = m.bottom - m.top;
  r["device"] = m.device;
  r["x"] = m.left;
  r["y"] = m.top;
  r["width"] = width;
  r["height"] = height;
  r["primary"] = m.primary;
  // A square screen counts as landscape, as height must exceed width.
  r["orientation"] = height > width ? "portrait" : "landscape";
  return r;
}

ojson list_monitors(MonitorSource& source) {
  std::vector<RawMonitor> raw = source.enumerate();
  std::stable_sort(raw.begin(), raw.end(), [](const RawMonitor& a, const RawMonitor& b) {
    return a.primary && !b.primary;
  });
  ojson out = ojson::array();
  for (const auto& m : raw) out.push_back(monitor_record(m));
  return out;
}

std::optional<ojson> find_monitor(const std::string& device, MonitorSource& source) {
  for (const auto& r : list_monitors(source)) {
    if (r.at("device") == device) return r;
  }
  return std::nullopt;
}

std::optional<ojson> choose_screen(const std::optional<std::string>& selected,
                                   const std::optional<std::string>& dashboard_screen,
                                   const std::optional<ojson>& attached, MonitorSource& source) {
  ojson monitors = attached ? *attached : list_monitors(source);
  bool automatic = !selected || selected->empty();
  // An empty or missing selection means automatic: the dashboard's screen is tried, and if it is
  // not attached the first entry is used. An explicit selection never falls back; it throws below.
  std::string wanted = !automatic ? *selected : dashboard_screen.value_or("");
  if (!wanted.empty()) {
    for (const auto& r : monitors) {
      if (r.at("device") == wanted) return r;
    }
  }
  if (!automatic) {
    throw RuntimeError("The selected public display screen (" + *selected +
                       ") is not attached. Pick another screen on the Output page.");
  }
  if (monitors.empty()) return std::nullopt;
  return monitors.at(0);
}

std::optional<WindowHandle> choose_main_window(const std::vector<WindowInfo>& windows, long pid) {
  std::optional<WindowHandle> best;
  long long best_area = 0;
  for (const auto& w : windows) {
    if (!w.visible || w.pid != pid) continue;
    long long area = static_cast<long long>(w.right - w.left) * (w.bottom - w.top);
    // Starting from 0 with a strict comparison, windows without area never win and the first of
    // two equal ones stays.
    if (area > best_area) {
      best_area = area;
      best = w.handle;
    }
  }
  return best;
}

}  // namespace edge
