/*
 * Turns options and input events into plain numbers, names and choices, with no state kept between
 * calls. A gesture can take two routes: gesture_key gives the key to press, whose virtual key
 * native_key_code can pack for a key event, while page_turn_function names a page function for the
 * two navigation actions. The window functions share is_monitor_window as their one test for a
 * monitor-covering window.
 */
#include "shell/rules.h"

#include <cmath>
#include <cstdio>

namespace shell {

// For size 1920, 0.5 gives 960, while 1.0 gives 1920 and is cut to the last pixel, 1919.
int map_pointer(double fraction, int size) {
  double v = fraction * static_cast<double>(size);
  long long px = 0;
  // NaN fails both comparisons below and would reach the integer cast, which is undefined for it.
  if (std::isnan(v)) {
    px = 0;
  } else if (v >= 9e18) {
    // 9e18 lies just inside the long long range, so huge values and infinities skip the cast,
    // which would be undefined for them.
    px = static_cast<long long>(size) - 1;
  } else if (v <= -9e18) {
    px = 0;
  } else {
    px = static_cast<long long>(std::trunc(v));
  }
  if (px > static_cast<long long>(size) - 1) px = static_cast<long long>(size) - 1;
  // The lower limit comes last, so a size of 0, whose upper limit is -1, still gives 0.
  if (px < 0) px = 0;
  return static_cast<int>(px);
}

std::vector<std::pair<std::string, std::string>> engine_switches(const Options& o) {
  std::vector<std::pair<std::string, std::string>> out = {
      {"autoplay-policy", "no-user-gesture-required"}};
  if (o.scale > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", o.scale);
    out.emplace_back("force-device-scale-factor", buf);
  }
  return out;
}

std::optional<GestureKey> gesture_key(const std::string& action) {
  struct Row {
    const char* action;
    GestureKey key;
  };
  static const Row rows[] = {
      {"navigate_forward", {kVkRight, "ArrowRight"}},
      {"navigate_back", {kVkLeft, "ArrowLeft"}},
      {"next_slide", {kVkRight, "ArrowRight"}},
      {"prev_slide", {kVkLeft, "ArrowLeft"}},
      {"escape", {kVkEscape, "Escape"}},
      {"dial_up", {kVkUp, "ArrowUp"}},
      {"dial_down", {kVkDown, "ArrowDown"}},
  };
  for (const auto& r : rows) {
    if (action == r.action) return r.key;
  }
  return std::nullopt;
}

std::optional<std::string> page_turn_function(const std::string& action) {
  if (action == "navigate_forward") return std::string("nextPage");
  if (action == "navigate_back") return std::string("prevPage");
  return std::nullopt;
}

std::uint32_t native_key_code(int virtual_key, unsigned scan_code, bool key_up) {
  // A right arrow with scan code 0x4D gives 0x004D0001, then 0x014D0001 with the extended bit, and
  // 0xC14D0001 on release.
  std::uint32_t native = 1u + (static_cast<std::uint32_t>(scan_code & 0xFFu) << 16);
  if (virtual_key >= kVkLeft && virtual_key <= kVkDown) native |= 0x01000000u;
  if (key_up) native |= 0xC0000000u;
  return native;
}

double effective_scale(double scale_option, std::optional<int> window_dpi) {
  if (scale_option > 0) return scale_option;
  if (window_dpi) return static_cast<double>(*window_dpi) / 96.0;
  return 1.0;
}

int view_length(int client_pixels, double scale) {
  // Written as a negation so that a NaN scale is caught along with zero and negative ones.
  if (!(scale > 0)) return client_pixels;
  return static_cast<int>(std::trunc(static_cast<double>(client_pixels) / scale));
}

int round_half_away(double v) { return static_cast<int>(std::round(v)); }

bool is_monitor_window(const Options& o) {
  return o.mode == Mode::kiosk || (o.mode == Mode::window && o.state == "fullscreen");
}

WindowKind window_kind(const Options& o, bool placement_on_monitor) {
  // A monitor window wins over a saved placement, even one that lies on a monitor.
  if (is_monitor_window(o)) return WindowKind::monitor;
  if (o.has_placement && placement_on_monitor) return WindowKind::placed;
  return WindowKind::sized;
}

Point monitor_choice_point(const Options& o) {
  if (o.has_xy) return {o.x, o.y};
  if (o.has_placement) return {o.placement.left, o.placement.top};
  return {0, 0};
}

const char* window_state_name(bool iconic, bool monitor_window, bool zoomed) {
  if (iconic) return "minimized";
  if (monitor_window) return "fullscreen";
  if (zoomed) return "maximized";
  return "normal";
}

}  // namespace shell
