/*
 * Samples CPU, GPU and power readings from the Linux proc and sys trees on a background thread and
 * sums them up as JSON. start finds the sensor files, failing if one is missing, then launches
 * run_thread, which appends one sample per interval until it is stopped or its time is up. collect
 * stops the thread, waits a limited time for it and returns the samples with their summary.
 * Sampler and thread share a Run object held by both, so a thread left behind still has valid
 * data. Its sample list is guarded by a lock.
 */
#include "edge/ops/system_metrics.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/named_thread.h"
#include "edge/core/text.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kThreadName = "system-metrics";
// Every sample starts with these keys as null, and summarize reports exactly these. A new reading
// needs its name here as well as a line in run_thread.
const char* const kReadings[] = {"cpu_busy_pct", "server_cpu_pct", "cpu_temp_c",
                                 "gpu_busy_pct", "gpu_temp_c",     "gpu_power_w"};

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.system_metrics");
  return logger;
}

std::string strip(const std::string& s) {
  auto a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return {};
  auto b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

[[noreturn]] void cannot_read(const fs::path& path, int e) {
  throw FileError("Cannot read " + path.string() + ": " + std::strerror(e),
                  std::error_code(e, std::generic_category()), path.string());
}

std::string read_whole(const fs::path& path) {
  // Opening a stream need not set errno, so it is cleared first to keep an older error out of the
  // message; ENOENT stands in when nothing was set.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) cannot_read(path, errno ? errno : ENOENT);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) cannot_read(path, errno ? errno : EIO);
  return s.str();
}

long long parse_integer(const std::string& text) {
  std::string s = strip(text);
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Up to 18 digits fit a long long, so stoll cannot overflow. Anything else, an empty file
  // included, is a ValueError quoting the text, which run_thread records in the sample.
  bool ok = i < s.size() && s.size() - i <= 18;
  for (std::size_t k = i; ok && k < s.size(); ++k) ok = s[k] >= '0' && s[k] <= '9';
  if (!ok) throw ValueError("not an integer: " + py_repr(text));
  return std::stoll(s);
}

long long read_sensor_int(const fs::path& path) { return parse_integer(read_sensor_text(path)); }

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The entries of `dir` whose names begin with `prefix`, sorted as text.
std::vector<fs::path> matching(const fs::path& dir, const std::string& prefix,
                               const std::string& suffix = {}) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code forms do not throw, so a directory that is missing or cannot be opened gives an
  // empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test comes first: it keeps the suffix position from going below zero and stops
    // prefix and suffix from overlapping.
    if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(it->path());
    }
  }
  // Directory order is unspecified, so sorting makes the choice of the first match repeatable. As
  // text, hwmon10 comes before hwmon2.
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return out;
}

// A check that fails, for example for lack of permission, counts as absent instead of throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The first of `dirs` whose "name" file reads `name` (unreadable ones skipped).
std::optional<fs::path> named(const std::vector<fs::path>& dirs, const std::string& name) {
  for (const auto& dir : dirs) {
    try {
      if (read_sensor_text(dir / "name") == name) return dir;
    } catch (const FileError&) {
    }
  }
  return std::nullopt;
}

// Gives the prefix of a sample's "error" text. It tells only two kinds apart, matching the two
// catch clauses of run_thread.
const char* kind_of(const std::exception& e) {
  if (dynamic_cast<const FileError*>(&e)) return "FileError";
  return "ValueError";
}

}  // namespace

// Wall time stamps the samples and monotonic time measures the run's length, so setting the system
// clock does not shorten or stretch a run. wait returns true when the stop was requested, which
// run_thread relies on to leave early.
MetricsClock MetricsClock::system() {
  MetricsClock c;
  c.wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  c.monotonic_s = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  c.wait = [](StopEvent& stop, double seconds) { return stop.wait_for(seconds); };
  return c;
}

std::string read_sensor_text(const fs::path& path) { return strip(read_whole(path)); }

// The numbers of hwmon directories can differ between boots, so a chip is found by the content of
// its "name" file.
std::optional<fs::path> hwmon_by_name(const MetricsRoots& roots, const std::string& name) {
  return named(matching(roots.sys / "class/hwmon", "hwmon"), name);
}

