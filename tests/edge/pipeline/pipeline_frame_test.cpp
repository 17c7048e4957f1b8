// The frame loop's pass and the per-frame stages, driven on the test thread:
// which frames are taken, how they are stamped, the status line, the stall
// watchdog, both paths' timing and hand-offs, and the bounded wait for the
// pools.
#include <gtest/gtest.h>

#include <future>

#include "edge/core/errors.h"
#include "tests/edge/pipeline/pipeline_fixture.h"

namespace edge {
namespace {

using testing::ColonLogCapture;
using testing::count_prefix;
using testing::has_line;
using testing::PipelineRig;

// cv::Mat takes rows before columns, so this is a 1280x720 picture, the size the configuration
// expects. Its even grey makes the mean brightness of any region equal to value.
cv::Mat grey_frame(int value = 128) { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(value)); }

// Stands in for the capture supervisor by storing straight into its latest slot. Each call makes a
// new StampedFrame, so two calls with equal stamps still publish two separate objects.
void publish(PipelineCore& core, std::int64_t ts, const cv::Mat& frame = grey_frame()) {
  core._capture._latest.store(std::make_shared<const StampedFrame>(StampedFrame{frame, ts, 0.0}));
}

// The frame loop's locals across passes.
struct Pass {
  std::int64_t last_processed = 0;
  double last_loop = 0.0;
  std::int64_t last_status = 0;
  // The same three variables go into each pass, so what one pass records is what the next one
  // compares against. A new Pass would take the published frame again.
  void run(PipelineCore& core) { core._frame_pass(last_processed, last_loop, last_status); }
};

// A body whose 33 raw landmarks stand in the frame, both wrists well seen.
BodyResult standing_body() {
  BodyResult b;
  b.person_present = true;
  for (int i = 0; i < 33; ++i) {
    // The raw x and the other x mirror each other in a frame 1280 wide: landmark 0 stands at 600
    // and at 1280 - 600 = 680. The y values are the same in both lists.
    b.keypoints_raw_px.push_back({600.0 + i, 200.0 + 10.0 * i, 0.9});
    b.keypoints_px.push_back({680.0 - i, 200.0 + 10.0 * i, 0.9});
  }
  // Only the raw list gets these wrist positions; keypoints_px keeps the values from the loop. The
  // left wrist has the larger x because the raw picture is not mirrored.
  b.keypoints_raw_px[LEFT_WRIST] = {800.0, 500.0, 0.95};
  b.keypoints_raw_px[RIGHT_WRIST] = {450.0, 500.0, 0.95};
  return b;
}

vision::tasks::HandLandmarkerResult one_hand() {
  vision::tasks::HandLandmarkerResult r;
  vision::tasks::NormalizedLandmarks lm;
  // The 21 points form a grid five wide: point 7 is in column 2, row 1, at (0.34, 0.32). Point 20
  // stands alone in the fifth row, and no coordinate goes above 0.38.
  for (int i = 0; i < 21; ++i) {
    lm.push_back({0.3f + 0.02f * static_cast<float>(i % 5),
                  0.3f + 0.02f * static_cast<float>(i / 5), 0.0f, std::nullopt, std::nullopt});
  }
  // The three lists run in parallel, with entry 0 of each describing the same hand, so each gets
  // one entry.
  r.hand_landmarks.push_back(lm);
  r.hand_world_landmarks.push_back(vision::tasks::Landmarks(21));
  r.handedness.push_back({vision::tasks::Category{0, 0.9f, "Right", "Right"}});
  return r;
}

TEST(FramePass, EachFrameOnceWithStrictlyIncreasingStamps) {
  PipelineRig rig;
  rig.build({}, /*fake_clock=*/true);
  PipelineCore& core = rig.core();
  Pass pass;
  publish(core, 5000);
  pass.run(core);
  EXPECT_EQ(core._frame_count.load(), 1);
  pass.run(core);                       // the same frame seen again
  publish(core, 5000, grey_frame(30));  // a new frame with an equal stamp
  pass.run(core);
  // Still 1 after three passes: a frame is recognised by its stamp, not by its object, so the
  // second picture stamped 5000 is skipped as well.
  EXPECT_EQ(core._frame_count.load(), 1);

  // An older stamp is still a different one, so the frame is taken. The models need rising stamps,
  // so it goes to them as 5000 + 1 = 5001. The next frame, at 5100, is ahead again and keeps its
  // own stamp.
  publish(core, 4990);  // the wall clock stepped back
  pass.run(core);
  EXPECT_EQ(core._frame_count.load(), 2);
  EXPECT_EQ(core._last_mp_ts, 5001);
  EXPECT_EQ(core._body_thread._body_frame.load()->ts_ms,
            4990);  // the body thread gets the capture stamp
  publish(core, 5100);
  pass.run(core);
  EXPECT_EQ(core._last_mp_ts, 5100);
  // The fast message carries the capture stamp beside the frame stamp.
  for (const ojson& m : rig.messages_copy()) {
    if (m["type"] == "pointer_fast" && m["ts"] == 5100) {
      EXPECT_EQ(m["payload"]["timing"]["t_frame_capture_ms"], 5100);
    }
  }
}

TEST(FramePass, StatusOncePerSecondOfWallClockFramesOrNot) {
  PipelineRig rig;
  std::int64_t wall = 10000;
  // The clock function holds a reference to wall, so assigning to it in the loop below sets the
  // time that the next pass sees.
  rig.build({}, true, [&wall](PipelineEnv& env) { env.wall_ms = [&wall] { return wall; }; });
  PipelineCore& core = rig.core();
  Pass pass;
  // No frame is published, yet status goes out. 10999 is 999 ms after the first message and too
  // early, 11000 is exactly 1000 and enough. The long gap before 13500 yields one message, with no
  // catching up.
  for (std::int64_t t : {10000, 10500, 10999, 11000, 11999, 13500}) {
    wall = t;
    pass.run(core);
  }
  std::vector<std::int64_t> stamps;
  for (const ojson& m : rig.messages_copy()) {
    ASSERT_EQ(m["type"], "status");
    // The capture loop does not run in this test, so nothing has raised the camera flag.
    EXPECT_FALSE(m["payload"]["runtime"]["camera_ok"].get<bool>());
    stamps.push_back(m["ts"]);
  }
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{10000, 11000, 13500}));
  EXPECT_EQ(core._frame_count.load(), 0);
}

