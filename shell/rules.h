// The shell's arithmetic, shared by every browser engine: pointer mapping,
// gesture keys and their native key codes, scales and view sizes, and the
// window kinds, monitor choice and window-state names of the window modes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/options.h"

namespace shell {

// x in view fractions to a view pixel: truncated toward zero, then at most
// size - 1, then at least 0 (NaN gives 0).
int map_pointer(double fraction, int size);

// Windows virtual keys of the gesture actions.
inline constexpr int kVkLeft = 0x25, kVkUp = 0x26, kVkRight = 0x27, kVkDown = 0x28,
                     kVkEscape = 0x1B;

struct GestureKey {
  int virtual_key = 0;
  const char* dom_key = "";  // the key as a page sees it ("ArrowRight")
};

// The row of the gesture action table, or none for an unknown action.
std::optional<GestureKey> gesture_key(const std::string& action);
// "navigate_forward" -> "nextPage", "navigate_back" -> "prevPage", else none.
std::optional<std::string> page_turn_function(const std::string& action);

// The native key code of a key event: repeat count 1, the scan code in bits
// 16..23, the extended-key bit 24 for the arrow keys, and for a release the
// previous-state and transition bits 30 and 31.
std::uint32_t native_key_code(int virtual_key, unsigned scan_code, bool key_up);

// The --scale value when above 0; else the window's DPI / 96 when a window
// exists; else 1.0.
double effective_scale(double scale_option, std::optional<int> window_dpi);

// A client length in view units: divided by the scale, truncated.
int view_length(int client_pixels, double scale);

// A length rounded to the nearest integer, halves away from zero.
int round_half_away(double v);

// The switches the shell adds to the browser engine's own command line, in
// order, as (name, value): "autoplay-policy" always, "force-device-scale-
// factor" with the --scale value printed with "%f" when it is above 0.
std::vector<std::pair<std::string, std::string>> engine_switches(const Options& o);

enum class WindowKind { monitor, placed, sized };

// A borderless window covering a monitor: kiosk mode, or window mode with
// --state=fullscreen.
bool is_monitor_window(const Options& o);
// `placement_on_monitor` tells whether the --placement rectangle touches
// some monitor.
WindowKind window_kind(const Options& o, bool placement_on_monitor);

struct Point {
  int x = 0, y = 0;
};
// The point whose nearest monitor a monitor window covers: (--x, --y) when
// both were given, else the placement's corner, else (0, 0).
Point monitor_choice_point(const Options& o);

// "minimized" when iconic, else "fullscreen" for a monitor window, else
// "maximized" when zoomed, else "normal".
const char* window_state_name(bool iconic, bool monitor_window, bool zoomed);

}  // namespace shell
