/*
 * Checks the metrics sampler from sensor discovery and counter parsing up to complete recorded
 * runs. Most runs read a temporary procfs and sysfs tree and use a clock whose waits return at
 * once, so forty seconds of sampling pass in moments with exact results. The clock's hook rewrites
 * the tree on the sampling thread just before a sample, which lets a test choose what that sample
 * reads. A run is started, left to end by itself or held in its wait, and then read through
 * collect(). The last test uses real counters and real time, so it checks bounds instead of exact
 * values.
 */
#include "edge/ops/system_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "edge/core/errors.h"
#include "tests/edge/ops/ops_fixtures.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;
using testing::write_file;

// A procfs and sysfs tree of an AMD machine: k10temp and amdgpu sensors.
struct FakeMachine {
  // Declared first because the paths below are built from it in declaration order.
  TempFolder tmp;
  MetricsRoots roots{tmp / "proc", tmp / "sys"};
  fs::path k10 = tmp / "sys/class/hwmon/hwmon10";
  fs::path device = tmp / "sys/class/drm/card0/device";
  fs::path gpu_hwmon = device / "hwmon/hwmon3";

  FakeMachine() {
    set_counters(1000, 800, 500);
    write_file(k10 / "name", "k10temp\n");
    write_file(k10 / "temp1_label", "Tctl\n");
    // Thousandths of a degree: 45250 is 45.25, which a sample reports as 45.2.
    write_file(k10 / "temp1_input", "45250\n");
    write_file(k10 / "temp3_label", "Tccd1\n");
    // A second k10temp folder with a label but no input file. Discovery has to settle on hwmon10,
    // which comes first in text order.
    write_file(tmp / "sys/class/hwmon/hwmon2/name", "k10temp\n");
    write_file(tmp / "sys/class/hwmon/hwmon2/temp1_label", "Tctl\n");
    write_file(device / "gpu_busy_percent", "37\n");
    write_file(gpu_hwmon / "name", "amdgpu\n");
    write_file(gpu_hwmon / "temp1_label", "edge\n");
    write_file(gpu_hwmon / "temp1_input", "61000\n");
    // Microwatts: 35123456 becomes 35.12 W in a sample and 35.1 in the summary.
    write_file(gpu_hwmon / "power1_average", "35123456\n");
  }
  // The aggregate processor line (user, nice, system, idle, iowait, ...) and
  // this process's user + system ticks.
  void set_counters(long long total, long long idle, long long self) {
    // Splits the totals over the fields of the line. For a total of 1000 with 800 idle, user is
    // 200, idle 790 and iowait 10; the reader counts iowait as idle, so it gets back 800 and 1000.
    long long busy = total - idle;
    write_file(roots.proc / "stat", "cpu  " + std::to_string(busy) + " 0 0 " +
                                        std::to_string(idle - 10) +
                                        " 10 0 0 0 0 0\n"
                                        "cpu0 1 2 3 4 5 6 7 8 9 10\n");
    // The process name contains spaces and parentheses, so fields can be counted only after the
    // last ")". The user and system ticks add up to `self`: 480 + 20 for 500.
    write_file(roots.proc / "self/stat",
               "4242 (quill ) (mote) S 1 4242 4242 0 -1 4194560 100 0 0 0 " +
                   std::to_string(self - 20) + " 20 0 0 20 0 12 0 1234 5678 9\n");
  }
};

// A clock whose waits take no time: each moves both clocks by the interval;
// `before_sample` runs on the sampling thread before each sample.
struct InstantClock {
  // The clocks are atomic because the sampling thread moves them while the test's thread may read
  // them.
  std::atomic<long long> wall{1'700'000'000'000};
  std::atomic<long long> mono_us{5'000'000};
  std::atomic<int> waits{0};
  std::atomic<bool> hold{false};  // true: a wait blocks until stopped
  std::function<void(int)> before_sample = [](int) {};

