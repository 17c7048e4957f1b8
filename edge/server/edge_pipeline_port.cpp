/*
 * Hands construction and the picture callbacks straight to the wrapped pipeline, and supplies the
 * factory through which the server receives that pipeline as a ServerPipeline.
 */
#include "edge/server/edge_pipeline_port.h"

namespace edge {

// Takes the callback bundle apart into the pipeline's positional arguments, so their order here
// must match that constructor. The bundle arrives by value, so each member can be moved out once
// without touching the caller's copy.
EdgePipelinePort::EdgePipelinePort(const EdgeConfig& cfg, PipelineCallbacks cb, PipelineEnv env)
    : _pipeline(cfg, std::move(cb.on_broadcast), std::move(cb.on_click), std::move(cb.on_gesture),
                std::move(cb.on_cursor_move), std::move(cb.wants_diagnostics), std::move(env)) {}

void EdgePipelinePort::set_diag_callbacks(PictureSink sink, ConsumersPredicate has_consumers) {
  _pipeline.set_diag_callbacks(std::move(sink), std::move(has_consumers));
}

void EdgePipelinePort::set_setup_callbacks(PictureSink sink, ConsumersPredicate has_consumers) {
  _pipeline.set_setup_callbacks(std::move(sink), std::move(has_consumers));
}

void EdgePipelinePort::set_camera_callbacks(PictureSink sink, ConsumersPredicate has_consumers,
                                            int stream_width, int quality) {
  _pipeline.set_camera_callbacks(std::move(sink), std::move(has_consumers), stream_width, quality);
}

void EdgePipelinePort::set_mask_callbacks(PictureSink sink, ConsumersPredicate has_consumers,
                                          std::function<std::string()> mode) {
  _pipeline.set_mask_callbacks(std::move(sink), std::move(has_consumers), std::move(mode));
}

PipelineFactory edge_pipeline_factory() {
  return [](const EdgeConfig& cfg, PipelineCallbacks callbacks) -> std::shared_ptr<ServerPipeline> {
    // The environment is read inside the lambda, once for each pipeline built, not when the
    // factory is made.
    return std::make_shared<EdgePipelinePort>(cfg, std::move(callbacks),
                                              PipelineEnv::from_environment());
  };
}

}  // namespace edge
