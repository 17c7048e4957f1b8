// The `pipeline` tuning section: how long the frame loop waits for an
// inference, how many failing passes end a thread, and how the body thread
// paces its retries of a backend that would not load.
#pragma once

#include "edge/core/settings_reader.h"

namespace edge {

struct PipelineTuning {
  double result_wait_ms = 0.0;           // greater than 0
  int max_failed_passes = 1;             // at least 1; the body thread's limit too
  double backend_retry_initial_s = 0.0;  // greater than 0
  double backend_retry_max_s = 0.0;      // greater than 0

  // Every key is required, with the settings reader's errors; ValueError
  // "pipeline.max_failed_passes must be at least 1 (got <n>)".
  static PipelineTuning from(const SettingsReader& section);
};

}  // namespace edge
