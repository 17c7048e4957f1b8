// The system-metrics sampler: while a test run records, a thread of its own
// samples the load of all processor cores, this process's processor use, the
// processor temperature and the GPU's load, temperature and power from procfs
// and sysfs (AMD's k10temp and amdgpu sensors), and hands back the samples
// with a summary. A reading that cannot be taken stays null, never zero.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "edge/core/json_io.h"
#include "edge/core/stop_event.h"

namespace edge {

// Where the sensors are read: the procfs and sysfs roots (tests hand in
// folders of their own).
struct MetricsRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
};

// The sampler's times: the wall clock for the stamps, the monotonic clock for
// the time limit, and the wait between samples (on the stop event).
struct MetricsClock {
  std::function<std::int64_t()> wall_ms;
  std::function<double()> monotonic_s;
  std::function<bool(StopEvent& stop, double seconds)> wait;
  static MetricsClock system();
};

// Sensor key -> file: cpu_stat, server_stat, cpu_temp, gpu_busy, gpu_temp, gpu_power.
using SensorPaths = std::map<std::string, std::filesystem::path>;

// Finds every sensor by name; RuntimeError "System metrics unavailable —
// missing sensors: ..." naming each one that is missing.
SensorPaths discover_sensors(const MetricsRoots& roots = {});

// The summary of a list of samples: per reading {"mean", "max", "min"} or
// null, then "error_count" and "first_error".
ojson summarize(const ojson& samples);

// The file readers (FileError when a file cannot be read, ValueError for a
// value that is not an integer).
std::string read_sensor_text(const std::filesystem::path& path);
std::optional<std::filesystem::path> hwmon_by_name(const MetricsRoots& roots,
                                                   const std::string& name);
std::optional<std::filesystem::path> temp_input_by_label(const std::filesystem::path& hwmon_dir,
                                                         const std::string& label);
// (total, idle) of the aggregate line of /proc/stat; IndexError for fewer than
// five numbers.
std::pair<long long, long long> cpu_jiffies(const std::filesystem::path& path);
// User plus system time of /proc/self/stat; IndexError for a line with fewer
// than thirteen fields after the command name.
long long self_jiffies(const std::filesystem::path& path);

// Clock ticks per second of the processor counters.
long clock_ticks_per_second();

class SystemMetricsSampler {
 public:
  explicit SystemMetricsSampler(double interval_s = 1.0, double max_duration_s = 40.0,
                                MetricsRoots roots = {},
                                MetricsClock clock = MetricsClock::system());
  ~SystemMetricsSampler();
  SystemMetricsSampler(const SystemMetricsSampler&) = delete;
  SystemMetricsSampler& operator=(const SystemMetricsSampler&) = delete;

  // True while a sampling thread exists and runs.
  bool running() const;
  // Resolves the sensors and starts the "system-metrics" thread.
  // RuntimeError "System metrics sampler already running" or the
  // missing-sensors message; a failed start changes nothing.
  void start();
  // Stops the thread (waiting at most interval + 2 s) and returns
  // {"interval_s", "ncpu", "sample_count", "samples", "summary"}.
  ojson collect();

  int ncpu() const { return _ncpu; }

 private:
  struct Run;
  static void run_thread(std::shared_ptr<Run> run);

  double _interval_s;
  double _max_duration_s;
  MetricsRoots _roots;
  MetricsClock _clock;
  int _ncpu;
  SensorPaths _paths;
  std::int64_t _started_ms = 0;
  // The current run: its samples, stop event and thread state, shared with
  // its thread so that a thread left behind by `collect` stays safe.
  std::shared_ptr<Run> _run;
  std::thread _thread;
};

}  // namespace edge