  // The functions capture `this`, so the InstantClock must outlive the sampler; the tests declare
  // it first.
  MetricsClock clock() {
    MetricsClock c;
    c.wall_ms = [this] { return wall.load(); };
    c.monotonic_s = [this] { return static_cast<double>(mono_us.load()) / 1e6; };
    c.wait = [this](StopEvent& stop, double seconds) {
      // Blocks on the stop event itself, so a stop request ends the wait long before the hour is
      // over.
      if (hold) return stop.wait_for(3600.0);
      if (stop.is_set()) return true;
      wall += static_cast<long long>(seconds * 1000);
      mono_us += static_cast<long long>(seconds * 1e6);
      // Runs after the clocks have moved and before the sample is read. Its argument counts from
      // 1, so n == 2 prepares samples[1].
      before_sample(++waits);
      return stop.is_set();
    };
    return c;
  }
};

// Gives up after about two seconds (400 waits of 5 ms) without failing, so callers check the
// outcome themselves.
void wait_until_ended(const SystemMetricsSampler& s) {
  for (int i = 0; i < 400 && s.running(); ++i) std::this_thread::sleep_for(5ms);
}

// Without samples the summary values are null, not zero. The processor count is taken from the
// sampler because it differs between machines.
TEST(SystemMetrics, CollectBeforeAnyStartIsAnEmptyRecord) {
  SystemMetricsSampler sampler;
  EXPECT_EQ(
      sampler.collect().dump(),
      "{\"interval_s\":1.0,\"ncpu\":" + std::to_string(sampler.ncpu()) +
          ",\"sample_count\":0,\"samples\":[],\"summary\":{\"cpu_busy_pct\":null,"
          "\"server_cpu_pct\":null,\"cpu_temp_c\":null,\"gpu_busy_pct\":null,"
          "\"gpu_temp_c\":null,\"gpu_power_w\":null,\"error_count\":0,\"first_error\":null}}");
  EXPECT_FALSE(sampler.running());
}

// Both outcomes pass, since the sensors depend on the machine: either they are found, or the error
// starts with the fixed text.
TEST(SystemMetrics, ThisMachineHasItsSensorsOrNamesTheMissingOnes) {
  try {
    SensorPaths found = discover_sensors();
    std::cout << "sensors found:";
    for (const auto& [key, path] : found) std::cout << " " << key << "=" << path.string();
    std::cout << "\n";
  } catch (const RuntimeError& e) {
    std::string m = e.what();
    std::cout << m << "\n";
    EXPECT_EQ(m.rfind("System metrics unavailable \u2014 missing sensors: ", 0), 0u);
  }
}

TEST(SystemMetrics, SamplesEveryIntervalAndStopsByItselfAfterTheLimit) {
  FakeMachine m;
  InstantClock ic;
  long long self = 500, total = 1000, idle = 800;
  ic.before_sample = [&](int) {
    // Per interval, 25 of 100 ticks are idle, giving 75.0 percent busy. The process gains 150
    // ticks in one second; at 100 ticks per second that is 150.0 percent, as the value is not
    // divided by the number of processors.
    total += 100;
    idle += 25;
    self += 150;  // one and a half cores
    m.set_counters(total, idle, self);
  };
  SystemMetricsSampler sampler(1.0, 40.0, m.roots, ic.clock());
  testing::LogCapture log("edge.system_metrics");
  sampler.start();
  wait_until_ended(sampler);
  EXPECT_FALSE(sampler.running());
  EXPECT_EQ(log.lines().at(0), "INFO System metrics sampling started (1.0s interval, cpu_temp=" +
                                   (m.k10 / "temp1_input").string() +
                                   " gpu_busy=" + (m.device / "gpu_busy_percent").string() + ")");
  ojson record = sampler.collect();
  // A 40 s limit at one sample per second gives 40 samples, the last at t_ms 40000.
  ASSERT_EQ(record["sample_count"], 40);
  const ojson& samples = record["samples"];
  EXPECT_EQ(samples[0].dump(),
            R"({"t_ms":1000,"cpu_busy_pct":75.0,"server_cpu_pct":150.0,"cpu_temp_c":45.2,)"
            R"("gpu_busy_pct":37,"gpu_temp_c":61.0,"gpu_power_w":35.12})");
  EXPECT_EQ(samples[39]["t_ms"], 40000);
  // The mean is a decimal number, while max and min keep the integer type of the readings.
  EXPECT_EQ(record["summary"]["gpu_busy_pct"].dump(), R"({"mean":37.0,"max":37,"min":37})");
  EXPECT_EQ(record["summary"]["error_count"], 0);
  // A second collect returns the same samples; a new start discards them.
  EXPECT_EQ(sampler.collect()["samples"], samples);
  // The clock has moved on by 40 s, yet t_ms begins at 1000 again: times count from the latest
  // start.
  sampler.start();
  wait_until_ended(sampler);
  EXPECT_EQ(sampler.collect()["samples"][0]["t_ms"], 1000);
}

