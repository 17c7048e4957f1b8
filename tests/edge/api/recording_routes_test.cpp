// The Recording Studio over real HTTP on 127.0.0.1, in the Main feature set,
// with the real frame pipeline whose camera is a recorded video: a take from
// start to its files, every refusal of the routes, a take at a size the
// camera cannot deliver, and the camera back at its own mode after a take.
#include <gtest/gtest.h>

#include <set>

#include "tests/edge/api/recording_fixture.h"

namespace edge {
namespace {

using namespace edge::recording_testing;

// The keys come in the order of the document, so comparing two lists checks the order as well as
// missing and extra keys.
std::vector<std::string> keys(const ojson& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

const std::vector<std::string> kStatusKeys = {"recording",
                                              "take_id",
                                              "label",
                                              "elapsed_s",
                                              "max_duration_s",
                                              "frames_written",
                                              "frames_dropped",
                                              "writer_open",
                                              "width",
                                              "height",
                                              "fps",
                                              "free_disk_mb",
                                              "last_take",
                                              "error"};

class RecordingRoutes : public ::testing::Test {
 protected:
  // A skip in SetUp() keeps the test's body from running, so a machine without the clip or the
  // models reports skipped tests and not failed ones.
  void SetUp() override {
    if (!have_clip_and_models()) {
      GTEST_SKIP() << "missing " << camera_clip() << " or the models in " << model_folder();
    }
  }
  // Once the camera delivers, the pipeline runs its stages on every frame.
  static void wait_for_live_frames(StudioServer& s) {
    auto p = s.pipeline();
    // The count never starts from zero here: with 120 frames already processed the wait is for
    // 130. That lets a test call this again after a take and still demand new frames.
    const long long before = p->frames_processed();
    // ASSERT leaves only this helper, which is why it returns void; the calling test goes on with
    // the failure recorded.
    ASSERT_TRUE(wait_until([&] { return p->frames_processed() >= before + 10; }, 30.0))
        << "the camera delivers no frames";
    LiveCapture live = p->edge->get_live_capture();
    EXPECT_EQ(live.width, 640);
    EXPECT_EQ(live.height, 360);
  }
};

TEST_F(RecordingRoutes, ATakeFromStartToItsFilesAndTheCameraBackAtItsMode) {
  StudioServer s;
  auto http = s.client();
  wait_for_live_frames(s);

  ojson idle = body_of(http.get("/api/recording/status"));
  ASSERT_EQ(keys(idle), (std::vector<std::string>{"ok", "status"}));
  EXPECT_EQ(keys(idle["status"]), kStatusKeys);
  EXPECT_EQ(idle["status"]["recording"], false);
  // The text is compared because JSON numbers compare by value: 0 would equal 0.0, and the client
  // would see the difference.
  EXPECT_EQ(idle["status"]["elapsed_s"].dump(), "0.0");
  EXPECT_EQ(idle["status"]["fps"].dump(), "25.0");
  EXPECT_TRUE(idle["status"]["free_disk_mb"].is_number_integer());
  EXPECT_EQ(http.get("/api/recording/takes").body, R"({"ok": true, "takes": []})");

  // The spaces around the label must be trimmed before it is checked and used, and a key the route
  // does not know is ignored.
  auto r = http.post("/api/recording/start", R"({"label": "  open_palm  ", "other": 1})");
  ASSERT_EQ(r.status, 200) << r.body;
  ojson started = body_of(r)["status"];
  EXPECT_EQ(started["recording"], true);
  EXPECT_EQ(started["label"], "open_palm");
  const std::string take_id = started["take_id"];
  EXPECT_EQ(take_id.rfind("take_", 0), 0u);
  EXPECT_LT(started["elapsed_s"].get<double>(), 1.0);

  // The camera is reopened at the take's mode; frames go to the writer and
  // none through the stages.
  ASSERT_TRUE(wait_until(
      [&] { return body_of(http.get("/api/recording/status"))["status"]["frames_written"] >= 40; },
      30.0));
  ojson live = body_of(http.get("/api/recording/status"))["status"];
  EXPECT_EQ(live["writer_open"], true);
  EXPECT_EQ(live["take_id"], take_id);
  // Taken while the take runs and the stages stand still, so it serves as the base for the check
  // at the end that they have started again.
  const long long staged = s.pipeline()->frames_processed();

  r = http.post("/api/recording/stop", "");
  ASSERT_EQ(r.status, 200) << r.body;
  ojson stopped = body_of(r)["status"];
  EXPECT_EQ(stopped["recording"], false);
  // The running take's fields go back to idle in the very answer to the stop; the finished take is
  // found only under last_take.
  EXPECT_TRUE(stopped["take_id"].is_null());
  EXPECT_EQ(stopped["frames_written"], 0);  // the writer left the pipeline
  EXPECT_EQ(stopped["writer_open"], false);
  const ojson& last = stopped["last_take"];
  EXPECT_EQ(keys(last), (std::vector<std::string>{"take_id", "label", "video_frames",
                                                  "frames_dropped", "duration_s", "stop_reason"}));
  EXPECT_EQ(last["take_id"], take_id);
  EXPECT_EQ(last["stop_reason"], "operator");
  const long long frames = last["video_frames"];
  // The status had already shown 40 written frames before the stop, and the final count cannot be
  // lower.
  EXPECT_GE(frames, 40);

  // The take's description beside its video.
  const fs::path folder = s.takes() / "open_palm";
  const std::string text = read_file(folder / (take_id + ".json"));
  // Guards the next line, since back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  ojson take = parse_json(text, "take");
  EXPECT_EQ(keys(take),
            (std::vector<std::string>{
                "id", "label", "command", "gesture_type", "start_ms", "end_ms", "duration_s",
                "stop_reason", "video_path", "video_frames", "frames_dropped", "frame_ts_ms",
                "recording", "camera_profile", "bench_geometry", "frames", "needs_analysis"}));
  EXPECT_EQ(take["id"], take_id);
  EXPECT_EQ(take["command"], "");
  EXPECT_EQ(take["gesture_type"], "video_first");
  // The description holds the full path of the video, not one relative to its own folder.
  EXPECT_EQ(take["video_path"], (folder / (take_id + ".mp4")).string());
  EXPECT_EQ(take["video_frames"], frames);
  EXPECT_EQ(take["frames_dropped"], 0);
  // The loop and the check of the first stamp index into this array, so a wrong size ends the test
  // here.
  ASSERT_EQ(take["frame_ts_ms"].size(), static_cast<std::size_t>(frames));
  for (std::size_t i = 1; i < take["frame_ts_ms"].size(); ++i) {
    // Stamps must rise strictly; two frames with the same millisecond would fail as well.
    EXPECT_GT(take["frame_ts_ms"][i].get<long long>(), take["frame_ts_ms"][i - 1].get<long long>());
  }
  // The start may be stamped a little after the first frame, so up to one second of lateness is
  // allowed.
  EXPECT_LE(take["start_ms"].get<long long>(), take["frame_ts_ms"][0].get<long long>() + 1000);
  EXPECT_EQ(take["duration_s"], last["duration_s"]);
  // The tolerance leaves room for a duration rounded to hundredths, which can be off by 0.005 s:
  // 2.344 s would be written as 2.34.
  EXPECT_NEAR(take["duration_s"].get<double>(),
              (take["end_ms"].get<long long>() - take["start_ms"].get<long long>()) / 1000.0,
              0.006);
  EXPECT_EQ(take["recording"].dump(),
            R"({"width":640,"height":360,"fps":25.0,"recorder":"ziza-d5-recording-studio"})");
  EXPECT_TRUE(take["camera_profile"].is_null());
  // The expected value is read from the tuning file in the source tree, so editing the setting
  // there does not break this test.
  EXPECT_EQ(take["bench_geometry"],
            parse_json(read_file(fs::path(QM_SOURCE_DIR) / "edge/config/tuning.json"),
                       "tuning")["recording"]["bench_geometry"]);
  EXPECT_EQ(take["frames"], ojson::array());
  EXPECT_EQ(take["needs_analysis"], true);

  // The video holds exactly the frames the description counts.
  cv::Size size;
  // The frames are counted in the finished file, which shows that the stop returned only after the
  // writer had closed it with all of them inside.
  EXPECT_EQ(count_frames(folder / (take_id + ".mp4"), &size), frames);
  EXPECT_EQ(size, cv::Size(640, 360));

  ojson takes = body_of(http.get("/api/recording/takes"));
  ASSERT_EQ(takes["takes"].size(), 1u);
  const double mb = static_cast<double>(fs::file_size(folder / (take_id + ".mp4"))) / 1048576.0;
  EXPECT_EQ(keys(takes["takes"][0]), (std::vector<std::string>{"label", "take_id", "video_mb"}));
  EXPECT_EQ(takes["takes"][0]["label"], "open_palm");
  EXPECT_EQ(takes["takes"][0]["take_id"], take_id);
  // The list shows megabytes to one decimal, so it may differ from the exact size by up to 0.05.
  EXPECT_NEAR(takes["takes"][0]["video_mb"].get<double>(), mb, 0.05);

  // The camera is back at its own mode and the stages run again.
  auto p = s.pipeline();
  // The base was read during the take, so ten more frames can only come from stages that run again
  // after the stop.
  EXPECT_TRUE(wait_until([&] { return p->frames_processed() >= staged + 10; }, 30.0));
  EXPECT_EQ(p->edge->get_live_capture().width, 640);
  EXPECT_EQ(p->edge->get_live_capture().height, 360);
}

// Every refusal of the routes, in one running server, each with its answer
// and the state it leaves.
TEST_F(RecordingRoutes, EveryRefusalWithItsAnswer) {
  StudioServer s;
  auto http = s.client();
  wait_for_live_frames(s);
  const std::string label_error =
      R"({"ok": false, "error": "label must be 1-64 chars of letters/digits/underscore/hyphen"})";

  // The cases run from top to bottom on one server and depend on their order: the 64-character
  // label starts a take, the second start meets it, the stop ends it and the second stop finds
  // nothing. A new case that expects an idle manager belongs before the first of these or after
  // the stop.
  struct Case {
    std::string what;
    std::string route;
    std::string body;
    int status;
    std::string answer;  // the whole answer, or a prefix ending in "*"
  } cases[] = {
      {"stop while idle", "stop", "", 409, R"({"ok": false, "error": "not recording"})"},
      {"a body that is not JSON", "start", "label=x", 400,
       R"({"ok": false, "error": "JSON body required"})"},
      {"an empty body", "start", "", 400, R"({"ok": false, "error": "JSON body required"})"},
      {"no label", "start", "{}", 409, label_error},
      {"a null label", "start", R"({"label": null})", 409, label_error},
      {"an empty label", "start", R"({"label": "   "})", 409, label_error},
      {"a dot", "start", R"({"label": "a.b"})", 409, label_error},
      {"a slash", "start", R"({"label": "../up"})", 409, label_error},
      {"a space inside", "start", R"({"label": "a b"})", 409, label_error},
      {"65 characters", "start", R"({"label": ")" + std::string(65, 'a') + R"("})", 409,
       label_error},
      {"a body that is JSON but no object", "start", "[1]", 500, "*"},
      {"64 characters", "start", R"({"label": ")" + std::string(64, 'a') + R"("})", 200, "*"},
      {"a second start", "start", R"({"label": "other"})", 409,
       R"({"ok": false, "error": "already recording take *)"},
      {"the stop", "stop", "", 200, "*"},
      {"a second stop", "stop", "", 409, R"({"ok": false, "error": "not recording"})"},
  };
  // Filled by the case that starts the take, since the name comes from the clock and cannot be
  // written into the table.
  std::string live_take;
  for (const auto& c : cases) {
    auto r = http.post("/api/recording/" + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.answer.back() == '*') {
      // The star is cut off and the rest must match the beginning of the body. For a bare "*"
      // nothing is left to compare, so only the status code counts.
      EXPECT_EQ(r.body.substr(0, c.answer.size() - 1), c.answer.substr(0, c.answer.size() - 1))
          << c.what;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.what;
    }
    if (c.what == "64 characters") live_take = body_of(r)["status"]["take_id"];
    if (c.what == "a second start") {
      EXPECT_EQ(body_of(r)["error"], "already recording take " + live_take);
      // The live take goes on.
      EXPECT_EQ(body_of(http.get("/api/recording/status"))["status"]["take_id"], live_take);
    }
  }
  // The label folders are made only by a start that got that far.
  std::set<std::string> made;
  // The labels refused above, and "other" from the second start, must not appear here; the one
  // folder belongs to the take that did start.
  for (const auto& e : fs::directory_iterator(s.takes())) made.insert(e.path().filename());
  EXPECT_EQ(made, std::set<std::string>{std::string(64, 'a')});

  // A pipeline already in recording mode refuses the start; the manager
  // stays idle and its label folder stays.
  auto p = s.pipeline();
  // Started directly on the pipeline, behind the manager's back. The manager still believes it is
  // idle, so the refusal has to come from the pipeline and pass through the route as a 409.
  p->start_recording(std::make_shared<VideoFrameRecorder>(), (s.dir / "other.mp4").string(), 640,
                     360, 25.0);
  auto r = http.post("/api/recording/start", R"({"label": "blocked"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"ok": false, "error": "pipeline already in recording mode"})");
  EXPECT_EQ(body_of(http.get("/api/recording/status"))["status"]["recording"], false);
  // The folder is made before the pipeline is asked to record, so a refusal at that last step
  // leaves it behind empty.
  EXPECT_TRUE(fs::is_directory(s.takes() / "blocked"));
  // The manager has no take of its own, so the stop route could not end this one; the pipeline
  // must be stopped directly.
  p->stop_recording();
}

TEST_F(RecordingRoutes, TooLittleFreeSpaceIsRefusedAndExactlyTheMinimumIsEnough) {
  // Atomic because the server may call the probe on another thread while the test changes the
  // value.
  auto free_mb = std::make_shared<std::atomic<long long>>(499);
  RecordingEnv env = RecordingEnv::system();
  env.free_bytes = [free_mb](const fs::path&) {
    // One byte short of the next megabyte: with 499 this is 500 * 1048576 - 1 bytes. It must still
    // count as 499 MB, so rounding up would let the refused start through.
    return static_cast<std::uintmax_t>(free_mb->load()) * 1048576u + 1048575u;
  };
  StudioServer s([](ojson& rec) { rec["min_free_disk_mb"] = 500; }, env);
  auto http = s.client();
  auto r = http.post("/api/recording/start", R"({"label": "tight"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"ok": false, "error": "only 499 MB free on disk, need 500 MB"})");
  EXPECT_TRUE(fs::is_directory(s.takes()));
  // The check on free space comes after the takes folder is made but before the label's own
  // folder, so a refused take leaves no trace under its label.
  EXPECT_FALSE(fs::exists(s.takes() / "tight"));
  EXPECT_EQ(body_of(http.get("/api/recording/status"))["status"]["free_disk_mb"], 499);
  *free_mb = 500;
  // With 500 the free space equals the minimum, and the start is accepted: only less than the
  // minimum is refused.
  r = http.post("/api/recording/start", R"({"label": "tight"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(http.post("/api/recording/stop", "").status, 200);
}

// The camera refuses a mode it cannot deliver: no frame of the take's size
// arrives, the take still gets its description, and the camera comes back
// at its own mode afterwards.
TEST_F(RecordingRoutes, ATakeAtASizeTheCameraCannotDeliver) {
  // The recorded video delivers 640x360, so the take asks for a size that its camera cannot give.
  StudioServer s([](ojson& rec) {
    rec["width"] = 1280;
    rec["height"] = 720;
  });
  auto http = s.client();
  wait_for_live_frames(s);
  // Set up before the start, so that the camera's refusal cannot be logged before anyone listens.
  LogCapture pipeline_log("edge.pipeline");
  auto r = http.post("/api/recording/start", R"({"label": "too_big"})");
  // The start succeeds all the same: the camera's refusal shows up later, in the pipeline's log,
  // and not in this answer.
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string take_id = body_of(r)["status"]["take_id"];
  EXPECT_TRUE(wait_until(
      [&] {
        return pipeline_log.has(
            "ERROR Camera negotiated 640x360 but config expects 1280x720 - refusing to run with "
            "mismatched geometry. Set camera.width/height to a mode this camera supports (Camera "
            "Setup -> Capture Format -> Probe camera).");
      },
      20.0));
  ojson live = body_of(http.get("/api/recording/status"))["status"];
  // The refusal does not end the take. It stays open with no writer and no frames until someone
  // stops it or the cap is reached.
  EXPECT_EQ(live["recording"], true);
  EXPECT_EQ(live["writer_open"], false);
  EXPECT_EQ(live["frames_written"], 0);

  r = http.post("/api/recording/stop", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["status"]["last_take"]["video_frames"], 0);
  const fs::path folder = s.takes() / "too_big";
  ojson take = parse_json(read_file(folder / (take_id + ".json")), "take");
  EXPECT_EQ(take["video_frames"], 0);
  EXPECT_EQ(take["frame_ts_ms"], ojson::array());
  EXPECT_EQ(take["video_path"], (folder / (take_id + ".mp4")).string());
  // No frame arrived, so no video file was made, although the description names the path it would
  // have had.
  EXPECT_FALSE(fs::exists(folder / (take_id + ".mp4")));
  // The list goes by the description, so a take without a video is still shown, at 0.0 MB.
  EXPECT_EQ(http.get("/api/recording/takes").body,
            R"({"ok": true, "takes": [{"label": "too_big", "take_id": ")" + take_id +
                R"(", "video_mb": 0.0}]})");
  // Asks for ten new processed frames at 640x360, which proves that the camera recovered from the
  // refused mode without a restart.
  wait_for_live_frames(s);
}

