/*
 * Unwraps the context's pipeline port to the EdgePipeline inside it.
 */
#include "edge/api/current_pipeline.h"

#include "edge/core/errors.h"
#include "edge/server/edge_pipeline_port.h"

namespace edge {

std::shared_ptr<EdgePipeline> current_pipeline(const AppContext& ctx) {
  auto port = std::dynamic_pointer_cast<EdgePipelinePort>(ctx.pipeline);
  if (!port) throw RuntimeError("the frame pipeline is not part of this build");
  // Points at the pipeline but shares ownership of the port, so the port lives as long as the
  // caller holds this.
  return std::shared_ptr<EdgePipeline>(port, &port->edge());
}

}  // namespace edge
