// The body thread's cycle, the backend check and swap, and the frozen pose,
// driven on the test thread with scripted models.
#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "tests/edge/pipeline/pipeline_fixture.h"

namespace edge {
namespace {

using testing::count_prefix;
using testing::has_line;
using testing::ColonLogCapture;
using testing::PipelineRig;

namespace fs = std::filesystem;

// A plain grey picture of 1280 by 720. The pose model is scripted, so the content does not matter.
cv::Mat frame() { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(90)); }

// Puts a new frame where the body cycle looks for it. It stays there after a cycle, so a further
// cycle without another call sees the same frame again and treats it as a repeat.
void hand_over(PipelineCore& core, std::int64_t ts) {
  core._body_thread._body_frame.store(std::make_shared<const StampedFrame>(StampedFrame{frame(), ts, 0.0}));
}

// A started body detector on the scripted pose model.
void load_body(PipelineRig& rig) {
  // The name is given in the spelling the backend check accepts. ASSERT_TRUE needs a function that
  // returns void, which this is; on failure it leaves the helper and marks the test failed.
  ASSERT_TRUE(rig.core()._body_thread._init_backend(*rig.core()._body_thread._body, "mediapipe"));
}

// Changes a top-level setting while the core is running, so the next cycle or backend check sees
// it. Nested settings are given through build instead.
void set_live(PipelineRig& rig, const std::string& key, ojson value) {
  rig.cfg->update([&](ojson& raw) { raw[key] = std::move(value); });
}

TEST(BodyThread, StampsAreStrictlyIncreasingAndRepeatsAreNotInferred) {
  PipelineRig rig;
  std::int64_t wall = 777000;
  rig.build({}, true, [&wall](PipelineEnv& env) { env.wall_ms = [&wall] { return wall; }; });
  load_body(rig);
  PipelineCore& core = rig.core();
  // One state object has to serve all cycles, since it carries what they compare against, such as
  // the previous stamp.
  BodyThread::BodyLoopState st;
  double t = rig.clock.now();
  // Time is handed to the cycle as an argument, so the test moves it in 33 ms steps without
  // touching the rig's clock.
  const auto cycle = [&] {
    core._body_thread._body_cycle(st, t);
    t += 0.033;
  };
  hand_over(core, 0);  // no stamp: the wall clock
  cycle();
  EXPECT_EQ(core._body_thread._body_timing.load()->interval_ms, 0.0);  // no interval sample yet
  cycle();                                                // the same frame: no inference
  cycle();
  hand_over(core, 5);  // below the previous stamp
  cycle();
  // The unstamped frame takes the wall clock, 777000. The stamp 5 lies below that, so it is raised
  // to the previous stamp plus one, 777001, keeping the order strict for the model.
  EXPECT_EQ(rig.models.pose->timestamps(), (std::vector<std::int64_t>{777000, 777001}));
  EXPECT_EQ(core._body_thread._body_dupes_skipped, 2);
  // The two inferences are 99 ms apart, yet the interval is 33 ms: it runs from the previous
  // cycle, including those that skipped a repeat.
  EXPECT_NEAR(core._body_thread._body_timing.load()->interval_ms, 33.0, 1e-6);
  // The heartbeat is the time given to the last cycle; t has already moved one step on. Repeats
  // refresh the heartbeat but add no entry to the fps list, which therefore holds two.
  EXPECT_EQ(core._body_thread._hb_body.load(), t - 0.033);
  EXPECT_EQ(core._body_thread._body_fps_timestamps.copy().size(), 2u);
}

TEST(BodyThread, BodyStateOnTheBodyTrackingPathOnly) {
  PipelineRig rig;
  rig.build({}, true);
  load_body(rig);
  PipelineCore& core = rig.core();
  BodyThread::BodyLoopState st;
  hand_over(core, 1000);
  core._body_thread._body_cycle(st, rig.clock.now());
  EXPECT_TRUE(rig.messages_copy().empty());
  EXPECT_EQ(core._body_thread._body_pose3d.load(), nullptr);

  // The switch is read live: the same core and loop state send nothing in the first cycle and a
  // body_state in the next. The 3D result is published too, even when its only content is that it
  // is disabled.
  set_live(rig, "body_landmarks_enabled", true);
  hand_over(core, 1040);
  core._body_thread._body_cycle(st, rig.clock.now());
  const auto messages = rig.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["type"], "body_state");
  EXPECT_EQ(messages[0]["ts"], 1040);
  EXPECT_EQ(messages[0]["payload"]["pose3d"]["fail_reason"], "disabled");
  EXPECT_EQ(messages[0]["payload"]["bones"], ojson::object());
  EXPECT_EQ(core._body_thread._body_pose3d.load()->fail_reason, Pose3DFail::disabled);
}

