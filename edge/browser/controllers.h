// Which controller drives a browser window. The setting browser.controller
// names it: "shell" (CefControl and quillmote-shell), "chromium"
// (BrowserControl over DevTools), or "auto": the shell on Windows, Chromium
// everywhere else. browser.chromium_path names the Chromium program (empty:
// "chromium" on PATH).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "edge/browser/window_controller.h"
#include "edge/core/config.h"

namespace edge {

// Throws ValueError for a controller name the setting does not know.
std::unique_ptr<WindowController> make_window_controller(boost::asio::any_io_executor ex,
                                                         const EdgeConfig& cfg,
                                                         const std::string& profile_name);

}  // namespace edge
