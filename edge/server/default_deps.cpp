// The program's own parts behind the factory's slots.
#include <cstdlib>
#include <filesystem>

#include "edge/browser/controllers.h"
#include "edge/core/logging.h"
#include "edge/ops/audio.h"
#include "edge/ops/feedback.h"
#include "edge/ops/updates.h"
#include "edge/server/app_factory.h"

namespace edge {

namespace {

// Stands in while the frame pipeline is not part of the program: it never
// runs a thread and says so once, and its health shows every loop dead.
class UnbuiltPipeline : public ServerPipeline {
 public:
  void set_diag_callbacks(PictureSink, ConsumersPredicate) override {}
  void set_setup_callbacks(PictureSink, ConsumersPredicate) override {}
  void set_camera_callbacks(PictureSink, ConsumersPredicate, int, int) override {}
  void set_mask_callbacks(PictureSink, ConsumersPredicate, std::function<std::string()>) override {}
  void start() override {
    get_logger("edge.server")
        ->warn(
            "The frame pipeline is not part of this build: no camera, no tracking, no "
            "pointer messages");
  }
  void stop() override {}
  ojson get_health() const override {
    ojson dead = ojson{{"age_ms", nullptr}, {"alive", false}};
    return ojson{{"threads", ojson{{"capture", dead}, {"body", dead}, {"main", dead}}},
                 {"frames_processed", 0},
                 {"measured_fps", 0.0},
                 {"camera_ok", false}};
  }
  void request_home() override {}
};

}  // namespace

ServerDeps default_server_deps() {
  ServerDeps deps;
  deps.load_config = [] { return load_config(); };
  deps.pipeline_factory = [](const EdgeConfig&, PipelineCallbacks) {
    return std::make_shared<UnbuiltPipeline>();
  };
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
  deps.body_backend_probe = []() -> std::pair<bool, std::string> {
    return {false, "the GPU whole-body backend is not part of this build"};
  };
  deps.audio_routes = [](AppContext& ctx) {
    auto hub = ctx.hub;
    setup_audio_routes(*ctx.app, ctx.cfg, [hub](ojson m) { return hub->broadcast(std::move(m)); });
  };
  deps.update_routes = [](AppContext& ctx) { setup_update_routes(*ctx.app, *ctx.cfg); };
  deps.feedback_routes = [](AppContext& ctx) { setup_feedback_routes(*ctx.app, ctx.cfg); };
  return deps;
}

}  // namespace edge
