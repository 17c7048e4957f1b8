/*
 * Asks nothing of the system; the false result means `PipelineCore::stop` skips the release.
 */
#include "edge/pipeline/fine_timer.h"

namespace edge {

bool request_fine_timer(spdlog::logger&) { return false; }

void release_fine_timer(spdlog::logger&) {}

}  // namespace edge
