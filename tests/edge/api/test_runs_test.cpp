// The test-run routes over HTTP (Main feature set): sampling start and its
// refusals, the record's members, order and bytes, the testId rules, and what
// a refused save has already done.
#include <gtest/gtest.h>

#include "edge/ops/system_metrics.h"
#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::json_of;
using testing::keys_of;
using testing::read_file;
using testing::write_file;

// A procfs and sysfs tree with every sensor the sampler reads, and a clock
// whose waits take no time unless held.
struct FakeSensors {
  // Has to stay above `roots`, which is built from it: members are initialised in the order of
  // their declaration.
  testing::TempFolder tmp;
  MetricsRoots roots{tmp / "proc", tmp / "sys"};
  std::atomic<bool> hold{false};
  // The fake monotonic time in microseconds, starting at 5.0 seconds. It is atomic because the
  // sampler's thread advances it while other threads may read it.
  std::atomic<long long> mono_us{5'000'000};

  FakeSensors() {
    // The kernel's counters for user, nice, system, idle, iowait and so on: 200 busy against 790
    // idle and 10 iowait, 1000 ticks in all. The file is never rewritten, so the counters do not
    // move between two samples.
    write_file(roots.proc / "stat", "cpu  200 0 0 790 10 0 0 0 0 0\n");
    // Fields 14 and 15, counted from the process id, are the user and system time of the process:
    // 480 and 20 ticks. The name in parentheses is field 2.
    write_file(roots.proc / "self/stat",
               "42 (q) S 1 42 42 0 -1 4194560 100 0 0 0 480 20 0 0 20 0 12 0 1 2 9\n");
    const fs::path k10 = roots.sys / "class/hwmon/hwmon1";
    write_file(k10 / "name", "k10temp\n");
    write_file(k10 / "temp1_label", "Tctl\n");
    // hwmon gives temperatures in thousandths of a degree, so this is 45.25 degrees.
    write_file(k10 / "temp1_input", "45250\n");
    const fs::path device = roots.sys / "class/drm/card0/device";
    write_file(device / "gpu_busy_percent", "37\n");
    write_file(device / "hwmon/hwmon3/name", "amdgpu\n");
    write_file(device / "hwmon/hwmon3/temp1_label", "edge\n");
    write_file(device / "hwmon/hwmon3/temp1_input", "61000\n");
    // hwmon gives power in microwatts, so this is about 35.12 watts.
    write_file(device / "hwmon/hwmon3/power1_average", "35123456\n");
  }
  MetricsClock clock() {
    MetricsClock c;
    c.wall_ms = [] { return std::int64_t{1700000000000}; };
    c.monotonic_s = [this] { return static_cast<double>(mono_us.load()) / 1e6; };
    // Returns true when the sampler has been told to stop. Otherwise it moves the fake time on by
    // the requested wait, so an interval of 1.0 takes the clock from 5.0 to 6.0 seconds and a run
    // of 40 seconds ends almost at once.
    c.wait = [this](StopEvent& stop, double seconds) {
      // A held wait sleeps in real time on the stop event. Clearing `hold` later does not wake it;
      // only a stop does, or the hour running out.
      if (hold) return stop.wait_for(3600.0);
      if (stop.is_set()) return true;
      mono_us += static_cast<long long>(seconds * 1e6);
      return stop.is_set();
    };
    return c;
  }
};

class TestRunTest : public ::testing::Test {
 protected:
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  fs::path tests_dir() { return rig.paths.project_root / "data" / "tests"; }
  void start_main() {
    // Must be set before the start: without it the test routes do not exist and answer 404.
    rig.main_app = true;
    rig.start();
    // Four files of which only swipe_left.json belongs in a record's snapshot. The actions table,
    // the file that does not parse and the one that is not JSON are left out without failing the
    // save. They are written after the start and still count, so the folder is not read once and
    // for all at startup.
    const fs::path templates = rig.paths.project_root / "edge/config/gesture_templates";
    write_file(templates / "swipe_left.json", R"({"label": "swipe_left", "dir": [-1, 0]})");
    write_file(templates / "gesture_actions.json", R"({"swipe_left": "prev"})");
    write_file(templates / "broken.json", "{");
    write_file(templates / "notes.txt", "x");
  }
};

