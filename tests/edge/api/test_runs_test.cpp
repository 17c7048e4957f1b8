// The test-run routes over HTTP (Main feature set): sampling start and its
// refusals, the record's members, order and bytes, the testId rules, and what
// a refused save has already done.
#include <gtest/gtest.h>

#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::json_of;
using testing::keys_of;
using testing::read_file;
using testing::write_file;

// A sampler that refuses a second start and hands back one scripted sample.
class ScriptedSampler : public TestRunSampler {
 public:
  explicit ScriptedSampler(std::shared_ptr<std::vector<std::string>> calls) : _calls(calls) {}
  void start() override {
    _calls->push_back("start");
    if (_running) throw RuntimeError("System metrics sampler already running");
    _running = true;
  }
  ojson collect() override {
    _calls->push_back("collect");
    _running = false;
    ojson sample = {{"t_ms", 1000},          {"cpu_busy_pct", 12.5},    {"server_cpu_pct", 40.0},
                    {"cpu_temp_c", 55.0},    {"gpu_busy_pct", nullptr}, {"gpu_temp_c", nullptr},
                    {"gpu_power_w", nullptr}};
    return ojson{{"interval_s", 1.0},
                 {"ncpu", 8},
                 {"sample_count", 1},
                 {"samples", ojson::array({sample})},
                 {"summary", {{"error_count", 0}}}};
  }

 private:
  std::shared_ptr<std::vector<std::string>> _calls;
  bool _running = false;
};

class TestRunTest : public ::testing::Test {
 protected:
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  fs::path tests_dir() { return rig.paths.PROJECT_ROOT / "data" / "tests"; }
  void start_main() {
    rig.main_app = true;
    rig.start();
    const fs::path templates = rig.paths.PROJECT_ROOT / "edge/config/gesture_templates";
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
  start_main();
  testing::LogCapture log("edge.server");
  auto r = rig.post("/api/test/metrics/start");
  EXPECT_EQ(r.status, 500);
  const std::string refusal = json_of(r)["error"].get<std::string>();
  EXPECT_EQ(refusal.rfind("System metrics unavailable \xE2\x80\x94 missing sensors: ", 0), 0u);
  EXPECT_TRUE(testing::has_line(log.lines(), "ERROR: System metrics start failed: " + refusal));

  r = rig.post("/api/test/save",
               R"({"testId": "T7", "score": 3, "stroke_log": "mine", "name": "caf\u00e9"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path file = tests_dir() / "T7_20250314_153012.json";
  EXPECT_EQ(r.body,
            dump_wire(ojson{
                {"ok", true}, {"filename", "T7_20250314_153012.json"}, {"path", file.string()}}));
  const std::string bytes = read_file(file);
  EXPECT_NE(bytes.back(), '\n');
  EXPECT_EQ(bytes.find("caf\\u00e9"), bytes.find("caf"));
  EXPECT_NE(bytes.find("\\u2014 /api/test/metrics/start was not called for this run"),
            std::string::npos);
  const ojson record = ojson::parse(bytes);
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"testId", "score", "stroke_log", "name", "system_metrics",
                                      "config_snapshot", "wave_frame_log"}));
  EXPECT_EQ(record["stroke_log"], ojson::array());
  EXPECT_EQ(record["wave_frame_log"], ojson::array());
  const ojson metrics = record["system_metrics"];
  EXPECT_EQ(keys_of(metrics), (std::vector<std::string>{"interval_s", "ncpu", "sample_count",
                                                        "samples", "summary", "error"}));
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
  EXPECT_EQ(snapshot["camera_profile"], nullptr);
  EXPECT_EQ(dump_wire(snapshot["templates"]),
            R"({"swipe_left": {"label": "swipe_left", "dir": [-1, 0]}})");
  EXPECT_TRUE(testing::has_line(log.lines(), "INFO: Test saved: " + file.string() +
                                                 " (0 stroke log entries, 0 wave frames)"));
}

TEST_F(TestRunTest, TheBoundProfileAndTheSamplesGoIntoTheRecord) {
  auto calls = std::make_shared<std::vector<std::string>>();
  rig.api.make_sampler = [calls](double interval, double max) {
    EXPECT_EQ(interval, 1.0);
    EXPECT_EQ(max, 40.0);
    return std::make_unique<ScriptedSampler>(calls);
  };
  start_main();
  ASSERT_TRUE(testing::eventually([&] {
    return rig.on_loop([this] { return rig.pipeline()->get_live_capture().fps > 0.0; });
  }));
  ASSERT_EQ(rig.get("/api/camera/detect").status, 200);
  EXPECT_EQ(rig.post("/api/test/metrics/start").body, R"({"ok": true})");
  auto r = rig.post("/api/test/metrics/start");
  EXPECT_EQ(r.body, R"({"ok": false, "error": "System metrics sampler already running"})");
  r = rig.post("/api/test/save", R"({"testId": 42})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["filename"], "42_20250314_153012.json");
  const ojson record = ojson::parse(read_file(tests_dir() / "42_20250314_153012.json"));
  EXPECT_EQ(record["system_metrics"]["sample_count"], 1);
  EXPECT_FALSE(record["system_metrics"].contains("error"));
  EXPECT_EQ(record["config_snapshot"]["camera_profile"]["name"], "Test Cam");
  EXPECT_EQ(record["config_snapshot"]["camera_profile"]["capture_width"], 1280);
  EXPECT_EQ(*calls, (std::vector<std::string>{"start", "start", "collect"}));
}

TEST_F(TestRunTest, TestIdRules) {
  start_main();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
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
  EXPECT_FALSE(fs::exists(tests_dir()));
  testing::LogCapture log("edge.server");
  EXPECT_EQ(rig.post("/api/test/save", "{oops").status, 500);
  EXPECT_EQ(testing::count_prefix(log.lines(), "ERROR: Test save failed: "), 1);
  auto r = rig.post("/api/test/save", R"({"testId": ""})");
  EXPECT_EQ(json_of(r)["filename"], "_20250314_153012.json");
  r = rig.post("/api/test/save", R"({"testId": 1.5})");
  EXPECT_EQ(json_of(r)["filename"], "1.5_20250314_153012.json");
  // The same name within one second replaces the first file.
  rig.post("/api/test/save", R"({"testId": "T", "n": 1})");
  rig.post("/api/test/save", R"({"testId": "T", "n": 2})");
  EXPECT_EQ(ojson::parse(read_file(tests_dir() / "T_20250314_153012.json"))["n"], 2);
}

}  // namespace
}  // namespace edge