TEST(SystemMetrics, UnchangedTotalsLeaveTheLoadNullAndAVanishedFileRecordsAnError) {
  FakeMachine m;
  InstantClock ic;
  ic.before_sample = [&](int n) {
    // The file is missing for the second and third samples and back for the fourth, so exactly
    // samples[1] and samples[2] carry an error.
    if (n == 2) fs::remove(m.gpu_hwmon / "temp1_input");
    if (n == 4) write_file(m.gpu_hwmon / "temp1_input", "62000");
  };
  SystemMetricsSampler sampler(1.0, 5.0, m.roots, ic.clock());
  testing::LogCapture log("edge.system_metrics");
  sampler.start();
  wait_until_ended(sampler);
  ojson r = sampler.collect();
  ASSERT_EQ(r["sample_count"], 5);
  const ojson& s = r["samples"];
  // The counters did not change, so there is no total to divide by and the load is null. The
  // process's share is measured against the clock and is a true 0.0.
  EXPECT_TRUE(s[0]["cpu_busy_pct"].is_null());
  EXPECT_EQ(s[0]["server_cpu_pct"], 0.0);
  for (int i : {1, 2}) {
    EXPECT_EQ(s[i]["gpu_busy_pct"], 37);
    EXPECT_EQ(s[i]["cpu_temp_c"], 45.2);
    EXPECT_TRUE(s[i]["gpu_temp_c"].is_null());
    // The power file is still there, but it is read after the temperature, so the failure leaves
    // it null. Readings taken before the failure are kept.
    EXPECT_TRUE(s[i]["gpu_power_w"].is_null());
    EXPECT_EQ(s[i]["error"].get<std::string>().rfind("FileError: Cannot read ", 0), 0u);
  }
  EXPECT_FALSE(s[3].contains("error"));
  EXPECT_EQ(r["summary"]["error_count"], 2);
  EXPECT_EQ(r["summary"]["first_error"], s[1]["error"]);
  // The mean covers the three samples that have a value: (61 + 62 + 62) / 3 = 61.67, rounded to
  // 61.7.
  EXPECT_EQ(r["summary"]["gpu_temp_c"].dump(), R"({"mean":61.7,"max":62.0,"min":61.0})");
  EXPECT_EQ(r["summary"]["gpu_power_w"].dump(), R"({"mean":35.1,"max":35.1,"min":35.1})");
  int warnings = 0;
  for (const auto& l : log.lines())
    warnings += l.rfind("WARNING System metrics sample failed: ", 0) == 0;
  EXPECT_EQ(warnings, 2);
}

