// The camera routes over HTTP with the real pipeline on the scripted camera
// and on the video-file source: detection and the bound profile, the camera
// test and its store, the mode switch that rebuilds the pipeline (one at a
// time), status, reopen and the Camera Setup readings.
#include <gtest/gtest.h>

#include <thread>

#include "edge/api/camera_routes.h"
#include "edge/camera/capture_device_video.h"
#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::json_of;
using testing::keys_of;
using testing::write_file;

// The three escaped bytes are an em dash in UTF-8. The space after the last one matters: a hex
// digit there would be read as part of the escape.
const char* kNotOpen =
    "Camera is not open \xE2\x80\x94 no live capture geometry to report. Check the camera "
    "connection, then reload.";

// Each test gets a fresh rig that is not started yet, so it can replace scripts and callbacks
// first and then call rig.start().
class CameraTest : public ::testing::Test {
 protected:
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  fs::path store() { return rig.paths.project_root / "data" / "config" / "camera_modes.json"; }
  // True once the pipeline measures a rate above zero, which means frames are coming in. Detection
  // answers 409 without a live capture, so tests wait for this before asking for it.
  bool delivering() {
    return rig.on_loop([this] { return rig.pipeline()->get_live_capture().fps > 0.0; });
  }
  // Writes the store as a finished camera test would leave it, so a mode switch can be tried
  // without running one. The whole file is replaced; the default key is the vendor and product id
  // of the scripted camera.
  void write_store(const ojson& modes, const std::string& key = "046d:085c") {
    ojson s = ojson::object();
    s[key] = ojson{{"name", "Test Cam"}, {"ts_ms", 1}, {"modes", modes}};
    write_file(store(), dump_file_text(s));
  }
  static ojson mode(int w, int h, double fps) {
    return ojson{
        {"width", w}, {"height", h}, {"fps", fps}, {"fps_measured", nullptr}, {"fourcc", "MJPG"}};
  }
};

// Fractions are cut towards zero: 1280.9 gives 1280 and -3.7 gives -3. Text is accepted when it is
// a whole number with blanks around it, so "7.5" and "1e3" are refused. A boolean is not a number
// here, and 1e30 does not fit an int.
TEST(CameraValueTest, WholeNumbersAndRates) {
  EXPECT_EQ(whole_number(ojson(1280)), 1280);
  EXPECT_EQ(whole_number(ojson(1280.9)), 1280);
  EXPECT_EQ(whole_number(ojson(-3.7)), -3);
  EXPECT_EQ(whole_number(ojson(" 720 ")), 720);
  for (const ojson& bad :
       {ojson("7.5"), ojson("one"), ojson(true), ojson(nullptr), ojson("1e3"), ojson(1e30)}) {
    EXPECT_FALSE(whole_number(bad)) << bad.dump();
  }
  EXPECT_EQ(nearest_rate(ojson(29.97)), 30);
  // Halves go to the even neighbour: 2.5 gives 2 and 0.5 gives 0. A rate of 0 is what the mode
  // route later refuses as not applicable.
  EXPECT_EQ(nearest_rate(ojson(2.5)), 2);
  EXPECT_EQ(nearest_rate(ojson(0.5)), 0);
  EXPECT_EQ(nearest_rate(ojson("29.97")), 30);
  EXPECT_FALSE(nearest_rate(ojson("nan")));
}

TEST_F(CameraTest, ACameraThatDoesNotOpenHasNothingToReport) {
  rig.camera.script_for = [](int, int) {
    FakeCaptureScript s;
    s.opens = false;
    return s;
  };
  rig.start();
  auto r = rig.get("/api/camera/status");
  ASSERT_EQ(r.status, 200);
  // The mode shown is the configured one, since nothing was opened; only the delivered rate tells
  // of the failure. The body is compared as text, so the order of the keys and the "0.0" are
  // checked too.
  EXPECT_EQ(r.body, R"({"ok": true, "camera_ok": false, "width": 1280, "height": 720, "fps": 30, )"
                    R"("fps_requested": 30, "fps_delivered": 0.0})");
  r = rig.get("/api/camera/detect");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json_of(r)["error"], kNotOpen);
  EXPECT_EQ(rig.get("/api/camera/setup/metrics").body,
            R"({"ok": true, "metrics": {"ready": false}})");
  // The request to reopen is accepted even though the camera did not open before.
  EXPECT_EQ(rig.post("/api/camera/reopen").body, R"({"ok": true})");
}