TEST_F(TestRunTest, TheRoutesExistOnlyWithTheTestSuite) {
  rig.start();
  EXPECT_EQ(rig.post("/api/test/save", R"({"testId": "T1"})").status, 404);
  EXPECT_EQ(rig.post("/api/test/metrics/start").status, 404);
}

TEST_F(TestRunTest, WithoutSensorsTheStartIsRefusedAndTheRecordSaysSo) {
  testing::TempFolder empty;
  // Replaces the sampler's factory, so the real sampler code runs against two folders that do not
  // exist. It has to be set before the server starts.
  rig.api.make_sampler = [&empty](double interval, double max) {
    return std::make_unique<SystemMetricsSampler>(interval, max,
                                                  MetricsRoots{empty / "proc", empty / "sys"});
  };
  start_main();
  testing::LogCapture log("edge.server", {": "});
  auto r = rig.post("/api/test/metrics/start");
  EXPECT_EQ(r.status, 500);
  const std::string refusal = json_of(r)["error"].get<std::string>();
  // All missing sensors are named in one message, separated by semicolons, instead of stopping at
  // the first. The three bytes before "missing" are a dash in UTF-8.
  EXPECT_EQ(refusal, "System metrics unavailable \xE2\x80\x94 missing sensors: " +
                         (empty / "proc" / "stat").string() +
                         " (CPU load); hwmon named 'k10temp' (CPU temperature); drm card device "
                         "with gpu_busy_percent (GPU load)");
  EXPECT_TRUE(testing::has_line(log.lines(), "ERROR: System metrics start failed: " + refusal));

  // The client sends its own "stroke_log" to show that the server's value wins, and an accented
  // letter to show how the file is encoded.
  r = rig.post("/api/test/save",
               R"({"testId": "T7", "score": 3, "stroke_log": "mine", "name": "caf\u00e9"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The rig's clock stands still, so the name is the testId followed by a fixed date and time.
  const fs::path file = tests_dir() / "T7_20250314_153012.json";
  EXPECT_EQ(r.body,
            dump_wire(ojson{
                {"ok", true}, {"filename", "T7_20250314_153012.json"}, {"path", file.string()}}));
  const std::string bytes = read_file(file);
  EXPECT_NE(bytes.back(), '\n');
  // Equal positions mean that the first "caf" in the file is followed by the escape and not by raw
  // UTF-8 bytes. With raw bytes the left search would find nothing and the two would differ.
  EXPECT_EQ(bytes.find("caf\\u00e9"), bytes.find("caf"));
  EXPECT_NE(bytes.find("\\u2014 /api/test/metrics/start was not called for this run"),
            std::string::npos);
  const ojson record = ojson::parse(bytes);
  // The client's members come first in the order they were sent, and the server's follow.
  // "stroke_log" keeps the client's place although its value is replaced.
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"testId", "score", "stroke_log", "name", "system_metrics",
                                      "config_snapshot", "wave_frame_log"}));
  EXPECT_EQ(record["stroke_log"], ojson::array());
  EXPECT_EQ(record["wave_frame_log"], ojson::array());
  const ojson metrics = record["system_metrics"];
  EXPECT_EQ(keys_of(metrics), (std::vector<std::string>{"interval_s", "ncpu", "sample_count",
                                                        "samples", "summary", "error"}));
  // A run without samples still gets the full set of summary members, with null for each measured
  // value, so a reader of the record need not test for missing keys.
  EXPECT_EQ(metrics["sample_count"], 0);
  EXPECT_EQ(dump_wire(metrics["summary"]),
            R"({"cpu_busy_pct": null, "server_cpu_pct": null, "cpu_temp_c": null, )"
            R"("gpu_busy_pct": null, "gpu_temp_c": null, "gpu_power_w": null, )"
            R"("error_count": 0, "first_error": null})");
  const ojson snapshot = record["config_snapshot"];
  EXPECT_EQ(keys_of(snapshot),
            (std::vector<std::string>{"click", "cursor", "gesture", "pose_gate", "roi",
                                      "body_detection", "camera", "camera_profile", "templates"}));
  EXPECT_EQ(snapshot["camera"], rig.live()["camera"]);
  // Null because no camera was detected in this test. The next one makes the detect request first
  // and finds the profile here.
  EXPECT_EQ(snapshot["camera_profile"], nullptr);
  EXPECT_EQ(dump_wire(snapshot["templates"]),
            R"({"swipe_left": {"label": "swipe_left", "dir": [-1, 0]}})");
  EXPECT_TRUE(testing::has_line(log.lines(), "INFO: Test saved: " + file.string() +
                                                 " (0 stroke log entries, 0 wave frames)"));
}