TEST(BodyThread, AFailingCycleIsSkippedAndARunOfThemEndsTheThread) {
  PipelineRig rig;
  rig.build(
      [](ojson& raw) {
        raw["body_landmarks_enabled"] = true;
        raw["pipeline"]["max_failed_passes"] = 3;
      },
      true);
  load_body(rig);
  PipelineCore& core = rig.core();
  std::int64_t ts = 1000;
  hand_over(core, ts);
  // Every body_state fails to go out; each cycle then finds a new frame.
  core._on_broadcast = [&](const ojson&) {
    // The next frame is handed over before the throw, so each cycle has something new to infer.
    // Without it the following cycle would see a repeat, never reach the broadcast and not add to
    // the run of failures.
    hand_over(core, ts += 40);
    throw RuntimeError("hub gone");
  };
  ColonLogCapture log("edge.pipeline");
  // The loop runs on the test thread and ends only because the third failure in a row makes it
  // throw. Stamps 1000, 1040 and 1080 are inferred; the frame stamped 1120 is handed over but not
  // used.
  EXPECT_THROW(core._body_thread._body_loop(), RuntimeError);
  const auto lines = log.lines();
  EXPECT_EQ(count_prefix(lines, "ERROR: Body cycle failed at body_state: RuntimeError: hub gone"),
            3);
  EXPECT_TRUE(has_line(lines, "ERROR: Body thread failed on 3 cycles in a row; it ends"));
  EXPECT_EQ(rig.models.pose->timestamps().size(), 3u);
}

TEST(BodyBackend, ANameThatIsNoBackendIsLoggedOncePerValue) {
  PipelineRig rig;
  rig.build({}, true);
  ColonLogCapture log("edge.pipeline");
  // The log follows changes of the value, not distinct values: RTMW is reported at the start and
  // again after onnx, which makes two lines, and onnx gets one. Names are matched by case, so RTMW
  // is not rtmw.
  for (const char* v : {"RTMW", "RTMW", "RTMW", "onnx", "onnx", "RTMW"}) {
    set_live(rig, "body_backend", v);
    rig.core()._body_thread._ensure_backend();
  }
  const auto lines = log.lines();
  EXPECT_EQ(
      count_prefix(lines, "ERROR: body_backend 'RTMW' is not a backend; staying on mediapipe"), 2);
  EXPECT_EQ(
      count_prefix(lines, "ERROR: body_backend 'onnx' is not a backend; staying on mediapipe"), 1);
  EXPECT_EQ(*rig.core()._body_thread._backend.load(), "mediapipe");
}

TEST(BodyBackend, AFailingLoadIsRetriedWithBackOff) {
  PipelineRig rig;
  rig.build({}, true);
  set_live(rig, "body_backend", "rtmw");
  ColonLogCapture log("edge.pipeline");
  std::vector<double> attempts;
  for (int i = 0; i < 400; ++i) {  // 40 s in 0.1 s cycles
    // An attempt is recognised by a new error line, and its time is taken before the clock moves
    // on, so the recorded times are exact.
    const auto before = count_prefix(log.lines(), "ERROR: Body backend rtmw failed to load");
    rig.core()._body_thread._ensure_backend();
    if (count_prefix(log.lines(), "ERROR: Body backend rtmw failed to load") > before) {
      attempts.push_back(rig.clock.now());
    }
    rig.clock.advance_ms(100);
  }
  // The wait doubles after each failure: 5, 10, then 20 s, which puts the attempts at 0, 5, 15 and
  // 35 s. The 20 s message below belongs to the third failure.
  ASSERT_EQ(attempts.size(), 4u);  // at 0, 5, 15 and 35 s
  EXPECT_NEAR(attempts[1] - attempts[0], 5.0, 1e-6);
  EXPECT_NEAR(attempts[2] - attempts[1], 10.0, 1e-6);
  EXPECT_NEAR(attempts[3] - attempts[2], 20.0, 1e-6);
  // This build has no GPU stack: the GPU detector does not load.
  EXPECT_TRUE(has_line(log.lines(),
                       "ERROR: Body backend rtmw failed to load, staying on mediapipe: the "
                       "detector reported initialize() failed"));
  EXPECT_TRUE(has_line(log.lines(), "INFO: Body backend rtmw will be tried again in 20 s"));
  EXPECT_EQ(*rig.core()._body_thread._backend.load(), "mediapipe");
  EXPECT_FALSE(rig.core()._body_thread._rtmw.load());
}