std::optional<fs::path> temp_input_by_label(const fs::path& hwmon_dir, const std::string& label) {
  auto labels = matching(hwmon_dir, "temp", "_label");
  for (const auto& file : labels) {
    try {
      if (read_sensor_text(file) == label) {
        std::string s = file.string();
        // Drops the six characters of "_label": temp3_label leads to temp3_input.
        return fs::path(s.substr(0, s.size() - 6) + "_input");
      }
    } catch (const FileError&) {
    }
  }
  // temp1_input is a fallback only for a chip without label files. If labels exist but none
  // matches, the result is none, so another sensor is not reported under the wanted name.
  if (!labels.empty()) return std::nullopt;
  fs::path first = hwmon_dir / "temp1_input";
  if (path_exists(first)) return first;
  return std::nullopt;
}

// Reads the first line of proc's stat, the sum over all CPUs, and returns total and idle ticks.
// Columns 3 and 4 are idle and iowait, and both count as idle: "cpu 100 0 50 800 50" gives 1000
// and 850. The values are running counts, so only differences between two reads mean anything.
std::pair<long long, long long> cpu_jiffies(const fs::path& path) {
  std::string text = read_whole(path);
  auto line = words(text.substr(0, text.find('\n')));
  std::vector<long long> n;
  for (std::size_t i = 1; i < line.size(); ++i) n.push_back(parse_integer(line[i]));
  if (n.size() < 5) throw IndexError("list index out of range");
  long long total = 0;
  for (long long v : n) total += v;
  return {total, n[3] + n[4]};
}

long long self_jiffies(const fs::path& path) {
  std::string text = read_sensor_text(path);
  // The process name stands in parentheses and may itself hold blanks or a ")", so fields are
  // counted from the last one. Skipping ")" and a blank makes the state field 0, and user and
  // system time fields 11 and 12.
  auto close = text.rfind(')');
  if (close == std::string::npos) throw ValueError("substring not found");
  auto fields = words(close + 2 <= text.size() ? text.substr(close + 2) : std::string());
  if (fields.size() < 13) throw IndexError("list index out of range");
  return parse_integer(fields[11]) + parse_integer(fields[12]);
}

// Goes through every sensor before failing, so one error names all that are missing. When it
// returns, all six paths are set, which is why start and run_thread can use at() on them.
SensorPaths discover_sensors(const MetricsRoots& roots) {
  SensorPaths paths;
  std::vector<std::string> missing;
  fs::path stat = roots.proc / "stat";
  if (path_exists(stat)) {
    paths["cpu_stat"] = stat;
  } else {
    missing.push_back(stat.string() + " (CPU load)");
  }
  paths["server_stat"] = roots.proc / "self/stat";
  if (auto k10 = hwmon_by_name(roots, "k10temp")) {
    if (auto tctl = temp_input_by_label(*k10, "Tctl")) {
      paths["cpu_temp"] = *tctl;
    } else {
      missing.push_back("Tctl temp input under " + k10->string());
    }
  } else {
    missing.push_back("hwmon named 'k10temp' (CPU temperature)");
  }
  std::optional<fs::path> device;
  // Names beginning with "card" include connectors as well as cards; the first entry whose device
  // has gpu_busy_percent is used.
  for (const auto& card : matching(roots.sys / "class/drm", "card")) {
    fs::path d = card / "device";
    if (path_exists(d) && path_exists(d / "gpu_busy_percent")) {
      device = d;
      break;
    }
  }
  if (!device) {
    missing.push_back("drm card device with gpu_busy_percent (GPU load)");
  } else {
    paths["gpu_busy"] = *device / "gpu_busy_percent";
    auto hwmon = named(matching(*device / "hwmon", "hwmon"), "amdgpu");
    if (!hwmon) {
      missing.push_back("amdgpu hwmon under " + device->string());
    } else {
      if (auto edge = temp_input_by_label(*hwmon, "edge")) {
        paths["gpu_temp"] = *edge;
      } else {
        missing.push_back("edge temp input under " + hwmon->string());
      }
      if (path_exists(*hwmon / "power1_average")) {
        paths["gpu_power"] = *hwmon / "power1_average";
      } else {
        missing.push_back("power1_average under " + hwmon->string());
      }
    }
  }
  if (!missing.empty()) {
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : "; ") + m;
    throw RuntimeError("System metrics unavailable \u2014 missing sensors: " + joined);
  }
  return paths;
}