// Unlike a vanished sensor file, a malformed counter line is not recorded in a sample: it ends the
// thread. The two samples taken before it stay available, and the third is not stored.
TEST(SystemMetrics, AMalformedCounterLineEndsTheThreadAndKeepsItsSamples) {
  FakeMachine m;
  InstantClock ic;
  ic.before_sample = [&](int n) {
    if (n == 3) write_file(m.roots.proc / "stat", "cpu 1 2 3\n");
  };
  SystemMetricsSampler sampler(1.0, 40.0, m.roots, ic.clock());
  testing::LogCapture log("edge.system_metrics");
  sampler.start();
  wait_until_ended(sampler);
  EXPECT_FALSE(sampler.running());
  EXPECT_EQ(sampler.collect()["sample_count"], 2);
  EXPECT_NE(testing::log_text(log).find("ERROR THREAD DIED: system-metrics\n"), std::string::npos);
}

// With `hold` set the thread stays in its first wait, which comes before the first sample; so the
// record is empty, and collect() has to wake the thread to return within a second.
TEST(SystemMetrics, StartWhileRunningIsRefusedAndCollectEndsTheWaitAtOnce) {
  FakeMachine m;
  InstantClock ic;
  ic.hold = true;
  SystemMetricsSampler sampler(1.0, 40.0, m.roots, ic.clock());
  sampler.start();
  EXPECT_TRUE(sampler.running());
  EXPECT_EQ(testing::error_of([&] { sampler.start(); }), "System metrics sampler already running");
  auto t0 = std::chrono::steady_clock::now();
  ojson r = sampler.collect();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(r["sample_count"], 0);
  EXPECT_FALSE(sampler.running());
}

TEST(SystemMetrics, AFailedStartChangesNothing) {
  FakeMachine m;
  InstantClock ic;
  SystemMetricsSampler sampler(1.0, 3.0, m.roots, ic.clock());
  sampler.start();
  wait_until_ended(sampler);
  // Makes discovery fail on the second start. The three samples of the first run must survive, so
  // a start may discard them only after the sensors are found.
  fs::remove(m.device / "gpu_busy_percent");
  EXPECT_THROW(sampler.start(), RuntimeError);
  EXPECT_EQ(sampler.collect()["sample_count"], 3);
}

TEST(SensorDiscovery, NamesEveryMissingSensorInOrder) {
  TempFolder empty;
  MetricsRoots roots{empty / "proc", empty / "sys"};
  // Missing sensors are gathered into one message, joined by semicolons, instead of stopping at
  // the first. Without a graphics device its own hwmon files are not listed.
  EXPECT_EQ(testing::error_of([&] { discover_sensors(roots); }),
            "System metrics unavailable \u2014 missing sensors: " + (empty / "proc/stat").string() +
                " (CPU load); hwmon named 'k10temp' (CPU temperature); drm card device with "
                "gpu_busy_percent (GPU load)");
  FakeMachine m;
  SensorPaths p = discover_sensors(m.roots);
  EXPECT_EQ(p.at("cpu_temp"), m.k10 / "temp1_input");  // hwmon10 sorts before hwmon2
  EXPECT_EQ(p.at("server_stat"), m.roots.proc / "self/stat");
  fs::remove(m.gpu_hwmon / "power1_average");
  EXPECT_EQ(testing::error_of([&] { discover_sensors(m.roots); }),
            "System metrics unavailable \u2014 missing sensors: power1_average under " +
                m.gpu_hwmon.string());
  fs::remove(m.gpu_hwmon / "temp1_label");
  // power1_average is still missing here, but the message names just the hwmon: files inside it
  // are looked for once a folder named amdgpu is found.
  write_file(m.gpu_hwmon / "name", "radeon");
  EXPECT_EQ(
      testing::error_of([&] { discover_sensors(m.roots); }),
      "System metrics unavailable \u2014 missing sensors: amdgpu hwmon under " + m.device.string());
}

TEST(SensorDiscovery, TemperatureInputsAreFoundByLabel) {
  TempFolder t;
  write_file(t / "a/temp1_label", "Tdie");
  write_file(t / "a/temp1_input", "1");
  // An existing label that doesn't match rules the input out; temp1_input serves as a fallback
  // only where there are no labels, as in folder b.
  EXPECT_FALSE(temp_input_by_label(t / "a", "Tctl"));
  write_file(t / "b/temp1_input", "1");
  EXPECT_EQ(temp_input_by_label(t / "b", "Tctl"), t / "b/temp1_input");
  write_file(t / "c/temp2_label", "Tctl");
  // The path is derived from the label's file name, and temp2_input need not exist.
  EXPECT_EQ(temp_input_by_label(t / "c", "Tctl"), t / "c/temp2_input");
  EXPECT_FALSE(temp_input_by_label(t / "d", "Tctl"));
}