TEST_F(CameraTest, DetectionBindsTheProfileWithTheLiveCapture) {
  rig.start();
  ASSERT_TRUE(eventually([&] { return delivering(); }));
  auto r = rig.get("/api/camera/detect");
  ASSERT_EQ(r.status, 200) << r.body;
  ojson j = json_of(r);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "detection"}));
  EXPECT_EQ(keys_of(j["detection"]),
            (std::vector<std::string>{"status", "vid", "pid", "raw_name", "device_index", "error",
                                      "profile"}));
  EXPECT_EQ(j["detection"]["status"], "detected");
  EXPECT_EQ(j["detection"]["device_index"], 0);
  const ojson profile = j["detection"]["profile"];
  EXPECT_EQ(keys_of(profile), (std::vector<std::string>{"name", "vid", "pid", "capture_width",
                                                        "capture_height", "fps", "usb"}));
  EXPECT_EQ(profile["name"], "Test Cam");
  EXPECT_EQ(profile["capture_width"], 1280);
  EXPECT_EQ(profile["capture_height"], 720);
  EXPECT_GT(profile["fps"].get<int>(), 0);
  EXPECT_EQ(profile["usb"]["link"], "USB 2.0");
  // Polled, because the readings need not be ready at the moment the detection has bound the
  // profile.
  ASSERT_TRUE(eventually(
      [&] { return json_of(rig.get("/api/camera/setup/metrics"))["metrics"]["ready"] == true; }));
  const ojson metrics = json_of(rig.get("/api/camera/setup/metrics"))["metrics"];
  EXPECT_EQ(metrics["capture_width"], 1280);
  EXPECT_EQ(metrics["capture_fourcc"], "MJPG");

  // A camera with no name, under another index than the configured one.
  {
    // The server is running and may list the cameras at any time, so the rows are exchanged under
    // the camera's lock.
    std::lock_guard<std::mutex> lock(rig.camera.mutex);
    rig.camera.rows = {CameraRow{"1bcf", "2c99", "", 3, std::nullopt}};
  }
  j = json_of(rig.get("/api/camera/detect"));
  EXPECT_EQ(j["detection"]["raw_name"], "");
  // The raw name stays empty as the system gave it, while the profile gets a name made from the
  // two ids.
  EXPECT_EQ(j["detection"]["profile"]["name"], "USB camera 1bcf:2c99");
  // No camera at all: status none, and the bound profile goes.
  {
    std::lock_guard<std::mutex> lock(rig.camera.mutex);
    rig.camera.rows.clear();
  }
  r = rig.get("/api/camera/detect");
  EXPECT_EQ(r.body,
            R"({"ok": true, "detection": {"status": "none", "vid": null, "pid": null, )"
            R"("raw_name": null, "device_index": null, "error": "No USB cameras detected. Plug in )"
            R"(a camera and reload.", "profile": null}})");
  EXPECT_EQ(rig.get("/api/camera/setup/metrics").body,
            R"({"ok": true, "metrics": {"ready": false}})");
}

