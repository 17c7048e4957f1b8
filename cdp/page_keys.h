// The key script injected into every document of every frame of a kiosk
// window, shared by the server's content window and the browser shell.
#pragma once

#include <string>

namespace cdp {

// Escape, "+", "=" and "-" in a frame go to the top window as a "qm-key"
// message; the top window takes such a message only from its content frame
// (or a frame inside it) and replays it as its own key. Escape in the top
// window posts /api/browser/minimize on the Kiosk Manager ("/kiosk",
// "/kiosk/", "/ui/kiosk.html") and /api/kiosk/exit elsewhere; with
// `zoom_keys`, "+"/"=" and "-" post /api/zoom/in and /api/zoom/out outside the
// Kiosk Manager. The arrow keys are passed on into the content frame. The
// zoom-key switch is the script's first line.
std::string page_key_script(bool zoom_keys);

}  // namespace cdp
