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

// Injected into every document of every frame: the kiosk key script
// (cdp/page_keys.h), without the zoom keys.
std::string key_script();

// Asks whether the content frame offers page turning, focuses it, and writes
// "__qm:caps pdf=1" or "pdf=0".
extern const char* const kProbeScript;

// Writes "__qm:gpu " and the WebGL renderer, "none", "webgl (renderer
// withheld)" or "error: ..." .
extern const char* const kGpuScript;

// document.getElementById('contentFrame').contentWindow.<function>()
std::string page_turn_script(const std::string& function);

}  // namespace shell
