// The program's frame pipeline behind the server's pipeline interface, and
// the way the operator routes reach the EdgePipeline that is current when a
// request runs (a capture-mode switch replaces it).
#pragma once

#include <functional>
#include <memory>

#include "edge/pipeline/pipeline.h"
#include "edge/server/app_context.h"
#include "edge/server/pipeline_port.h"

namespace edge {

class EdgeServerPipeline : public ServerPipeline {
 public:
  explicit EdgeServerPipeline(std::unique_ptr<EdgePipeline> pipeline);

  void set_diag_callbacks(PictureSink sink, ConsumersPredicate has_consumers) override;
  void set_setup_callbacks(PictureSink sink, ConsumersPredicate has_consumers) override;
  void set_camera_callbacks(PictureSink sink, ConsumersPredicate has_consumers, int stream_width,
                            int quality) override;
  void set_mask_callbacks(PictureSink sink, ConsumersPredicate has_consumers,
                          std::function<std::string()> mode) override;
  void start() override;
  void stop() override;
  ojson get_health() const override;
  void request_home() override;

  EdgePipeline& edge() { return *_pipeline; }

 private:
  std::unique_ptr<EdgePipeline> _pipeline;
};

// Builds EdgeServerPipelines over the environment `make_env` gives for each
// one (the product's camera and models by default).
PipelineFactory edge_pipeline_factory(
    std::function<PipelineEnv()> make_env = &PipelineEnv::from_environment);

// The EdgePipeline current in `ctx`, kept alive for the caller across a
// rebuild; RuntimeError "the frame pipeline is not part of this build" when
// the server runs another pipeline.
std::shared_ptr<EdgePipeline> current_pipeline(const AppContext& ctx);

}  // namespace edge