TEST_F(CameraTest, DetectionRunsOffTheLoopAndReportsItsFailure) {
  // `entered` tells that the measurement has begun, `release` lets it end, and `answered` tells
  // that it has ended.
  std::atomic<bool> entered{false}, release{false}, answered{false};
  rig.api.usb_link = [&](const std::string&, const std::string&,
                         const std::optional<std::string>&) {
    entered = true;
    // Gives up after 300 rounds of 10 ms, about 3 seconds. If this ran on the server's loop, the
    // health request below would be answered only after that, with `answered` already true: the
    // test would fail and not hang.
    for (int i = 0; i < 300 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answered = true;
    return ojson{{"error", "no USB link"}};
  };
  rig.start();
  ASSERT_TRUE(eventually([&] { return delivering(); }));
  web::testing::Reply detected;
  // The request is sent from a thread of its own because it does not return until the measurement
  // is released.
  std::thread detect([&] { detected = rig.get("/api/camera/detect"); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // The loop serves while the USB link is being measured.
  EXPECT_EQ(rig.get("/api/health").status, 200);
  EXPECT_FALSE(answered.load());
  release = true;
  // `detected` is written by that thread, so it may be read only after the join.
  detect.join();
  // A failed measurement does not fail the detection; its error object takes the place of the link
  // data in the profile.
  EXPECT_EQ(json_of(detected)["detection"]["profile"]["usb"], ojson({{"error", "no USB link"}}));

  testing::LogCapture log("edge.server", {": "});
  {
    std::lock_guard<std::mutex> lock(rig.camera.mutex);
    rig.camera.enumerate_throws = true;
  }
  const auto r = rig.get("/api/camera/detect");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"ok": false, "error": "enumeration exploded"})");
  // The failure is one log entry with a line break inside, so it is compared as one text.
  EXPECT_TRUE(testing::has_line(log.lines(), "ERROR: camera_detect failed\nenumeration exploded"));
}

TEST_F(CameraTest, TheCameraTestRunsOnceAndItsModesAreStored) {
  rig.start();
  ASSERT_TRUE(eventually([&] { return delivering(); }));
  ojson f = json_of(rig.get("/api/camera/formats"));
  EXPECT_EQ(keys_of(f), (std::vector<std::string>{"ok", "probe", "cameras", "stored"}));
  EXPECT_EQ(f["probe"]["status"], "idle");
  EXPECT_EQ(dump_wire(f["cameras"]),
            R"([{"index": 0, "vid": "046d", "pid": "085c", "name": "Test Cam", "current": true}])");
  EXPECT_EQ(f["stored"], ojson::object());

  // A body that cannot be parsed does not stop the test from starting. The second request comes
  // while the first test is still reading frames and is refused for that reason.
  auto r = rig.post("/api/camera/formats/probe", "not json");
  EXPECT_EQ(r.body, R"({"ok": true, "started": true})");
  r = rig.post("/api/camera/formats/probe", R"({"index": "0"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"ok": false, "error": "A camera test is already running."})");
  ASSERT_TRUE(eventually(
      [&] { return json_of(rig.get("/api/camera/formats"))["probe"]["status"] == "done"; }, 20.0));
  f = json_of(rig.get("/api/camera/formats"));
  EXPECT_EQ(f["probe"]["camera"],
            ojson({{"index", 0}, {"vid", "046d"}, {"pid", "085c"}, {"name", "Test Cam"}}));
  EXPECT_FALSE(f["probe"]["modes"].empty());
  // The modes in the store are the same as those the finished test reports, and they are filed
  // under the camera's two ids.
  EXPECT_EQ(f["stored"]["046d:085c"]["modes"], f["probe"]["modes"]);
  EXPECT_EQ(f["stored"]["046d:085c"]["name"], "Test Cam");

  // A store that cannot be read, and cameras that cannot be listed.
  write_file(store(), "{broken");
  // The capture starts after the successful requests, so the count of one below belongs to the
  // single request that follows.
  testing::LogCapture log("edge.server", {": "});
  {
    std::lock_guard<std::mutex> lock(rig.camera.mutex);
    rig.camera.enumerate_throws = true;
  }
  r = rig.get("/api/camera/formats");
  ASSERT_EQ(r.status, 200);
  f = json_of(r);
  EXPECT_EQ(f["cameras"], ojson::array());
  // Both faults are reported within a 200 reply: the camera list is empty, and the store is
  // replaced by an object with the one key `_error`.
  EXPECT_EQ(keys_of(f["stored"]), (std::vector<std::string>{"_error"}));
  EXPECT_TRUE(
      testing::has_line(log.lines(), "WARNING: Camera enumeration failed: enumeration exploded"));
  EXPECT_EQ(testing::count_prefix(log.lines(), "ERROR: camera_modes.json unreadable: "), 1);
}

TEST_F(CameraTest, ModeRefusalsInTheirOrder) {
  rig.start();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Each body gets past the checks before it and fails at the next: the numbers, an applicable
  // mode, the index, an attached camera, and a stored camera test. A rate of 0.4 rounds to 0 and
  // is reported as "0 fps". A null index is refused, while a missing one is accepted.
  std::vector<Case> cases = {
      {R"([1280, 720, 30])", 400, "Body must carry numeric width, height and fps."},
      {R"({"width": 1280, "height": 720})", 400, "Body must carry numeric width, height and fps."},
      {R"({"width": "wide", "height": 720, "fps": 30})", 400,
       "Body must carry numeric width, height and fps."},
      {R"({"width": 0, "height": 720, "fps": 30})", 400,
       "0x720 @ 30 fps is not an applicable mode (the driver reported no frame rate for it)."},
      {R"({"width": 1280, "height": 720, "fps": 0.4})", 400,
       "1280x720 @ 0 fps is not an applicable mode (the driver reported no frame rate for it)."},
      {R"({"width": 1280, "height": 720, "fps": 30, "index": null})", 400,
       "index must be a number."},
      {R"({"width": 1280, "height": 720, "fps": 30, "index": 5})", 400,
       "No camera at index 5. Attached: 0: Test Cam"},
      {R"({"width": 1280, "height": 720, "fps": 30})", 409,
       "Camera 'Test Cam' has not been tested. Press Test Camera first."},
  };
  for (const Case& c : cases) {
    const auto r = rig.post("/api/camera/mode", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json_of(r)["error"], c.error) << c.body;
  }
  // The camera now counts as tested, but at another size, so the refusal changes from 409 to 400
  // and lists the modes that were found. The rate given as the text "30" is read as a number.
  write_store(ojson::array({mode(640, 480, 29.97)}));
  auto r = rig.post("/api/camera/mode", R"({"width": 1280, "height": 720, "fps": "30"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      dump_wire(json_of(r)),
      R"({"ok": false, "error": "1280x720 @ 30 fps is not a mode the test found on 'Test Cam'.", )"
      R"("modes": [{"width": 640, "height": 480, "fps": 29.97, "fps_measured": null, "fourcc": "MJPG"}]})");
  // The store is broken while the requested mode would have matched its earlier content, so the
  // 500 comes from reading the file.
  write_file(store(), "{broken");
  r = rig.post("/api/camera/mode", R"({"width": 640, "height": 480, "fps": 30})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r)["error"].get<std::string>().rfind("camera_modes.json unreadable: ", 0), 0u);
  {
    std::lock_guard<std::mutex> lock(rig.camera.mutex);
    // The store is still broken here, yet the enumeration error is the one reported: the cameras
    // are listed before the store is read.
    rig.camera.enumerate_throws = true;
  }
  r = rig.post("/api/camera/mode", R"({"width": 640, "height": 480, "fps": 30})");
  EXPECT_EQ(r.body, R"({"ok": false, "error": "Camera enumeration failed: enumeration exploded"})");
  // After all these refusals the live width is still the one the server started with.
  EXPECT_EQ(rig.live()["camera"]["width"], 1280);
}

TEST_F(CameraTest, AMalformedModeBodyIsABadRequestWithItsReason) {
  rig.start();
  const std::string numeric = "Body must carry numeric width, height and fps.";
  const std::string not_json = "The request body is not JSON.";
  // Whatever the parser rejects gets one common reason, including the bad text in `name`, a field
  // the other cases do not need. The last two bodies are valid JSON without the fields, so they
  // get the reason about numbers.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", not_json},
      {"hello", not_json},
      {"{} xyz", not_json},
      {std::string(100000, '['), not_json},
      {R"({"width": NaN, "height": 720, "fps": 30})", not_json},
      {"{\"width\": 1280, \"height\": 720, \"fps\": 30, \"name\": \"\xff\"}", not_json},
      {R"({"width": 1280, "height": 720, "fps": 30, "name": "\ud800"})", not_json},
      {R"({"width": 1e400, "height": 720, "fps": 30})", not_json},
      {"null", numeric},
      {"[1, 2]", numeric},
  };
  for (const auto& [body, error] : cases) {
    const auto r = rig.post("/api/camera/mode", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 60);
    EXPECT_EQ(json_of(r)["error"], error) << body.substr(0, 60);
  }
  EXPECT_EQ(rig.live()["camera"]["width"], 1280);
}

TEST_F(CameraTest, AModeSwitchSavesAndRebuildsThePipeline) {
  rig.start();
  ASSERT_TRUE(eventually([&] { return delivering(); }));
  // A profile is bound on the old pipeline first. Without it, finding no readings after the switch
  // would prove nothing.
  ASSERT_EQ(rig.get("/api/camera/detect").status, 200);
  const auto before = rig.pipeline();
  write_store(ojson::array({mode(640, 480, 29.97), mode(1280, 720, 30.0)}));
  testing::LogCapture log("edge.server", {": "});
  // The height comes as text and the rate as 29.97. The rate goes to the nearest whole number, so
  // 30 is what the reply, the log line and the saved settings show.
  auto r = rig.post("/api/camera/mode", R"({"width": 640, "height": "480", "fps": 29.97})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"ok": true, "applied": {"width": 640, "height": 480, "fps": 30, "index": 0}, )"
            R"("restarted": true})");
  EXPECT_TRUE(
      testing::has_line(log.lines(), "INFO: Pipeline restarted (capture 640x480 @ 30 fps)"));
  // `before` still holds the old pipeline, so the two pointers can differ only if a new one was
  // built.
  EXPECT_NE(rig.pipeline(), before);
  const ojson saved = rig.saved()["camera"];
  EXPECT_EQ(saved["width"], 640);
  EXPECT_EQ(saved["height"], 480);
  EXPECT_EQ(saved["fps"], 30);
  EXPECT_EQ(saved["index"], 0);
  r = rig.get("/api/camera/status");
  EXPECT_EQ(json_of(r)["width"], 640);
  EXPECT_EQ(json_of(r)["height"], 480);
  EXPECT_EQ(json_of(r)["fps"], 30);
  // The new pipeline opened the camera in the new mode, knows no profile yet
  // and carries no camera test over.
  ASSERT_TRUE(eventually([&] {
    // Polled, because the reply to the switch may come before the new pipeline has opened the
    // camera.
    return rig.on_loop([this] { return rig.pipeline()->get_live_capture().width; }) == 640;
  }));
  EXPECT_EQ(rig.get("/api/camera/setup/metrics").body,
            R"({"ok": true, "metrics": {"ready": false}})");
  EXPECT_EQ(json_of(rig.get("/api/camera/formats"))["probe"]["status"], "idle");
  ASSERT_TRUE(eventually([&] { return delivering(); }));
  // Detecting again binds a profile on the new pipeline, now with the new width.
  EXPECT_EQ(json_of(rig.get("/api/camera/detect"))["detection"]["profile"]["capture_width"], 640);
}

TEST_F(CameraTest, TwoSwitchesAtOnceRebuildOnce) {
  std::atomic<int> built{0};
  // The original environment is copied before it is wrapped, and this happens before start(),
  // which takes its own copy.
  auto env = rig.pipeline_env;
  rig.pipeline_env = [env, &built] {
    ++built;
    return env();
  };
  // A slow enumeration keeps the first switch running while the second arrives.
  auto enumerate = rig.api.enumerate_cameras;
  rig.api.enumerate_cameras = [enumerate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return enumerate();
  };
  rig.start();
  // Both modes are in the store, so the second request is valid in itself and can be refused only
  // because the first is still running.
  write_store(ojson::array({mode(640, 480, 30.0), mode(1280, 720, 30.0)}));
  web::testing::Reply a, b;
  std::thread first(
      [&] { a = rig.post("/api/camera/mode", R"({"width": 640, "height": 480, "fps": 30})"); });
  // The first switch is held up for 300 ms while listing the cameras; the second is sent about 50
  // ms in, well inside that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread second(
      [&] { b = rig.post("/api/camera/mode", R"({"width": 1280, "height": 720, "fps": 30})"); });
  first.join();
  second.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 409);
  EXPECT_EQ(b.body, R"({"ok": false, "error": "A capture-mode switch is already running."})");
  EXPECT_EQ(built.load(), 2);  // the first pipeline and one rebuild
  EXPECT_EQ(rig.live()["camera"]["width"], 640);
  // Once the first has ended, a switch goes through again.
  EXPECT_EQ(rig.post("/api/camera/mode", R"({"width": 1280, "height": 720, "fps": 30})").status,
            200);
  // The first pipeline, the rebuild by the first switch and the rebuild by this last one make
  // three. The refused switch added none.
  EXPECT_EQ(built.load(), 3);
}

