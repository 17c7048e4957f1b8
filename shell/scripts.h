// The scripts the shell runs in its pages, and the console-line convention
// through which they report back.
#pragma once

#include <string>

namespace shell {

// Script addresses (labels in the engine's errors and stack traces).
inline constexpr const char* kInitScriptUrl = "quillmote-shell://init";
inline constexpr const char* kProbeScriptUrl = "quillmote-shell://probe";
inline constexpr const char* kGpuScriptUrl = "quillmote-shell://gpu";
inline constexpr const char* kGestureScriptUrl = "quillmote-shell://gesture";
inline constexpr const char* kEvalScriptUrl = "quillmote-shell://eval";

// Console lines that the shell consumes.
inline constexpr const char* kCapsPrefix = "__qm:caps ";
inline constexpr const char* kGpuPrefix = "__qm:gpu ";

// Injected into every document of every frame. Escape, "+", "=" and "-" in a
// frame go to the top window as a "qm-key" message; the top window takes
// such a message only from its content frame (or a frame inside it) and
// replays it as its own key. Escape in the top window posts
// /api/browser/minimize on the Kiosk Manager ("/kiosk", "/kiosk/",
// "/ui/kiosk.html") and /api/kiosk/exit elsewhere; the arrow keys are passed
// on into the content frame.
extern const char* const kKeyScript;

// Asks whether the content frame offers page turning, focuses it, and writes
// "__qm:caps pdf=1" or "pdf=0".
extern const char* const kProbeScript;

// Writes "__qm:gpu " and the WebGL renderer, "none", "webgl (renderer
// withheld)" or "error: ..." .
extern const char* const kGpuScript;

// document.getElementById('contentFrame').contentWindow.<function>()
std::string page_turn_script(const std::string& function);

}  // namespace shell
