/*
 * Reads the browser settings, settles "auto" by platform, and returns either a CefControl or a
 * BrowserControl with its setup filled from the installation paths. The caller owns the result.
 */
#include "edge/browser/controllers.h"

#include "edge/browser/browser_control.h"
#include "edge/browser/cef_control.h"
#include "edge/core/errors.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"

namespace edge {

std::unique_ptr<WindowController> make_window_controller(boost::asio::any_io_executor ex,
                                                         const EdgeConfig& cfg,
                                                         const std::string& profile_name) {
  SettingsReader browser(cfg.section("browser").get(), "browser");
  std::string controller = browser.text("controller");
  std::string chromium = browser.text("chromium_path");
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  // Replaced before the branches below, so "auto" takes the same path as the name written out.
  if (controller == "auto") controller = windows ? "shell" : "chromium";
  const InstallPaths& p = cfg.install_paths();
  if (controller == "shell") {
    ShellSetup setup;
    setup.project_root = p.project_root;
    setup.compiled = p.compiled;
    setup.shell_exe = p.shell_exe;
    setup.shell_cache = p.shell_cache;
    // Off Windows the two installation values set above are overwritten; the cache then lies under
    // data in the project root whether or not the product is compiled.
    if (!windows) {
      // The shell built from this checkout, with its Linux engine.
      setup.shell_exe = p.compiled ? p.project_root / "shell" / "quillmote-shell"
                                    : p.project_root / "build" / "shell" / "quillmote-shell";
      setup.shell_cache = p.project_root / "data" / "shell_cache";
    }
    return std::make_unique<CefControl>(ex, profile_name, setup);
  }
  if (controller == "chromium") {
    BrowserSetup setup;
    setup.project_root = p.project_root;
    setup.chromium_path = chromium;
    setup.is_linux = !windows;
    return std::make_unique<BrowserControl>(ex, profile_name, setup);
  }
  // Names are compared exactly, and there is no default controller for an unknown one.
  throw ValueError("browser.controller must be 'auto', 'shell' or 'chromium', found " +
                   py_repr(controller));
}

}  // namespace edge