TEST_F(CameraTest, StatusAndReopen) {
  rig.start();
  ASSERT_TRUE(eventually([&] { return delivering(); }));
  ASSERT_TRUE(
      eventually([&] { return json_of(rig.get("/api/camera/status"))["fps_delivered"] > 10.0; }));
  const ojson s = json_of(rig.get("/api/camera/status"));
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"ok", "camera_ok", "width", "height", "fps",
                                                  "fps_requested", "fps_delivered"}));
  EXPECT_EQ(s["camera_ok"], true);
  const double delivered = s["fps_delivered"].get<double>();
  // The delivered rate is reported as a whole number held in a double, and it is at most 240.
  EXPECT_EQ(delivered, std::round(delivered));
  EXPECT_LE(delivered, 240.0);
  testing::LogCapture log("edge.pipeline", {": "});
  EXPECT_EQ(rig.post("/api/camera/reopen").body, R"({"ok": true})");
  EXPECT_EQ(rig.post("/api/camera/reopen").body, R"({"ok": true})");
  EXPECT_TRUE(eventually([&] {
    // Both requests are answered ok, but at least one log line is enough, so the second may be
    // merged with a reopen already pending. The line is awaited because it need not be written by
    // the time of the reply.
    return testing::count_prefix(log.lines(), "INFO: Manual camera reopen requested") >= 1;
  }));
  EXPECT_TRUE(testing::has_line(log.lines(), "INFO: Camera reopen flag set"));
}

