/*
 * Builds the tuning record from one settings section: the reader checks the positive numbers, the
 * pass limit is checked here, and a bad value throws before any record is returned.
 */
#include "edge/pipeline/pipeline_tuning.h"

#include <string>

#include "edge/core/errors.h"

namespace edge {

PipelineTuning PipelineTuning::from(const SettingsReader& s) {
  PipelineTuning t;
  t.result_wait_ms = s.positive("result_wait_ms");
  t.max_failed_passes = s.integer("max_failed_passes");
  if (t.max_failed_passes < 1) {
    throw ValueError(s.path("max_failed_passes") + " must be at least 1 (got " +
                     std::to_string(t.max_failed_passes) + ")");
  }
  t.backend_retry_initial_s = s.positive("backend_retry_initial_s");
  t.backend_retry_max_s = s.positive("backend_retry_max_s");
  return t;
}

}  // namespace edge