TEST(FramePass, BodyStallIsReportedOnceAndItsEndOnce) {
  PipelineRig rig;
  rig.build({}, true);
  PipelineCore& core = rig.core();
  ColonLogCapture log("edge.pipeline");
  Pass pass;
  // The fake clock stands still between passes, so the heartbeat is exactly 4.0 s old in all
  // three, and the age in the expected text is exact.
  core._body_thread._hb_body.store(rig.clock.now() - 4.0);
  for (std::int64_t ts : {1000, 1040, 1080}) {
    publish(core, ts);
    pass.run(core);
  }
  // A fresh heartbeat ends the stall. Two more frames follow, to show that the recovery is logged
  // on the change and not on each healthy pass.
  core._body_thread._hb_body.store(rig.clock.now());
  for (std::int64_t ts : {1120, 1160}) {
    publish(core, ts);
    pass.run(core);
  }
  const auto lines = log.lines();
  EXPECT_EQ(count_prefix(lines,
                         "ERROR: BODY THREAD STALLED: no cycle for 4.0s on backend "
                         "mediapipe. The body data, the avatar stream and the silhouette "
                         "are all stopped."),
            1);
  EXPECT_EQ(count_prefix(lines, "INFO: Body thread running again on backend mediapipe"), 1);
}

TEST(FrameStages, NoPresentedWristResetsEverythingAndTimesTheEnginesAsZero) {
  PipelineRig rig;
  rig.build({}, true);
  PipelineCore& core = rig.core();
  ColonLogCapture log("edge.pipeline");
  // The third and fourth arguments are the camera read and loop times in milliseconds, and they
  // come back in the timing line as cam_read= and loop=. A hundred calls fill exactly one timing
  // window.
  for (int i = 0; i < 100; ++i) core._process_frame(grey_frame(), 1000 + 40 * i, 0.5, 40.0, 0);
  EXPECT_EQ(rig.models.hand->calls().size(), 0u);  // no crop: no inference
  const auto lines = log.lines();
  ASSERT_EQ(count_prefix(lines, "INFO: TIMING (avg/max ms, 100 frames, "), 1);
  for (const auto& l : lines) {
    if (l.rfind("INFO: TIMING", 0) != 0) continue;
    // The average has one decimal and the maximum none, so a steady 0.5 prints as 0.5/0: the half
    // is rounded to the even digit.
    EXPECT_NE(l.find("cam_read=0.5/0 | "), std::string::npos) << l;
    // Stages that were skipped still appear, as zero, so the line keeps the same columns whichever
    // stages ran.
    EXPECT_NE(l.find(" | engines=0.0/0 | bcast=0.0/0 | "), std::string::npos) << l;
    EXPECT_NE(l.find(" | loop=40.0/40"), std::string::npos) << l;
  }
  const auto types = rig.message_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "pointer_fast"), 100);  // 40 ms >= 33 ms
  for (const ojson& m : rig.messages_copy()) {
    if (m["type"] != "pointer_fast") continue;
    EXPECT_EQ(m["payload"]["landmark"]["hand_state"], "none");
    EXPECT_FALSE(m["payload"]["pointer"]["visible"].get<bool>());
  }
  // A frame without a hand still stores a result, so the reader of this slot finds an object that
  // says no hand instead of a null pointer.
  EXPECT_TRUE(core._last_hand_for_setup.load() != nullptr);
  EXPECT_TRUE(core._lighting_ok.load());  // grey 128 against 60
  EXPECT_DOUBLE_EQ(core._center_brightness.load(), 128.0);
}