TEST(BodyBackend, SwapInstallsTheNewModelAndAsksTheFrameLoopToReset) {
  PipelineRig rig;
  // The spelling MediaPipe differs from the accepted name only by case. Setting mediapipe later
  // then counts as a change, which exercises a full swap using the one scripted model.
  rig.build([](ojson& raw) { raw["body_backend"] = "MediaPipe"; }, true);
  PipelineCore& core = rig.core();
  load_body(rig);
  auto old = core._body_thread._body;
  // A hand is stored beforehand so that the empty map after the swap shows it was cleared; results
  // of the old model must not be carried over to the new one.
  core._body_thread._body_hands.store(
      std::make_shared<const HandsMap>(HandsMap{{HandSide::Left, HandResult{}}}));
  set_live(rig, "body_backend", "mediapipe");
  ColonLogCapture log("edge.pipeline");
  core._body_thread._ensure_backend();
  EXPECT_NE(core._body_thread._body, old);
  EXPECT_EQ(*core._body_thread._backend.load(), "mediapipe");
  EXPECT_TRUE(core._body_thread._reset_followers_requested.load());
  EXPECT_TRUE(core._body_thread._body_hands.load()->empty());
  EXPECT_EQ(rig.models.pose->close_count(), 1);  // the old model, after the new one loaded
  const auto lines = log.lines();
  EXPECT_TRUE(has_line(lines,
                       "INFO: Body backend: MediaPipe -> mediapipe (loading models, the body loop "
                       "pauses)"));
  EXPECT_EQ(count_prefix(lines, "INFO: Body backend now mediapipe ("), 1);
  core._body_thread._ensure_backend();  // already live: nothing
  EXPECT_EQ(count_prefix(log.lines(), "INFO: Body backend now"), 1);
}

// ---------------------------------------------------------------- frozen pose

struct FrozenRig {
  // Holds a rig with a body detector and the path of the frozen pose file below the rig's own
  // root. The file does not exist until write is called, so a fresh rig starts disarmed.
  PipelineRig rig;
  fs::path file;
  FrozenRig() {
    rig.build({}, true);
    file = rig.root / "data/frozen_pose/ACTIVE.json";
  }
  // A larger age_s gives a later modification time: 0 means 100 s ago and 5 means 95 s ago. A
  // rewrite needs a different value from the one before, or a quick second write could carry
  // nearly the same time.
  void write(const std::string& text, int age_s = 0) {
    testing::write_file(file, text);
    // A distinct modification time for each rewrite.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(100 - age_s));
  }
  // Takes the body by value and returns the changed copy, so a test can apply the same live result
  // again and again.
  BodyResult apply(BodyResult live = {}) {
    rig.core()._body_thread._apply_frozen_pose(live);
    return live;
  }
};

// Rows may differ in length: a world row of three numbers gets 1.0 as its fourth, and a pixel row
// may carry a number past the third, here 99, which is ignored.
const char* kPose = R"({"body_world": [[0.1, 0.2, 0.3], [0.4, 0.5, 0.6, 0.7]],
                        "body_px": [[1000, 400, 0.9], [500, 300, 0.8, 99]]})";

TEST(FrozenPose, ReplacesTheBodyButLeavesTheRestAsDetected) {
  FrozenRig f;
  BodyResult live;
  live.confidence = 0.42;
  // Two points marked occluded, so that the cleared flags afterwards show that they are replaced
  // together with the points.
  live.keypoints_occluded = {true, true};
  live.camera_angles_valid = true;
  EXPECT_EQ(f.apply(live).keypoints_px.size(), 0u);  // no file: as detected

  // The pose file has no hands, so the hands already stored have to survive the call.
  const HandsMap camera_hands{{HandSide::Left, HandResult{}}};
  f.rig.core()._body_thread._body_hands.store(std::make_shared<const HandsMap>(camera_hands));
  f.write(kPose);
  ColonLogCapture log("edge.pipeline");
  const BodyResult out = f.apply(live);
  EXPECT_TRUE(out.person_present);
  EXPECT_TRUE(out.controls_cursor);
  EXPECT_EQ(out.confidence, 0.42);
  EXPECT_TRUE(out.camera_angles_valid);
  ASSERT_EQ(out.keypoints_world_m.size(), 2u);
  EXPECT_EQ(out.keypoints_world_m[0][3], 1.0);
  EXPECT_EQ(out.keypoints_world_m[1][3], 0.7);
  ASSERT_EQ(out.keypoints_raw_px.size(), 2u);
  EXPECT_EQ(out.keypoints_raw_px[0], (KeypointPx{280.0, 400.0, 0.9}));  // mirrored about 1280
  EXPECT_EQ(out.keypoints_occluded, (std::vector<bool>{false, false}));
  EXPECT_EQ(f.rig.core()._body_thread._body_hands.load()->size(), 1u);  // the live hands stay
  EXPECT_TRUE(has_line(log.lines(), "INFO: FROZEN POSE armed from " + f.file.string()));
  f.apply(live);
  EXPECT_EQ(count_prefix(log.lines(), "INFO: FROZEN POSE armed"), 1);  // parsed once

  f.write(kPose, 5);  // touched: read again
  f.apply(live);
  EXPECT_EQ(count_prefix(log.lines(), "INFO: FROZEN POSE armed"), 2);

  // Removing the file disarms at once: the next call returns the live body, with no pose kept from
  // before.
  fs::remove(f.file);
  EXPECT_TRUE(f.apply(live).keypoints_px.empty());
}

