// What the test-run routes use of the system-metrics sampler: start a run,
// collect it. The stand-in of a build without the sampler refuses every
// start with the sampler's own "missing sensors" text and collects nothing.
#pragma once

#include <memory>

#include "edge/core/json_io.h"

namespace edge {

class TestRunSampler {
 public:
  virtual ~TestRunSampler() = default;
  // Throws RuntimeError "System metrics sampler already running" or "System
  // metrics unavailable — missing sensors: ..."; a failed start changes
  // nothing.
  virtual void start() = 0;
  // {"interval_s", "ncpu", "sample_count", "samples", "summary"}.
  virtual ojson collect() = 0;
};

// The sampler of a build that has none.
std::unique_ptr<TestRunSampler> missing_metrics_sampler(double interval_s);

}  // namespace edge