TEST(FrameStages, BodyTrackingPathWithoutHandsKeepsOnlyTheBodyStage) {
  PipelineRig rig;
  rig.build([](ojson& raw) { raw["body_landmarks_enabled"] = true; }, true);
  PipelineCore& core = rig.core();
  // A left hand left over from before. The frame must replace the map with an empty one, or the
  // body thread would go on using a hand that is no longer tracked.
  core._body_thread._body_hands.store(
      std::make_shared<const HandsMap>(HandsMap{{HandSide::Left, HandResult{}}}));
  ColonLogCapture log("edge.pipeline");
  for (int i = 0; i < 100; ++i) core._process_frame(grey_frame(), 1000 + 40 * i, 0.0, 40.0, 0);
  EXPECT_TRUE(core._body_thread._body_hands.load()->empty());
  EXPECT_EQ(core._body_thread._body_face.load(), nullptr);
  for (const auto& l : log.lines()) {
    if (l.rfind("INFO: TIMING", 0) != 0) continue;
    EXPECT_NE(l.find(" | roi=0.0/0 | hand=0.0/0 | engines=0.0/0 | bcast=0.0/0 | "),
              std::string::npos)
        << l;
  }
}

TEST(FrameStages, PerHandsMapRunOnThePoolAndTheRightOneIsReported) {
  PipelineRig rig;
  rig.build(
      [](ojson& raw) {
        raw["body_landmarks_enabled"] = true;
        raw["body_hand_landmarks_enabled"] = true;
      },
      true);
  PipelineCore& core = rig.core();
  const std::string model = rig.cfg->project_path("models/hand_landmarker.task");
  // The test calls _process_frame directly on a pipeline that was not started, so it initializes
  // the trackers itself.
  for (auto& [side, t] : core._hands_body) ASSERT_TRUE(t->initialize(model));
  core._body_thread._body_result.store(std::make_shared<const BodyResult>(standing_body()));
  // Both trackers draw from the one scripted model and run on pool threads, so either may take the
  // first result. Two equal results make the outcome independent of that order.
  rig.models.hand->push_result(one_hand());
  rig.models.hand->push_result(one_hand());
  core._process_frame(grey_frame(), 2000, 0.0, 0.0, 2000);
  const auto hands = core._body_thread._body_hands.load();
  // The map comes out left first, then right, whichever of the two finished first.
  ASSERT_EQ(hands->size(), 2u);
  EXPECT_EQ((*hands)[0].side, HandSide::Left);
  EXPECT_EQ((*hands)[1].side, HandSide::Right);
  EXPECT_TRUE(core._last_hand_for_setup.load()->hand_present);
  EXPECT_EQ(rig.models.hand->calls().size(), 2u);
}