TEST(FrozenPose, FrameWidthAndHands) {
  FrozenRig f;
  f.write(R"({"body_world": [], "body_px": [[1000, 400, 0.9]], "frame_w": 640,
             "hand_right": [)" +
          [] {
            // Builds the 21 rows a hand needs; a hand with fewer rows makes the whole file
            // unusable, as the case with a single row further down shows.
            std::string rows;
            for (int i = 0; i < 21; ++i) rows += std::string(i ? "," : "") + "[0.5, 0.5, 0.0]";
            return rows;
          }() +
          "]}");
  const BodyResult out = f.apply();
  // The mirror uses the file's frame_w in place of the default 1280. The result may be negative,
  // as points outside the frame are not clamped.
  EXPECT_EQ(out.keypoints_raw_px[0][0], -360.0);  // 640 - 1000
  const auto hands = f.rig.core()._body_thread._body_hands.load();
  ASSERT_EQ(hands->size(), 1u);
  EXPECT_EQ((*hands)[0].side, HandSide::Right);
  EXPECT_TRUE((*hands)[0].result.hand_present);
  EXPECT_EQ((*hands)[0].result.confidence, 1.0);
  EXPECT_EQ((*hands)[0].result.handedness, "Right");
}

// An object with no keys is valid and arms without replacing anything, unlike one that has body_px
// but no body_world, which is refused.
TEST(FrozenPose, EmptyObjectArmsAndChangesNothing) {
  FrozenRig f;
  f.write("{}");
  ColonLogCapture log("edge.pipeline");
  BodyResult live;
  live.keypoints_px = {{1, 2, 3}};
  EXPECT_EQ(f.apply(live).keypoints_px.size(), 1u);
  EXPECT_EQ(count_prefix(log.lines(), "INFO: FROZEN POSE armed"), 1);
}

// The cases are broken JSON, an array at the top level, pixels without world points, a pixel row
// of two numbers, and a hand with one row. In each the live body passes through untouched.
TEST(FrozenPose, AnUnusableFileDisarmsWithOneWarning) {
  for (const char* text :
       {"{not json", "[1, 2]", R"({"body_px": []})", R"({"body_world": [], "body_px": [[1, 2]]})",
        R"({"body_world": [], "body_px": [], "hand_left": [[0, 0, 0]]})"}) {
    FrozenRig f;
    f.write(text);
    ColonLogCapture log("edge.pipeline");
    BodyResult live;
    live.keypoints_px = {{1, 2, 3}};
    // Three calls on an unchanged file give one warning, so a bad file does not fill the log at
    // the camera's rate.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.apply(live).keypoints_px.size(), 1u) << text;
    EXPECT_EQ(count_prefix(log.lines(), "WARNING: FROZEN POSE in "), 1) << text;
    // The later modification time is what causes a second read after the failure; the content
    // alone is not compared.
    f.write(kPose, 7);  // fixed: armed again
    EXPECT_EQ(f.apply(live).keypoints_px.size(), 2u) << text;
  }
}

// Runs a whole cycle rather than the single step, so it shows the order: the pose is put in before
// the result is stored, and readers of the published body see the frozen one.
TEST(FrozenPose, AppliesBeforeTheBodyResultIsPublished) {
  FrozenRig f;
  f.write(kPose);
  ASSERT_TRUE(f.rig.core()._body_thread._init_backend(*f.rig.core()._body_thread._body, "mediapipe"));
  BodyThread::BodyLoopState st;
  hand_over(f.rig.core(), 1000);
  f.rig.core()._body_thread._body_cycle(st, f.rig.clock.now());
  const auto published = f.rig.core()._body_thread._body_result.load();
  EXPECT_TRUE(published->person_present);  // nobody in front of the camera
  EXPECT_EQ(published->keypoints_px.size(), 2u);
}

}  // namespace
}  // namespace edge
