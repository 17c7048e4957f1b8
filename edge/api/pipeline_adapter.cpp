#include "edge/api/pipeline_adapter.h"

#include "edge/core/errors.h"

namespace edge {

EdgeServerPipeline::EdgeServerPipeline(std::unique_ptr<EdgePipeline> pipeline)
    : _pipeline(std::move(pipeline)) {}

void EdgeServerPipeline::set_diag_callbacks(PictureSink sink, ConsumersPredicate has_consumers) {
  _pipeline->set_diag_callbacks(std::move(sink), std::move(has_consumers));
}

void EdgeServerPipeline::set_setup_callbacks(PictureSink sink, ConsumersPredicate has_consumers) {
  _pipeline->set_setup_callbacks(std::move(sink), std::move(has_consumers));
}

void EdgeServerPipeline::set_camera_callbacks(PictureSink sink, ConsumersPredicate has_consumers,
                                              int stream_width, int quality) {
  _pipeline->set_camera_callbacks(std::move(sink), std::move(has_consumers), stream_width, quality);
}

void EdgeServerPipeline::set_mask_callbacks(PictureSink sink, ConsumersPredicate has_consumers,
                                            std::function<std::string()> mode) {
  _pipeline->set_mask_callbacks(std::move(sink), std::move(has_consumers), std::move(mode));
}

void EdgeServerPipeline::start() { _pipeline->start(); }
void EdgeServerPipeline::stop() { _pipeline->stop(); }
ojson EdgeServerPipeline::get_health() const { return _pipeline->get_health(); }
void EdgeServerPipeline::request_home() { _pipeline->request_home(); }

PipelineFactory edge_pipeline_factory(std::function<PipelineEnv()> make_env) {
  return [make_env = std::move(make_env)](const EdgeConfig& cfg, PipelineCallbacks cb) {
    auto pipeline = std::make_unique<EdgePipeline>(
        cfg, std::move(cb.on_broadcast), std::move(cb.on_click), std::move(cb.on_gesture),
        std::move(cb.on_cursor_move), std::move(cb.wants_diagnostics), make_env());
    return std::make_shared<EdgeServerPipeline>(std::move(pipeline));
  };
}

std::shared_ptr<EdgePipeline> current_pipeline(const AppContext& ctx) {
  auto ours = std::dynamic_pointer_cast<EdgeServerPipeline>(ctx.pipeline);
  if (!ours) throw RuntimeError("the frame pipeline is not part of this build");
  return std::shared_ptr<EdgePipeline>(ours, &ours->edge());
}

}  // namespace edge