TEST_F(TestRunTest, TheBoundProfileAndTheSamplesGoIntoTheRecord) {
  FakeSensors sensors;
  rig.api.make_sampler = [&sensors](double interval, double max) {
    // The request carries no body, so these are the values the route uses by itself: one sample a
    // second for at most 40 seconds.
    EXPECT_EQ(interval, 1.0);
    EXPECT_EQ(max, 40.0);
    return std::make_unique<SystemMetricsSampler>(interval, max, sensors.roots, sensors.clock());
  };
  start_main();
  ASSERT_TRUE(testing::eventually([&] {
    // The pipeline is looked at on the server's loop thread, as on_loop runs the inner function
    // there and hands its result back. A frame rate above zero means that frames are arriving.
    return rig.on_loop([this] { return rig.pipeline()->get_live_capture().fps > 0.0; });
  }));
  ASSERT_EQ(rig.get("/api/camera/detect").status, 200);

  // A run still waiting for its first sample: a second start is refused, and
  // a save then finds no sample.
  sensors.hold = true;
  EXPECT_EQ(rig.post("/api/test/metrics/start").body, R"({"ok": true})");
  EXPECT_EQ(rig.post("/api/test/metrics/start").body,
            R"({"ok": false, "error": "System metrics sampler already running"})");
  auto r = rig.post("/api/test/save", R"({"testId": "early"})");
  ASSERT_EQ(r.status, 200);
  ojson record = ojson::parse(read_file(tests_dir() / "early_20250314_153012.json"));
  // The save succeeds while the sampler is still waiting. It writes a record with zero samples and
  // an error text instead of blocking for the first one.
  EXPECT_EQ(record["system_metrics"]["sample_count"], 0);
  EXPECT_TRUE(record["system_metrics"].contains("error"));

  // A run that sampled until its time limit.
  sensors.hold = false;
  // This start is accepted although nothing here stopped the held run, and a running sampler
  // refuses a second start. So the save before it has ended that run.
  EXPECT_EQ(rig.post("/api/test/metrics/start").body, R"({"ok": true})");
  ASSERT_TRUE(testing::eventually([&] {
    // Nobody stops this run. The fake clock passes the limit by itself, and the sampler then
    // reports that it no longer runs.
    return rig.on_loop([this] { return !api_state(*rig.ctx)->metrics_sampler->running(); });
  }));
  // A number is accepted as testId and becomes its text in the file name.
  r = rig.post("/api/test/save", R"({"testId": 42})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["filename"], "42_20250314_153012.json");
  record = ojson::parse(read_file(tests_dir() / "42_20250314_153012.json"));
  const ojson metrics = record["system_metrics"];
  EXPECT_GT(metrics["sample_count"].get<int>(), 0);
  EXPECT_EQ(metrics["sample_count"], metrics["samples"].size());
  EXPECT_FALSE(metrics.contains("error"));
  // 45250 thousandths are 45.25 degrees, a value a double holds exactly. Rounded to one decimal
  // the tie goes to the even digit, which gives 45.2 and not 45.3.
  EXPECT_EQ(metrics["samples"][0]["cpu_temp_c"], 45.2);
  EXPECT_EQ(record["config_snapshot"]["camera_profile"]["name"], "Test Cam");
  EXPECT_EQ(record["config_snapshot"]["camera_profile"]["capture_width"], 1280);
}

TEST_F(TestRunTest, TestIdRules) {
  start_main();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Bad testIds answer 400, a body that is no object answers 500. The texts quote the id with
  // backslashes doubled, and JSON doubles them again, so the single backslash of the second id
  // comes back as four. A control character is shown as its hex escape for the same reason.
  const Case cases[] = {
      {R"({"score": 1})", 400, R"({"ok": false, "error": "request body must include 'testId'"})"},
      {R"({"testId": "a/b"})", 400,
       R"({"ok": false, "error": "testId must not hold '/', '\\' or ':', got 'a/b'"})"},
      {R"({"testId": "..\\x"})", 400,
       R"({"ok": false, "error": "testId must not hold '/', '\\' or ':', got '..\\\\x'"})"},
      {R"({"testId": "C:x"})", 400,
       R"({"ok": false, "error": "testId must not hold '/', '\\' or ':', got 'C:x'"})"},
      {R"({"testId": "a\u0007b"})", 400,
       R"({"ok": false, "error": "testId 'a\\x07b' cannot name a file: it holds a control character"})"},
      {R"([1])", 500, R"({"ok": false, "error": "the request body is not a JSON object"})"},
  };
  for (const Case& c : cases) {
    const auto r = rig.post("/api/test/save", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // The refusals come before anything touches the disk: not even the folder for the records has
  // been made. This must be checked before the first accepted save below.
  EXPECT_FALSE(fs::exists(tests_dir()));
  testing::LogCapture log("edge.server", {": "});
  EXPECT_EQ(rig.post("/api/test/save", "{oops").status, 500);
  EXPECT_EQ(testing::count_prefix(log.lines(), "ERROR: Test save failed: "), 1);
  // An empty testId is present and breaks no rule, so it is accepted and the name begins with the
  // underscore.
  auto r = rig.post("/api/test/save", R"({"testId": ""})");
  EXPECT_EQ(json_of(r)["filename"], "_20250314_153012.json");
  r = rig.post("/api/test/save", R"({"testId": 1.5})");
  EXPECT_EQ(json_of(r)["filename"], "1.5_20250314_153012.json");
  // The same name within one second replaces the first file.
  rig.post("/api/test/save", R"({"testId": "T", "n": 1})");
  rig.post("/api/test/save", R"({"testId": "T", "n": 2})");
  // The rig's fixed clock gives both saves the same name, so the file holds the second body.
  EXPECT_EQ(ojson::parse(read_file(tests_dir() / "T_20250314_153012.json"))["n"], 2);
}

TEST_F(TestRunTest, ARecordIsNeverWrittenThroughALink) {
  start_main();
  const fs::path outside = rig.dir.path() / "outside.txt";
  write_file(outside, "KEEP");
  // No save has been made yet, so the folder has to be created before a link can be put into it.
  fs::create_directories(tests_dir());
  const fs::path record = tests_dir() / "L_20250314_153012.json";
  // The link sits at the exact name the save is going to use, which is possible because the clock
  // is fixed. Following it would overwrite the file outside the folder.
  fs::create_symlink(outside, record);
  auto r = rig.post("/api/test/save", R"({"testId": "L"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r)["error"], "refusing to write through the symbolic link " + record.string());
  EXPECT_EQ(read_file(outside), "KEEP");
  // A link planted where the temporary file goes is removed, not followed.
  fs::create_symlink(outside, tests_dir() / "M_20250314_153012.json.tmp");
  r = rig.post("/api/test/save", R"({"testId": "M"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_file(outside), "KEEP");
  // The finished record is a regular file, so the planted link was not simply renamed into place.
  EXPECT_FALSE(fs::is_symlink(tests_dir() / "M_20250314_153012.json"));
  EXPECT_EQ(ojson::parse(read_file(tests_dir() / "M_20250314_153012.json"))["testId"], "M");
}

}  // namespace
}  // namespace edge