TEST_F(RecordingRoutes, ATakeLeftAloneEndsAtItsCap) {
  StudioServer s([](ojson& rec) { rec["max_duration_s"] = 1.5; });
  auto http = s.client();
  wait_for_live_frames(s);
  ASSERT_EQ(http.post("/api/recording/start", R"({"label": "capped"})").status, 200);
  // The take is over once it has been written down as the last take (the
  // writer finishes the file after recording has already turned false).
  ASSERT_TRUE(wait_until(
      [&] {
        // One answer is fetched and all the conditions are tested on it, so they describe the same
        // moment. The check for an object comes before the look inside, because last_take may
        // still be null.
        const ojson st = body_of(http.get("/api/recording/status"))["status"];
        return st["recording"] == false && st["last_take"].is_object() &&
               !st["last_take"]["stop_reason"].is_null();
      },
      10.0));
  ojson status = body_of(http.get("/api/recording/status"))["status"];
  EXPECT_EQ(status["last_take"]["stop_reason"], "max_duration");
  // The timer may fire late but not early, so the duration has a lower bound and no upper one.
  EXPECT_GE(status["last_take"]["duration_s"].get<double>(), 1.5);
  EXPECT_TRUE(status["error"].is_null());
  // A stop that arrives after the cap gets the ordinary refusal for an idle manager and does not
  // touch the finished take.
  EXPECT_EQ(http.post("/api/recording/stop", "").body,
            R"({"ok": false, "error": "not recording"})");
}

}  // namespace
}  // namespace edge
