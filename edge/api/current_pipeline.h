// How the operator routes reach the EdgePipeline that is current when a
// request runs (a capture-mode switch replaces it).
#pragma once

#include <memory>

#include "edge/pipeline/pipeline.h"
#include "edge/server/app_context.h"

namespace edge {

// The EdgePipeline current in `ctx`, kept alive for the caller across a
// rebuild; RuntimeError "the frame pipeline is not part of this build" when
// the server runs another pipeline.
std::shared_ptr<EdgePipeline> current_pipeline(const AppContext& ctx);

}  // namespace edge