TEST(CameraVideoTest, TheVideoSourceIsDetectedTestedAndSwitched) {
  const fs::path clip = fs::path(QM_SHARED_DIR) / "testdata/videos/fullbody_arms_raised_short.mp4";
  if (!fs::exists(clip)) GTEST_SKIP() << "missing " << clip.parent_path();
  // The configured mode is set to the clip's 576x576, so the capture size expected below is the
  // clip's own.
  testing::ApiRig rig{[](ojson& s) {
    s["startup_mode"] = "kiosk";
    s["camera"]["width"] = 576;
    s["camera"]["height"] = 576;
  }};
  // Only the models are scripted here. Opening, listing and the camera test all go to the clip, so
  // no call reaches the rig's scripted camera.
  rig.pipeline_env = [&rig, clip] {
    PipelineEnv env;
    rig.models.into(env);
    env.open = video_file_opener(clip.string());
    env.enumerate = [clip] { return video_file_cameras(clip.string()); };
    env.probe.open = env.open;
    return env;
  };
  // The routes list cameras through the API's own callback, apart from the pipeline's environment.
  // Both have to name the clip, or a detection would find a camera that the pipeline does not run
  // on.
  rig.api.enumerate_cameras = [clip] { return video_file_cameras(clip.string()); };
  rig.start();
  auto delivering = [&rig] {
    return rig.on_loop([&rig] { return rig.pipeline()->get_live_capture().fps > 0.0; });
  };
  ASSERT_TRUE(eventually(delivering, 10.0));
  ojson d = json_of(rig.get("/api/camera/detect"))["detection"];
  EXPECT_EQ(d["status"], "detected");
  // A video has no USB ids; both are given as "0000", which makes "0000:0000" its key in the store
  // below.
  EXPECT_EQ(d["vid"], "0000");
  EXPECT_EQ(d["raw_name"], "Video file fullbody_arms_raised_short.mp4");
  EXPECT_EQ(d["profile"]["capture_width"], 576);
  EXPECT_EQ(d["profile"]["capture_height"], 576);
  ASSERT_TRUE(eventually(
      [&] { return json_of(rig.get("/api/camera/setup/metrics"))["metrics"]["ready"] == true; },
      10.0));
  EXPECT_EQ(json_of(rig.get("/api/camera/setup/metrics"))["metrics"]["capture_width"], 576);

  ASSERT_EQ(rig.post("/api/camera/formats/probe", "{}").status, 200);
  ASSERT_TRUE(eventually(
      [&] { return json_of(rig.get("/api/camera/formats"))["probe"]["status"] == "done"; }, 30.0));
  const ojson modes = json_of(rig.get("/api/camera/formats"))["stored"]["0000:0000"]["modes"];
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes[0]["width"], 576);
  // The mode already in use is switched to all the same: saved, and the pipeline rebuilt.
  const auto before = rig.pipeline();
  const auto r = rig.post("/api/camera/mode", R"({"width": 576, "height": 576, "fps": 30})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(rig.pipeline(), before);
  // The new pipeline has to open the clip again, so frames are awaited before its status and a
  // second detection are checked.
  ASSERT_TRUE(eventually(delivering, 10.0));
  const ojson s = json_of(rig.get("/api/camera/status"));
  EXPECT_EQ(s["width"], 576);
  EXPECT_EQ(s["camera_ok"], true);
  EXPECT_EQ(json_of(rig.get("/api/camera/detect"))["detection"]["profile"]["capture_height"], 576);
}

}  // namespace
}  // namespace edge