TEST(SensorReading, CountersAreReadAsTheKernelWritesThem) {
  TempFolder t;
  write_file(t / "stat", "cpu  10 1 5 100 4 0 2 0 0 0\ncpu0 9 9 9 9 9\n");
  // The total is 10 + 1 + 5 + 100 + 4 + 0 + 2 = 122, and the idle part is 100 + 4 = 104.
  EXPECT_EQ(cpu_jiffies(t / "stat"), (std::pair<long long, long long>{122, 104}));
  write_file(t / "self", "77 (a) (b c) R 1 2 3 4 5 6 7 8 9 10 300 45 0 0\n");
  // Counted after the last ")", the twelfth and thirteenth fields are the user and system ticks:
  // 300 + 45 = 345.
  EXPECT_EQ(self_jiffies(t / "self"), 345);
  write_file(t / "noparen", "77 a R 1 2 3");
  EXPECT_THROW(self_jiffies(t / "noparen"), ValueError);
  write_file(t / "short", "77 (a) R 1 2 3");
  // Too few fields is an IndexError, whereas a missing ")" or a field that isn't a number is a
  // ValueError.
  EXPECT_THROW(self_jiffies(t / "short"), IndexError);
  write_file(t / "stat", "cpu 1 2 x 4 5\n");
  EXPECT_THROW(cpu_jiffies(t / "stat"), ValueError);
  EXPECT_THROW(cpu_jiffies(t / "none"), FileError);
}

TEST(Summary, KeepsTheReadingsTypesAndNeverInventsZeros) {
  ojson samples = ojson::array();
  for (int v : {10, 20, 25}) samples.push_back({{"gpu_busy_pct", v}, {"cpu_temp_c", nullptr}});
  samples.push_back({{"gpu_busy_pct", nullptr}, {"error", "FileError: gone"}});
  ojson s = summarize(samples);
  // The null reading is left out of the mean: 55 / 3 = 18.3. Counted as zero it would give 13.75
  // and a min of 0.
  EXPECT_EQ(s["gpu_busy_pct"].dump(), R"({"mean":18.3,"max":25,"min":10})");
  EXPECT_TRUE(s["cpu_temp_c"].is_null());
  EXPECT_EQ(s["error_count"], 1);
  EXPECT_EQ(s["first_error"], "FileError: gone");
}

TEST(SystemMetrics, RealCountersOnTheSystemClock) {
  // This machine's procfs with the sensor files of the fake tree.
  FakeMachine m;
  MetricsRoots roots{"/proc", m.roots.sys};
  if (!fs::exists("/proc/stat")) GTEST_SKIP() << "no /proc/stat";
  SystemMetricsSampler sampler(0.05, 10.0, roots);
  sampler.start();
  std::atomic<bool> spin{true};
  std::thread busy([&] {
    while (spin) {
    }
  });
  std::this_thread::sleep_for(400ms);
  // Cleared before join(), which would otherwise wait forever for the spinning thread.
  spin = false;
  busy.join();
  ojson r = sampler.collect();
  ASSERT_GE(r["sample_count"].get<int>(), 3);
  // The spinning thread shows in some sample (a busy machine may not run it
  // in the first interval).
  double busiest = 0.0;
  for (const ojson& sample : r["samples"]) {
    busiest = std::max(busiest, sample["server_cpu_pct"].get<double>());
  }
  EXPECT_GT(busiest, 0.0);
  EXPECT_FALSE(r["summary"]["cpu_busy_pct"].is_null());
}

}  // namespace
}  // namespace edge
