// The program's own parts behind the factory's slots.
#include <cstdlib>
#include <filesystem>

#include "edge/browser/controllers.h"
#include "edge/core/logging.h"
#include "edge/gpu/rtmw_runtime.h"
#include "edge/server/app_factory.h"
#include "edge/server/edge_pipeline_port.h"

namespace edge {

ServerDeps default_server_deps() {
  ServerDeps deps;
  deps.load_config = [] { return load_config(); };
  deps.pipeline_factory = edge_pipeline_factory();
  deps.window_factory = [](boost::asio::any_io_executor ex, const EdgeConfig& cfg,
                           const std::string& profile) -> std::shared_ptr<WindowController> {
    return make_window_controller(std::move(ex), cfg, profile);
  };
  deps.exit_process = [](int status) {
    spdlog::shutdown();
    std::_Exit(status);
  };
  deps.recording_present = [](const InstallPaths& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p.PROJECT_ROOT / "edge" / "recording", ec);
  };
  deps.body_backend_probe = [] { return probe(); };
  return deps;
}

}  // namespace edge