// A hand model that takes its time, to see the frame loop not wait for it.
class SlowHand : public vision::tasks::HandLandmarker {
 public:
  explicit SlowHand(std::shared_future<void> release) : _release(std::move(release)) {}
  vision::tasks::HandLandmarkerResult detect(const vision::tasks::Image&) override { return {}; }
  vision::tasks::HandLandmarkerResult detect_for_video(const vision::tasks::Image&,
                                                       int64_t) override {
    // Counted before the wait, so the test can see a call that has started while it is still
    // blocked.
    ++calls;
    _release.wait();
    return one_hand();
  }
  void close() override {}
  // Shared by all instances because the factory gives each tracker its own model, which the test
  // has no handle on. A test has to reset it before use.
  static inline std::atomic<int> calls{0};

 private:
  std::shared_future<void> _release;
};

TEST(FrameStages, ALateHandIsDroppedForItsFrameAndItsTrackerSitsOut) {
  PipelineRig rig;
  // One promise holds back every slow call, and once it is set later calls return at once. The
  // gate is declared after the rig and so destroyed before it, which also wakes blocked workers if
  // the test ends early.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = gate->get_future().share();
  SlowHand::calls = 0;
  rig.build(
      [](ojson& raw) {
        raw["body_landmarks_enabled"] = true;
        raw["body_hand_landmarks_enabled"] = true;
      },
      false,
      [release](PipelineEnv& env) {
        env.hand_factory = [release](const vision::tasks::HandLandmarkerOptions&) {
          return std::make_unique<SlowHand>(release);
        };
      });
  PipelineCore& core = rig.core();
  for (auto& [side, t] : core._hands_body) ASSERT_TRUE(t->initialize("x"));
  core._body_thread._body_result.store(std::make_shared<const BodyResult>(standing_body()));

  const auto t0 = std::chrono::steady_clock::now();
  core._process_frame(grey_frame(), 3000, 0.0, 0.0, 3000);
  core._process_frame(grey_frame(), 3040, 0.0, 0.0, 3040);
  const double waited_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(waited_ms, 500.0);  // two frames of 40 ms waits, not the hands' time
  EXPECT_TRUE(core._body_thread._body_hands.load()->empty());
  // The first frame started one call for each hand. Both are still blocked at the second frame, so
  // their trackers are passed over; submitting again would queue work behind a stuck call and run
  // one tracker from two tasks.
  EXPECT_EQ(SlowHand::calls.load(), 2);  // the second frame submitted nothing new

  gate->set_value();
  // The calls are released but may not have returned yet. Without this wait the third frame could
  // still find the trackers busy and skip them.
  for (auto& [side, fut] : core._late_hands) {
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  }
  core._process_frame(grey_frame(), 3080, 0.0, 0.0, 3080);
  // Two new calls, so the third frame gets hands of its own and the late results from the first
  // are not used in their place.
  EXPECT_EQ(SlowHand::calls.load(), 4);
  EXPECT_EQ(core._body_thread._body_hands.load()->size(), 2u);
}

// A face model that takes its time.
class SlowFace : public vision::tasks::FaceLandmarker {
 public:
  explicit SlowFace(std::shared_future<void> release) : _release(std::move(release)) {}
  vision::tasks::FaceLandmarkerResult detect(const vision::tasks::Image&) override { return {}; }
  vision::tasks::FaceLandmarkerResult detect_for_video(const vision::tasks::Image&,
                                                       int64_t) override {
    ++calls;
    _release.wait();
    vision::tasks::FaceLandmarkerResult r;
    vision::tasks::NormalizedLandmarks lm;
    // The 478 points fill a grid 20 wide: rows 0 to 22 are full and row 23 holds the last 18. The
    // coordinates run from 0.3 to about 0.68 on both axes, well inside the picture.
    for (int i = 0; i < 478; ++i) {
      lm.push_back({0.3f + 0.4f * static_cast<float>(i % 20) / 20.0f,
                    0.3f + 0.4f * static_cast<float>(i / 20) / 24.0f, 0.0f, std::nullopt,
                    std::nullopt});
    }
    r.face_landmarks.push_back(lm);
    return r;
  }
  void close() override {}
  static inline std::atomic<int> calls{0};