// Reduces the samples to mean, max and min per reading, leaving nulls out. A reading without a
// single value becomes null, which also avoids a division by zero.
ojson summarize(const ojson& samples) {
  ojson summary = ojson::object();
  for (const char* key : kReadings) {
    std::vector<ojson> values;
    for (const auto& s : samples) {
      if (s.contains(key) && !s[key].is_null()) values.push_back(s[key]);
    }
    if (values.empty()) {
      summary[key] = nullptr;
      continue;
    }
    double sum = 0;
    for (const auto& v : values) sum += v.get<double>();
    auto less = [](const ojson& a, const ojson& b) { return a.get<double>() < b.get<double>(); };
    // Integers keep their type and only floats are rounded: GPU loads of 10, 20 and 25 give mean
    // 18.3, max 25 and min 10.
    auto round1 = [](const ojson& v) {
      return v.is_number_float() ? ojson(round_half_even(v.get<double>(), 1)) : v;
    };
    summary[key] = ojson{{"mean", round_half_even(sum / static_cast<double>(values.size()), 1)},
                         {"max", round1(*std::max_element(values.begin(), values.end(), less))},
                         {"min", round1(*std::min_element(values.begin(), values.end(), less))}};
  }
  int errors = 0;
  ojson first = nullptr;
  for (const auto& s : samples) {
    if (!s.contains("error")) continue;
    // Counts each failed sample but keeps only the first text.
    if (errors++ == 0) first = s["error"];
  }
  summary["error_count"] = errors;
  summary["first_error"] = first;
  return summary;
}

// What one run of the thread needs, copied in so that the thread never touches the sampler itself.
// Each start makes a new one, so a thread left over from an earlier run cannot add samples to the
// current one.
struct SystemMetricsSampler::Run {
  SensorPaths paths;
  double interval_s = 1.0;
  double max_duration_s = 40.0;
  std::int64_t started_ms = 0;
  MetricsClock clock;
  StopEvent stop;
  std::mutex lock;
  ojson samples = ojson::array();  // guarded by `lock`
  // Atomic because running() reads it without taking a lock.
  std::atomic<bool> alive{false};
  // Set when the thread has ended, so `collect` can wait with a limit.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
};

// hardware_concurrency may return 0 when the count is unknown, so at least 1 is reported. The
// empty Run lets collect work before any start, giving zero samples.
SystemMetricsSampler::SystemMetricsSampler(double interval_s, double max_duration_s,
                                           MetricsRoots roots, MetricsClock clock)
    : _interval_s(interval_s),
      _max_duration_s(max_duration_s),
      _roots(std::move(roots)),
      _clock(std::move(clock)),
      _ncpu(std::max(1u, std::thread::hardware_concurrency())),
      _run(std::make_shared<Run>()) {}

SystemMetricsSampler::~SystemMetricsSampler() {
  _run->stop.set();
  // The thread owns its share of the run; it ends at its next check.
  if (_thread.joinable()) _thread.detach();
}

// False before the first start, after collect has joined or detached the thread, and once the
// thread has ended by itself at its time limit.
bool SystemMetricsSampler::running() const { return _thread.joinable() && _run->alive.load(); }

void SystemMetricsSampler::start() {
  if (running()) throw RuntimeError("System metrics sampler already running");
  // Done before anything changes: if it throws, the earlier run and its samples are still there to
  // collect.
  SensorPaths paths = discover_sensors(_roots);
  // A thread that ended by itself is joined before the next run begins.
  if (_thread.joinable()) _thread.join();
  _paths = paths;
  auto run = std::make_shared<Run>();
  run->paths = _paths;
  run->interval_s = _interval_s;
  run->max_duration_s = _max_duration_s;
  run->clock = _clock;
  _started_ms = _clock.wall_ms();
  run->started_ms = _started_ms;
  // Set before the thread exists, so running() is true as soon as start returns, unless the thread
  // has already ended.
  run->alive = true;
  _run = run;
  _thread = start_named_thread(
      kThreadName, [run] { run_thread(run); }, "edge.system_metrics");
  log()->info("System metrics sampling started ({}s interval, cpu_temp={} gpu_busy={})",
              fixed(_interval_s, 1), _paths.at("cpu_temp").string(),
              _paths.at("gpu_busy").string());
}

// Can be called again without a new start and then returns the samples of the same run.
ojson SystemMetricsSampler::collect() {
  std::shared_ptr<Run> run = _run;
  run->stop.set();
  if (_thread.joinable()) {
    bool ended;
    {
      std::unique_lock<std::mutex> lock(run->done_mutex);
      // The thread may be held up in a slow sensor read, so the wait is limited: an interval of
      // 1.0 s allows 3.0 s. After that the thread is detached and ends on its own.
      ended = run->done_cv.wait_for(lock, std::chrono::duration<double>(_interval_s + 2.0),
                                    [&] { return run->done; });
    }
    if (ended) {
      _thread.join();
    } else {
      _thread.detach();
    }
  }
  ojson samples;
  {
    // Needed even after the wait, because a detached thread may still be adding a sample.
    std::lock_guard<std::mutex> lock(run->lock);
    samples = run->samples;
  }
  return ojson{{"interval_s", _interval_s},
               {"ncpu", _ncpu},
               {"sample_count", samples.size()},
               {"samples", samples},
               {"summary", summarize(samples)}};
}

