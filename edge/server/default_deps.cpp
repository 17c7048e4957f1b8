// The program's own parts behind the factory's slots.
#include <cstdlib>
#include <filesystem>

#include "edge/browser/controllers.h"
#include "edge/core/logging.h"
#include "edge/gpu/rtmw_runtime.h"
#include "edge/ops/feedback.h"
#include "edge/ops/updates.h"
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
  // The Studio's code is linked into the program (its route group); what the
  // install holds of it is the Kiosk Manager's Recording Studio page.
  deps.recording_present = [](const InstallPaths& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p.project_root / kRecordingStudioPage, ec);
  };
  deps.body_backend_probe = [] { return probe(); };
  deps.update_routes = [](AppContext& ctx) {
    std::weak_ptr<AppContext> weak = ctx.weak_from_this();
    return update_routes(*ctx.cfg, [weak] {
      if (auto c = weak.lock()) c->shutdown_event->set();
    });
  };
  deps.feedback_routes = [](AppContext& ctx) { return feedback_routes(ctx.cfg); };
  return deps;
}

}  // namespace edge