 private:
  std::shared_future<void> _release;
};

TEST(FrameStages, ALateFaceIsDroppedForItsFrameAndItsTrackerSitsOut) {
  PipelineRig rig;
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = gate->get_future().share();
  SlowFace::calls = 0;
  rig.build(
      [](ojson& raw) {
        raw["body_landmarks_enabled"] = true;
        raw["body_face_landmarks_enabled"] = true;
      },
      false,
      [release](PipelineEnv& env) {
        env.face_factory = [release](const vision::tasks::FaceLandmarkerOptions&) {
          return std::make_unique<SlowFace>(release);
        };
      });
  PipelineCore& core = rig.core();
  BodyResult body = standing_body();
  // standing_body() puts neighbouring landmarks one pixel apart in x, which would leave the
  // shoulders almost on top of each other. Here they stand level and 200 pixels apart.
  body.keypoints_raw_px[LEFT_SHOULDER] = {700.0, 400.0, 0.9};
  body.keypoints_raw_px[RIGHT_SHOULDER] = {500.0, 400.0, 0.9};
  core._body_thread._body_result.store(std::make_shared<const BodyResult>(body));

  const auto t0 = std::chrono::steady_clock::now();
  core._process_frame(grey_frame(), 3000, 0.0, 0.0, 3000);
  core._process_frame(grey_frame(), 3040, 0.0, 0.0, 3040);
  const double waited_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(waited_ms, 500.0);
  EXPECT_EQ(core._body_thread._body_face.load(), nullptr);
  // There is one face tracker, so the first frame makes one call and the second, finding it still
  // busy, makes none.
  EXPECT_EQ(SlowFace::calls.load(), 1);

  gate->set_value();
  // The late call is held in an optional, which has to be checked before it is dereferenced on the
  // next line.
  ASSERT_TRUE(core._late_face);
  ASSERT_EQ(core._late_face->wait_for(std::chrono::seconds(2)), std::future_status::ready);
  core._process_frame(grey_frame(), 3080, 0.0, 0.0, 3080);
  EXPECT_EQ(SlowFace::calls.load(), 2);
  ASSERT_NE(core._body_thread._body_face.load(), nullptr);
  EXPECT_TRUE(core._body_thread._body_face.load()->face_present);
}

TEST(FrameStages, FollowerResetAskedByTheBodyThreadIsMadeByTheFrameLoop) {
  PipelineRig rig;
  rig.build({}, true);
  PipelineCore& core = rig.core();
  // The flag carries the request from one thread to the other. The pass has to lower it, or the
  // next frame would find the same request again.
  core._body_thread._reset_followers_requested.store(true);
  core._process_frame(grey_frame(), 1000, 0.0, 0.0, 1000);
  EXPECT_FALSE(core._body_thread._reset_followers_requested.load());
}

TEST(FrameStages, DarkCentreFailsTheLightingCheck) {
  cv::Mat frame = grey_frame(200);
  // The dark square covers x 460 to 820 and y 180 to 540. A mean of exactly 20 shows that no pixel
  // of the bright surround is counted.
  frame(cv::Rect(640 - 180, 360 - 180, 360, 360)).setTo(cv::Scalar::all(20));
  EXPECT_DOUBLE_EQ(center_brightness(frame), 20.0);
  // A frame too small to have a centre region gives 0.0 and not its own grey of 9, so it reads as
  // dark.
  EXPECT_DOUBLE_EQ(center_brightness(cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(9))), 0.0);
}

}  // namespace
}  // namespace edge
