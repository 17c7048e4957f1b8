/*
 * Stands in for the system-metrics sampler: starting it fails with an explanation, yet collecting
 * still returns a complete, empty result. A test run can therefore be saved even though its
 * metrics never started.
 */
#include "edge/api/test_sampler.h"

#include <thread>

#include "edge/core/errors.h"

namespace edge {

namespace {

class MissingSampler : public TestRunSampler {
 public:
  explicit MissingSampler(double interval_s) : _interval_s(interval_s) {}
  void start() override {
    throw RuntimeError(
        "System metrics unavailable \xE2\x80\x94 missing sensors: the system-metrics sampler "
        "(processor load and temperature, GPU load, temperature and power) is not part of this "
        "build");
  }
  ojson collect() override {
    ojson summary = ojson::object();
    // Null marks a value as not measured, which a zero would not.
    for (const char* field : {"cpu_busy_pct", "server_cpu_pct", "cpu_temp_c", "gpu_busy_pct",
                              "gpu_temp_c", "gpu_power_w"}) {
      summary[field] = nullptr;
    }
    summary["error_count"] = 0;
    summary["first_error"] = nullptr;
    // hardware_concurrency may return 0 when the count is unknown; 1 is reported then.
    const unsigned n = std::thread::hardware_concurrency();
    return ojson{{"interval_s", _interval_s},
                 {"ncpu", n == 0 ? 1u : n},
                 {"sample_count", 0},
                 {"samples", ojson::array()},
                 {"summary", std::move(summary)}};
  }

 private:
  double _interval_s;
};

}  // namespace

// The interval is only echoed in the collected result; nothing is timed with it.
std::unique_ptr<TestRunSampler> missing_metrics_sampler(double interval_s) {
  return std::make_unique<MissingSampler>(interval_s);
}

}  // namespace edge