void SystemMetricsSampler::run_thread(std::shared_ptr<Run> run) {
  // Marks the run ended on every way out, a death included (the wrapper
  // logs that after this has run).
  struct Ended {
    Run& run;
    ~Ended() {
      run.alive = false;
      {
        // Changed under the mutex so that collect cannot miss the wake-up between testing done and
        // going to sleep.
        std::lock_guard<std::mutex> lock(run.done_mutex);
        run.done = true;
      }
      run.done_cv.notify_all();
    }
  } ended{*run};
  const SensorPaths& p = run->paths;
  // CPU figures are differences, so a first reading is taken before the loop and the first sample
  // already has one to compare with. This is outside the try below: a failure here ends the run
  // without samples.
  auto [prev_total, prev_idle] = cpu_jiffies(p.at("cpu_stat"));
  long long prev_self = self_jiffies(p.at("server_stat"));
  const double hz = static_cast<double>(clock_ticks_per_second());
  const double deadline = run->clock.monotonic_s() + run->max_duration_s;
  while (!run->stop.is_set() && run->clock.monotonic_s() < deadline) {
    // The wait comes first, so samples lie at the end of each interval, and a stop leaves at once
    // without a partial sample. The time limit is tested before the wait, so the last sample can
    // fall up to about one interval after it.
    if (run->clock.wait(run->stop, run->interval_s)) break;
    ojson sample{{"t_ms", run->clock.wall_ms() - run->started_ms}};
    // Readings taken before a failure are kept and the rest stay null: if cpu_temp cannot be read,
    // both CPU loads remain and the other four are null.
    for (const char* key : kReadings) sample[key] = nullptr;
    try {
      auto [total, idle] = cpu_jiffies(p.at("cpu_stat"));
      long long d_total = total - prev_total;
      // If the counters did not advance there is nothing to divide by and the load stays null. For
      // 400 ticks in total with 300 idle, busy is 0.25 and the sample says 25.0.
      if (d_total > 0) {
        double busy = 1.0 - static_cast<double>(idle - prev_idle) / static_cast<double>(d_total);
        sample["cpu_busy_pct"] = round_half_even(busy * 100.0, 1);
      }
      prev_total = total;
      prev_idle = idle;
      long long cur_self = self_jiffies(p.at("server_stat"));
      // Ticks divided by hz are CPU seconds, and these are set against the interval: 50 ticks at
      // 100 per second over 1.0 s give 50.0. One full core is 100, so a process with several busy
      // threads can exceed it.
      sample["server_cpu_pct"] = round_half_even(
          static_cast<double>(cur_self - prev_self) / hz / run->interval_s * 100.0, 1);
      prev_self = cur_self;
      // hwmon gives temperatures in thousandths of a degree, so 61500 becomes 61.5.
      sample["cpu_temp_c"] =
          round_half_even(static_cast<double>(read_sensor_int(p.at("cpu_temp"))) / 1000.0, 1);
      sample["gpu_busy_pct"] = read_sensor_int(p.at("gpu_busy"));
      sample["gpu_temp_c"] =
          round_half_even(static_cast<double>(read_sensor_int(p.at("gpu_temp"))) / 1000.0, 1);
      // hwmon gives power in microwatts, so 35120000 becomes 35.12.
      sample["gpu_power_w"] =
          round_half_even(static_cast<double>(read_sensor_int(p.at("gpu_power"))) / 1000000.0, 2);
    } catch (const FileError& e) {
      sample["error"] = std::string(kind_of(e)) + ": " + e.what();
      log()->warn("System metrics sample failed: {}", e.what());
    } catch (const ValueError& e) {
      sample["error"] = std::string(kind_of(e)) + ": " + e.what();
      log()->warn("System metrics sample failed: {}", e.what());
    }
    // Taken only for the append, after all sensor reads, so a slow sensor does not hold up collect
    // while it copies the samples. A failed sample is stored too, with its "error".
    std::lock_guard<std::mutex> lock(run->lock);
    run->samples.push_back(std::move(sample));
  }
}

}  // namespace edge
