#include "cdp/browser.h"
#include "cdp/errors.h"

namespace cdp {

// The DevTools pipe hands the browser two extra descriptors (3 and 4), which
// this launcher does only on Linux; on Windows the content window runs in the
// embedded browser shell instead.
std::vector<std::string> launcher_switches(const LaunchOptions&, const std::string&, bool) {
  return {};
}

bool display_available() { return true; }

void Browser::remove_temp_profile() {}

asio::awaitable<std::shared_ptr<Browser>> Browser::launch(asio::any_io_executor, LaunchOptions) {
  throw LaunchError("launching Chromium over the DevTools pipe is available on Linux only");
  co_return nullptr;
}

}  // namespace cdp
