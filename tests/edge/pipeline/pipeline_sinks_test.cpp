// Frame sinks, measured rates, the route getters, the recording hooks and the
// capture-mode probe.
#include <gtest/gtest.h>

#include <future>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "edge/core/errors.h"
#include "tests/edge/pipeline/pipeline_fixture.h"

namespace edge {
namespace {

using testing::ColonLogCapture;
using testing::count_prefix;
using testing::has_line;
using testing::PipelineRig;
using testing::ScriptedCamera;

// These tests build a pipeline in a rig and call its internals by hand, passing frame stamps as
// arguments so that throttles can be checked to the millisecond. What comes out is gathered
// through registered callbacks, the rig's message list, captured log lines and the JSON getters.
// Each test builds the rig before it takes the core or registers callbacks, because both come from
// the built pipeline. Where work ends on another thread, as with mask pictures and file writes,
// the test waits for it before checking.
cv::Mat frame(int w = 1280, int h = 720) { return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(100)); }

CameraProfile profile() {
  CameraProfile p;
  p.name = "Test Cam";
  p.vid = "046d";
  p.pid = "085c";
  p.capture_width = 1280;
  p.capture_height = 720;
  p.fps = 30;
  return p;
}

// Returns the keys in iteration order, so comparing with a vector fails on a reordered key as well
// as on a missing or extra one.
std::vector<std::string> keys(const ojson& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

TEST(FrameSinks, CameraSetupPictureAndMessagePassTheSameGates) {
  PipelineRig rig;
  rig.build();
  std::vector<std::pair<cv::Mat, std::int64_t>> pictures;
  bool viewer = true;
  // The callback captures the test's locals by reference, so flipping viewer later changes the
  // predicate's answer without wiring anything again.
  rig.pipeline->set_setup_callbacks(
      [&](const std::vector<unsigned char>& jpeg, std::int64_t ts) {
        pictures.emplace_back(cv::imdecode(jpeg, cv::IMREAD_COLOR), ts);
      },
      [&] { return viewer; });
  PipelineCore& core = rig.core();
  cv::Mat f = frame();
  // A white patch in the top left corner, columns 0 to 9, on a grey 100 background. Mirrored at
  // width 1280 it lands on columns 1270 to 1279, which is why the check below samples row 5,
  // column 1275. The threshold of 200 lies between grey and white and leaves room for JPEG loss.
  f(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar::all(255));
  RoiResult roi;
  roi.active_hand = HandSide::Left;
  // Stamp 1000 is refused here and used again as the first stamp of the loop below. Three pictures
  // come out there only if this refused call did not use up the throttle interval.
  core._send_setup_frame(f, BodyResult{}, HandResult{}, roi, 1000);
  EXPECT_TRUE(pictures.empty());  // no profile bound yet
  EXPECT_TRUE(rig.messages_copy().empty());

  rig.pipeline->set_setup_profile(profile());
  // The interval is 100 ms, counted from the last picture sent: 1000 goes out, 1050 and 1099 are
  // too early, 1100 is exactly 100 ms later and passes, 1150 is only 50 ms after that, and 1250
  // passes.
  for (std::int64_t ts : {1000, 1050, 1099, 1100, 1150, 1250}) {
    core._send_setup_frame(f, BodyResult{}, HandResult{}, roi, ts);
  }
  // An assertion that ends the test, since the lines below index into the vector.
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(pictures[1].second, 1100);
  EXPECT_EQ(pictures[2].second, 1250);
  EXPECT_GT(pictures[0].first.at<cv::Vec3b>(5, 1275)[0], 200);  // mirrored
  const auto messages = rig.messages_copy();
  // Messages match pictures one for one: a throttled picture holds back its message too.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["type"], "camera_setup_state");
  EXPECT_EQ(messages[0]["payload"]["active_hand"], "left");
  EXPECT_EQ(messages[2]["ts"], 1250);

  viewer = false;
  // Stamp 5000 is far past the throttle, so only the missing viewer can stop this frame. The next
  // call, 1 ms later, goes through, so a frame refused for lack of a viewer does not start a new
  // interval.
  core._send_setup_frame(f, BodyResult{}, HandResult{}, std::nullopt, 5000);
  EXPECT_EQ(pictures.size(), 3u);
  viewer = true;
  core._send_setup_frame(f, BodyResult{}, HandResult{}, std::nullopt, 5001);
  // With no ROI result the message still carries the field, as the text none.
  EXPECT_EQ(rig.messages_copy().back()["payload"]["active_hand"], "none");
}

TEST(FrameSinks, APictureThatDoesNotEncodeIsSkippedWithItsMessage) {
  PipelineRig rig;
  rig.build();
  int pictures = 0;
  rig.pipeline->set_setup_callbacks(
      [&](const std::vector<unsigned char>&, std::int64_t) { ++pictures; }, [] { return true; });
  // With a profile bound and a viewer present, the encoder is the only gate left that can stop the
  // frame.
  rig.pipeline->set_setup_profile(profile());
  // Two channels: no JPEG can hold them.
  rig.core()._send_setup_frame(cv::Mat(720, 1280, CV_8UC2, cv::Scalar::all(1)), BodyResult{},
                               HandResult{}, std::nullopt, 1000);
  EXPECT_EQ(pictures, 0);
  EXPECT_TRUE(rig.messages_copy().empty());
  // An empty image gives a result that tests false instead of an exception.
  EXPECT_FALSE(encode_jpeg(cv::Mat(), 80));
}

TEST(FrameSinks, DiagnosticPictureOnlyWithTheSwitchAViewerAndItsThrottle) {
  for (bool enabled : {false, true}) {
    // A new rig for each setting, so throttle state and counters from the disabled run cannot leak
    // into the enabled one.
    PipelineRig rig;
    rig.build([enabled](ojson& raw) { raw["diagnostics"]["enabled"] = enabled; });
    std::vector<std::pair<cv::Mat, std::int64_t>> pictures;
    int asked = 0;
    rig.pipeline->set_diag_callbacks(
        [&](const std::vector<unsigned char>& jpeg, std::int64_t ts) {
          pictures.emplace_back(cv::imdecode(jpeg, cv::IMREAD_COLOR), ts);
        },
        [&] {
          ++asked;
          return true;
        });
    const cv::Mat f = frame();
    // Copying a cv::Mat shares its pixels, and const does not protect them from drawing through
    // another header. Only a deep clone gives something to compare with afterwards.
    const cv::Mat before = f.clone();
    for (std::int64_t ts : {1000, 1050, 1099, 1100, 1150, 1250}) {
      rig.core()._send_diag_frame(f, FrameRecords{}, ts);
    }
    if (!enabled) {
      EXPECT_EQ(asked, 0);  // the predicate is not even asked
      EXPECT_TRUE(pictures.empty());
      continue;
    }
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(pictures[1].second, 1100);
    EXPECT_EQ(pictures[2].second, 1250);
    EXPECT_EQ(pictures[0].first.cols, 1280);
    // NORM_INF is the largest absolute difference over all pixels and channels, so 0.0 means that
    // not one value changed.
    EXPECT_EQ(cv::norm(f, before, cv::NORM_INF), 0.0);  // drawn on a copy
  }
}

TEST(FrameSinks, SilhouetteInCameraOrientationAndOnlyWithAMask) {
  PipelineRig rig;
  rig.build();
  std::mutex mutex;
  std::vector<cv::Mat> pngs;
  rig.pipeline->set_mask_callbacks(
      [&](const std::vector<unsigned char>& png, std::int64_t) {
        // The sink runs apart from the test's own thread, so the vector is touched only under this
        // mutex, here and in the waiting predicate below.
        std::lock_guard<std::mutex> lock(mutex);
        pngs.push_back(cv::imdecode(png, cv::IMREAD_GRAYSCALE));
      },
      [] { return true; }, [] { return std::string("raw"); });
  PipelineCore& core = rig.core();
  BodyResult body;
  core._body_thread._send_mask_frame(body, 1000);  // no mask: the gauge is fed, nothing sent
  cv::Mat mask(720, 1280, CV_32FC1, cv::Scalar(0.0f));
  mask(cv::Rect(0, 0, 640, 720)).setTo(cv::Scalar(1.0f));  // the left half of the camera image
  // The shared pointer holds a new cv::Mat header over the same pixels, so mask must not be
  // written to after this line.
  body.segmentation_mask = std::make_shared<const cv::Mat>(mask);
  core._body_thread._send_mask_frame(body, 1040);
  // The picture arrives some time after the call returns, hence the wait. An exact count of one
  // also shows that the earlier call without a mask produced nothing.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return pngs.size() == 1;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(pngs[0].cols, 640);                        // broadcast.mask_stream_scale 0.5
  // The picture is 640 x 360, so the edge of the silhouette falls at column 320. Columns 10 and
  // 630 lie far from it, where scaling cannot blur the result.
  EXPECT_GT(pngs[0].at<unsigned char>(180, 10), 200);  // still on the left: not mirrored
  EXPECT_LT(pngs[0].at<unsigned char>(180, 630), 50);
}

TEST(FrameSinks, TheBodyModelMakesMasksOnlyWhileSomebodyWatches) {
  PipelineRig rig;
  bool watching = true;
  rig.build({}, true);
  rig.pipeline->set_mask_callbacks([](const std::vector<unsigned char>&, std::int64_t) {},
                                   [&] { return watching; });
  PipelineCore& core = rig.core();
  // The backend is set up by hand because the test calls the body cycle directly.
  ASSERT_TRUE(core._body_thread._init_backend(*core._body_thread._body, "mediapipe"));
  BodyThread::BodyLoopState st;
  core._body_thread._body_frame.store(
      std::make_shared<const StampedFrame>(StampedFrame{frame(), 1000, 0.0}));
  // The viewer predicate decides the segmentation setting within the cycle: one cycle is enough to
  // turn it on, and one more, with watching false, to turn it off.
  core._body_thread._body_cycle(st, rig.clock.now());
  EXPECT_TRUE(core._body_thread._body->segmentation_on());
  // Looks at the options of the most recently created pose model, so it checks what the model was
  // really asked for and not just the wrapper's flag.
  EXPECT_TRUE(rig.models.pose->created().back().output_segmentation_masks);
  watching = false;
  core._body_thread._body_frame.store(
      std::make_shared<const StampedFrame>(StampedFrame{frame(), 1040, 0.0}));
  core._body_thread._body_cycle(st, rig.clock.now());
  EXPECT_FALSE(core._body_thread._body->segmentation_on());
}

TEST(FrameSinks, CameraWiringTwiceLeavesOneWorker) {
  PipelineRig rig;
  rig.build();
  auto sink = [](const std::vector<unsigned char>&, std::int64_t) {};
  rig.pipeline->set_camera_callbacks(
      sink, [] { return true; }, 1280, 80);
  // Taken before the second wiring, because sinks() shows the new worker afterwards and the old
  // one could no longer be asked whether it has stopped.
  auto first = rig.core().sinks()->camera_worker;
  rig.pipeline->set_camera_callbacks(
      sink, [] { return true; }, 640, 80);
  EXPECT_FALSE(first->alive());
  EXPECT_TRUE(rig.core().sinks()->camera_worker->alive());
}

TEST(MeasuredRates, CountsAgainstTheMonotonicClock) {
  RateWindow fps(30);
  // With no stamp, one stamp or two equal stamps there is no time span to divide by, and the rate
  // is 0.0.
  EXPECT_EQ(fps.rate(), 0.0);
  fps.append(1.0);
  EXPECT_EQ(fps.rate(), 0.0);
  fps.append(1.0);
  EXPECT_EQ(fps.rate(), 0.0);  // no span
  RateWindow spread(30);
  // Forty stamps go into a window of 30, so those for i = 0 to 9 fall out. The rest, i = 10 to 39,
  // span 29 gaps of 0.5/29 s, which is 0.5 s, and the rate is 29 / 0.5 = 58.
  for (int i = 0; i < 40; ++i) spread.append(10.0 + 0.5 * i / 29.0);  // the last 30 over 0.5 s
  EXPECT_NEAR(spread.rate(), 29.0 / (0.5 * 39.0 / 29.0 - 0.5 * 10.0 / 29.0), 1e-9);
  RateWindow even(30);
  for (int i = 0; i < 30; ++i) even.append(0.5 * i / 29.0);
  // The rate counts gaps, not stamps: 30 stamps over 0.5 s give 29 / 0.5 = 58, not 60.
  EXPECT_NEAR(even.rate(), 58.0, 1e-9);
  RateWindow delivered(240);
  for (double t : {8.9, 9.0, 9.5, 10.0}) delivered.append(t);
  // At 10.0 the stamps 9.0, 9.5 and 10.0 count, while 8.9 is 1.1 s old and does not.
  EXPECT_EQ(delivered.count_within_second(10.0), 3.0);  // 1.0 s old still counts
}

TEST(RouteGetters, CameraSetupSnapshot) {
  PipelineRig rig;
  // An interval of 1000/15 ms, about 66.7, comes back in the snapshot as a target of 15 body
  // cycles per second.
  rig.build([](ojson& raw) { raw["body_detection"]["update_interval_ms"] = 1000.0 / 15.0; });
  PipelineCore& core = rig.core();
  EXPECT_EQ(dump_wire(rig.pipeline->get_setup_metrics()), "{\"ready\": false}");
  rig.pipeline->set_setup_profile(profile());
  EXPECT_EQ(dump_wire(rig.pipeline->get_setup_metrics()), "{\"ready\": false}");  // no frame
  // Puts a frame where the capture thread would leave it. The snapshot needs both a profile and a
  // frame before it gives more than the ready flag.
  core._capture._latest.store(std::make_shared<const StampedFrame>(StampedFrame{frame(), 1, 0.0}));
  const ojson m = rig.pipeline->get_setup_metrics();
  EXPECT_EQ(keys(m), (std::vector<std::string>{"tilt_deg",
                                               "tilt_ok",
                                               "tilt_valid",
                                               "centering_frac",
                                               "centering_ok",
                                               "centering_valid",
                                               "palm_px",
                                               "distance_valid",
                                               "lighting_brightness",
                                               "lighting_ok",
                                               "all_ok",
                                               "ready",
                                               "measured_fps",
                                               "measured_body_fps",
                                               "body_fps_target",
                                               "capture_width",
                                               "capture_height",
                                               "capture_fourcc",
                                               "ptz_available",
                                               "ptz",
                                               "ptz_tracking",
                                               "ptz_frozen",
                                               "ptz_reason",
                                               "ptz_commanded",
                                               "ptz_error",
                                               "ptz_zoom_framing",
                                               "ptz_zoom_reason",
                                               "ptz_shoulder_px",
                                               "ptz_shoulder_target_px"}));
  EXPECT_EQ(m["body_fps_target"], 15.0);
  EXPECT_EQ(m["capture_width"], 1280);
  EXPECT_EQ(m["ptz_available"], true);
  EXPECT_TRUE(m["ptz"].is_null());
  EXPECT_EQ(m["ptz_tracking"], false);  // follow switched off by the operator
  EXPECT_EQ(m["ptz_frozen"], true);
  EXPECT_EQ(m["ptz_reason"], "idle");
  EXPECT_EQ(dump_wire(m["ptz_commanded"]), "{\"pan_deg\": 0.0, \"tilt_deg\": 0.0}");
  EXPECT_EQ(m["ptz_shoulder_target_px"], 216.0);  // 720 x 0.3

  // The change shows in the very next snapshot, without building the pipeline again.
  rig.cfg->update([](ojson& raw) { raw["ptz_follow_enabled"] = true; });
  EXPECT_EQ(rig.pipeline->get_setup_metrics()["ptz_tracking"], true);
  rig.cfg->update([](ojson& raw) { raw["ptz_framing_size"] = "big"; });
  // The update itself accepts the text; the wrong type surfaces only when the snapshot reads it.
  // The bad value stays in the configuration, so the checks after this avoid the setup metrics.
  EXPECT_THROW(rig.pipeline->get_setup_metrics(), TypeError);

  const LiveCapture live = rig.pipeline->get_live_capture();
  // The frame stored by hand does not count as a live capture: size and rate stay zero and the
  // format empty.
  EXPECT_EQ(live.width, 0);
  EXPECT_EQ(live.fps, 0.0);
  EXPECT_EQ(live.fourcc, "");
  EXPECT_EQ(rig.pipeline->get_setup_camera_profile()->name, "Test Cam");
}

// A take's writer whose file writes wait until the test lets them go, so the
// queue can be filled on purpose.
struct HeldWriter {
  // Set when the first write begins, which tells the test that the writer has taken a frame out of
  // the queue.
  std::promise<void> first_write;
  std::promise<void> release;
  // A promise hands out its future only once, so it is taken here and shared by every write. It
  // must stay declared after release, because members are initialised in declaration order.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};

  std::shared_ptr<VideoFrameRecorder> recorder() {
    // The function captures this, so the HeldWriter must outlive every write the recorder makes.
    return std::make_shared<VideoFrameRecorder>([this](cv::VideoWriter& w, const cv::Mat& f) {
      // Only the write that finds the counter at 0 sets the promise; setting it a second time
      // would throw.
      if (writes.fetch_add(1) == 0) first_write.set_value();
      released.wait();
      w.write(f);
    });
  }
};

TEST(RecordingHooks, ATakeAtItsOwnSize) {
  PipelineRig rig;
  rig.build();
  PipelineCore& core = rig.core();
  HeldWriter held;
  auto recorder = held.recorder();
  const std::string path = (rig.root / "takes/a/take_1.mp4").string();
  // Stopping is an error when no take is running, and so is starting a second one below.
  EXPECT_THROW(rig.pipeline->stop_recording(), RuntimeError);
  ColonLogCapture log("edge.pipeline");
  rig.pipeline->start_recording(recorder, path, 64, 48, 29.97);
  EXPECT_THROW(rig.pipeline->start_recording(recorder, "x", 1, 1, 1), RuntimeError);
  EXPECT_TRUE(core._capture._camera_reopen_requested.load());
  EXPECT_EQ(core._capture._cam_mode.load()->fps,
            29.0);  // the camera is asked for 29, the file gets 29.97
  EXPECT_EQ(core._body_thread._body_frame.load(), nullptr);
  core._handle_recording_frame(frame(1280, 720), 100);  // still the old size: not written
  EXPECT_FALSE(recorder->is_recording());
  core._handle_recording_frame(frame(64, 48), 200);  // opens the writer
  // Without this wait the first frame might still sit in the queue and take one of its 300 places,
  // and the counts below would vary from run to run.
  held.first_write.get_future().wait();              // which now holds one frame
  // The queue takes 300 more; the two after that are dropped and get no stamp.
  for (int i = 1; i <= 302; ++i) core._handle_recording_frame(frame(64, 48), 200 + i);
  // One frame held by the writer plus 300 queued make 301. Frames count as written once accepted,
  // even though none has reached the file yet.
  EXPECT_EQ(dump_wire(rig.pipeline->get_recording_state()),
            "{\"recording\": true, \"frames_written\": 301, \"frames_dropped\": 2, "
            "\"writer_open\": true}");
  // The start had already set this flag. Clearing it lets the check after the stop prove that
  // stopping asks for a reopen as well.
  core._capture._camera_reopen_requested.store(false);
  // The writer is let go before the stop, so that the queued frames can get into the file.
  held.release.set_value();
  const ojson stats = rig.pipeline->stop_recording();
  EXPECT_EQ(stats["video_path"], path);
  EXPECT_EQ(stats["frames_written"], 301);
  EXPECT_EQ(stats["frames_dropped"], 2);
  ASSERT_EQ(stats["frame_ts_ms"].size(), 301u);
  // Accepted stamps run from 200 to 500, which is 301 of them. The dropped frames had 501 and 502,
  // and the wrongly sized one at 100 left no stamp either.
  EXPECT_EQ(stats["frame_ts_ms"].back(), 500);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(core._capture._camera_reopen_requested.load());
  EXPECT_EQ(core._capture._cam_mode.load()->width, 1280);
  EXPECT_EQ(dump_wire(rig.pipeline->get_recording_state()),
            "{\"recording\": false, \"frames_written\": 0, \"frames_dropped\": 0, "
            "\"writer_open\": false}");
  const auto lines = log.lines();
  // The log shows 29.97 as 30, while the camera mode checked above holds 29.
  EXPECT_TRUE(has_line(lines, "INFO: Recording mode ON: USB reset + first-open at 64x48 @ 30fps"));
  EXPECT_TRUE(has_line(lines,
                       "INFO: Recording mode OFF: 301 frames written (2 dropped), camera back to "
                       "1280x720"));
}

TEST(RecordingHooks, AWriterThatCannotOpenIsDroppedOnce) {
  PipelineRig rig;
  rig.build();
  ColonLogCapture log("edge.pipeline");
  // The path runs through /dev/null, which is not a directory, so no file can be created there.
  // The start still succeeds because the writer opens only with the first frame.
  rig.pipeline->start_recording(std::make_shared<VideoFrameRecorder>(), "/dev/null/take.mp4", 64,
                                48, 30);
  for (int i = 0; i < 3; ++i) rig.core()._handle_recording_frame(frame(64, 48), 10 + i);
  // Three frames but a single error line: the failed open is not reported again for each frame.
  EXPECT_EQ(count_prefix(log.lines(), "ERROR: Recording writer failed to open: "), 1);
  EXPECT_EQ(rig.pipeline->get_recording_state()["writer_open"], false);
  // The take stays on after the failure until it is stopped, and the stop then reports a null path
  // with no frames.
  EXPECT_EQ(rig.pipeline->get_recording_state()["recording"], true);
  EXPECT_EQ(dump_wire(rig.pipeline->stop_recording()),
            "{\"video_path\": null, \"frames_written\": 0, \"frames_dropped\": 0, "
            "\"frame_ts_ms\": []}");
}

TEST(RecordingHooks, FramesInRecordingModeSkipTheStages) {
  PipelineRig rig;
  rig.build({}, true);
  PipelineCore& core = rig.core();
  auto recorder = std::make_shared<VideoFrameRecorder>();
  // The take has the same size as the frame below, so the frame is accepted and not skipped as one
  // of the old size.
  rig.pipeline->start_recording(recorder, (rig.root / "t.mp4").string(), 1280, 720, 30);
  std::int64_t last = 0;
  double loop = 0;
  std::int64_t status = 0;
  core._capture._latest.store(
      std::make_shared<const StampedFrame>(StampedFrame{frame(), 5000, 0.0}));
  // A single pass starting from zeroed loop state: it counts the frame, hands it to the recorder
  // and sends a status message.
  core._frame_pass(last, loop, status);
  EXPECT_EQ(core._frame_count.load(), 1);
  EXPECT_EQ(recorder->frame_count(), 1);
  EXPECT_EQ(core._body_thread._body_frame.load(), nullptr);  // the body thread idles
  // The list is compared whole, so any pointer or semantic message from the skipped stages would
  // fail it.
  EXPECT_EQ(rig.message_types(), std::vector<std::string>{"status"});
  EXPECT_EQ(rig.pipeline->stop_recording()["frames_written"], 1);
}

// ---------------------------------------------------------------- probe

TEST(FormatProbe, RequestsAreNotQueuedAndTheResultIsStoredPerCamera) {
  PipelineRig rig;
  // The only listed camera has index 3 and an empty name, so the name in the result is built from
  // its two ids.
  rig.camera.rows = {CameraRow{"046d", "085c", "", 3, std::nullopt}};
  rig.build({}, true, [&rig](PipelineEnv& env) {
    env.probe.open = [](int, int) -> std::unique_ptr<CaptureDevice> {
      return std::make_unique<FakeCaptureDevice>(ScriptedCamera::default_script());
    };
    env.probe.monotonic = [&rig] { return rig.clock.now(); };
  });
  PipelineCore& core = rig.core();
  EXPECT_EQ(dump_wire(rig.pipeline->get_format_probe()),
            "{\"status\": \"idle\", \"modes\": [], \"progress\": \"\", \"error\": \"\", "
            "\"camera\": null, \"ts_ms\": 0}");
  ColonLogCapture log("edge.pipeline");
  EXPECT_TRUE(rig.pipeline->request_format_probe());
  // The refusal is the return value alone; the first request stays in place, as its progress text
  // shows.
  EXPECT_FALSE(rig.pipeline->request_format_probe(2));  // one at a time
  EXPECT_EQ(rig.pipeline->get_format_probe()["progress"], "starting");
  std::vector<ojson> seen;
  // Zeroed so that the later check can tell that the probe itself wrote the heartbeat.
  core._capture._hb_capture.store(0.0);
  // The capture loop is not running here, so the test clears the request and runs the probe
  // itself.
  core._capture._format_probe_requested.store(false);
  core._capture._run_format_probe();
  const ojson done = rig.pipeline->get_format_probe();
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(keys(done),
            (std::vector<std::string>{"status", "modes", "progress", "error", "camera", "ts_ms"}));
  EXPECT_EQ(done["progress"], "done");
  // The configured index 0 is not listed: the first listed camera is probed.
  EXPECT_EQ(dump_wire(done["camera"]),
            "{\"index\": 3, \"vid\": \"046d\", \"pid\": \"085c\", \"name\": \"USB camera "
            "046d:085c\"}");
  EXPECT_GT(core._capture._hb_capture.load(), 0.0);  // progress keeps the heartbeat fresh
  const ojson store = testing::read_json(rig.root / "data/config/camera_modes.json");
  // Stored under the two ids joined by a colon, not under the camera's index.
  EXPECT_EQ(store["046d:085c"]["name"], "USB camera 046d:085c");
  EXPECT_TRUE(has_line(log.lines(), "INFO: Format probe requested (index=None)"));

  // Accepted because the previous probe has finished. Index 7 is not listed, so the probe runs but
  // there are no ids to store its result under, and the camera is null.
  EXPECT_TRUE(rig.pipeline->request_format_probe(7));
  core._capture._format_probe_requested.store(false);
  core._capture._run_format_probe();
  EXPECT_TRUE(rig.pipeline->get_format_probe()["camera"].is_null());
  EXPECT_TRUE(has_line(
      log.lines(), "WARNING: Probe camera at index 7 not in enumeration; result not persisted"));
}

TEST(FormatProbe, AFailedProbeIsReportedAndTheCameraComesBack) {
  PipelineRig rig;
  rig.build({}, true, [](PipelineEnv& env) {
    env.probe.open = [](int, int) -> std::unique_ptr<CaptureDevice> {
      FakeCaptureScript s;
      // No device opens for the probe, whichever index or backend it tries, so it cannot find a
      // working mode.
      s.opens = false;
      return std::make_unique<FakeCaptureDevice>(s);
    };
  });
  PipelineCore& core = rig.core();
  rig.pipeline->request_format_probe();
  // The supervisor serves the probe at the top of its cycle, then opens again.
  rig.camera.script_for = [&core](int, int) {
    FakeCaptureScript s = ScriptedCamera::default_script();
    // The loop runs on the test's own thread, and this first read is what ends it. Reaching it
    // also shows that the camera was opened after the failed probe.
    s.on_read = [&core] { core._stop_event.set(); };
    return s;
  };
  core._capture._capture_loop();
  const ojson failed = rig.pipeline->get_format_probe();
  EXPECT_EQ(failed["status"], "failed");
  // rfind with position 0 can match only at the very start, so this checks the prefix and leaves
  // the rest of the text free.
  EXPECT_EQ(failed["error"].get<std::string>().rfind("Format probe found no working mode", 0), 0u);
  EXPECT_FALSE(failed.contains("progress_done"));
  // The probe opens devices through its own hook, so the single open counted here is the normal
  // one that follows it.
  EXPECT_EQ(rig.camera.opens_copy().size(), 1u);
  EXPECT_TRUE(core._capture._camera_ok.load());
}

}  // namespace
}  // namespace edge
