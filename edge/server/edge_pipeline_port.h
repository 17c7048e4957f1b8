// The program's frame pipeline behind the server's pipeline interface.
#pragma once

#include <memory>

#include "edge/pipeline/pipeline.h"
#include "edge/server/pipeline_port.h"

namespace edge {

class EdgePipelinePort : public ServerPipeline {
 public:
  EdgePipelinePort(const EdgeConfig& cfg, PipelineCallbacks callbacks, PipelineEnv env);

  void set_diag_callbacks(PictureSink sink, ConsumersPredicate has_consumers) override;
  void set_setup_callbacks(PictureSink sink, ConsumersPredicate has_consumers) override;
  void set_camera_callbacks(PictureSink sink, ConsumersPredicate has_consumers, int stream_width,
                            int quality) override;
  void set_mask_callbacks(PictureSink sink, ConsumersPredicate has_consumers,
                          std::function<std::string()> mode) override;
  void start() override { _pipeline.start(); }
  void stop() override { _pipeline.stop(); }
  ojson get_health() const override { return _pipeline.get_health(); }
  void request_home() override { _pipeline.request_home(); }

  // The whole pipeline, for the route groups that need more of it.
  EdgePipeline& edge() { return _pipeline; }

 private:
  EdgePipeline _pipeline;
};

// Builds EdgePipelinePort objects over the machine's camera (or the video
// of QUILLMOTE_CAMERA_FILE), models and clocks.
PipelineFactory edge_pipeline_factory();

}  // namespace edge
