// The capture supervisor's roads on a scripted camera, run on the test
// thread with a clock that moves only when the supervisor sleeps.
#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "tests/edge/pipeline/pipeline_fixture.h"

namespace edge {
namespace {

using testing::ColonLogCapture;
using testing::count_prefix;
using testing::has_line;
using testing::PipelineRig;
using testing::ScriptedCamera;

// Stops the supervisor once the fake clock has moved `seconds` past now.
void stop_after(PipelineRig& rig, double seconds) {
  // The limit is fixed when this is called, not when the loop starts. The hook runs only from
  // FakeClock::sleep, so it can stop a loop that sleeps but not one that reads without a pause. It
  // replaces any hook set earlier on the same rig.
  const double until = rig.clock.now() + seconds;
  rig.clock.on_sleep = [&rig, until](double now) {
    if (now >= until) rig.core()._stop_event.set();
  };
}

// Gives one value fewer than it gets, and none for zero or one time. The rounding to milliseconds
// is needed because now() is a count of milliseconds divided by 1000: 1002.6 - 1001.0 is not
// exactly the double 1.6, and the tests compare whole vectors with ==.
std::vector<double> gaps(const std::vector<double>& times) {
  std::vector<double> out;
  for (std::size_t i = 1; i < times.size(); ++i) {
    out.push_back(std::round((times[i] - times[i - 1]) * 1000.0) / 1000.0);
  }
  return out;
}

TEST(CaptureSupervisor, NoCameraBacksOffByHalfAgainInWholeSlices) {
  PipelineRig rig;
  rig.camera.rows.clear();
  rig.build({}, /*fake_clock=*/true);
  ColonLogCapture log("edge.pipeline");
  double worst_heartbeat_age = 0.0;
  const double until = rig.clock.now() + 45.0;
  // The hook runs after the clock has moved and before the loop gets control back, so the
  // heartbeat is measured at its oldest, just before the loop can renew it.
  rig.clock.on_sleep = [&](double now) {
    worst_heartbeat_age =
        std::max(worst_heartbeat_age, now - rig.core()._capture._hb_capture.load());
    if (now >= until) rig.core()._stop_event.set();
  };
  // The loop runs on this thread and returns only after the stop event is set, so the hook has to
  // be in place before this call.
  rig.core()._capture._capture_loop();

  // The back-off goes 1.0, 1.5, 2.25, 3.375, 5.0625, 7.59 and then stays at 10. Waits are made of
  // 0.2 s slices, so each is rounded up to a whole number of them: 1.5 takes 8 slices, or 1.6 s,
  // and 3.375 takes 17, or 3.4 s.
  EXPECT_EQ(gaps(rig.camera.enumerations),
            (std::vector<double>{1.0, 1.6, 2.4, 3.4, 5.2, 7.6, 10.0, 10.0}));
  EXPECT_LE(worst_heartbeat_age, 0.2 + 1e-9);
  EXPECT_TRUE(rig.camera.opens_copy().empty());
  EXPECT_FALSE(rig.core()._capture._camera_ok.load());
  // The eight gaps add up to 41.2 s, which is when the ninth enumeration happens. The tenth would
  // come at 51.2 s, after the stop at 45 s.
  EXPECT_EQ(count_prefix(log.lines(), "INFO: No cameras enumerated; will retry"), 9);
  // The stop ends the wait within one slice.
  EXPECT_LT(rig.clock.now() - until, 0.2 + 1e-9);
}

TEST(CaptureSupervisor, CameraPluggedInDuringBackOffStartsTheBackOffAfresh) {
  PipelineRig rig;
  rig.camera.rows.clear();
  // The camera delivers two frames, then goes away again.
  rig.camera.script_for = [&](int, int) {
    FakeCaptureScript s = ScriptedCamera::default_script();
    // The count lives behind a shared pointer because the script is returned by value and outlives
    // this call; copies of the delivers function then still share one count.
    auto reads = std::make_shared<int>(0);
    s.delivers = [&rig, reads](const FakeProps&) {
      if (++*reads <= 2) return true;
      // script_for itself runs with this mutex held, so locking it there would deadlock. This
      // inner function runs later, on a read, when the open has already released it.
      std::lock_guard<std::mutex> lock(rig.camera.mutex);
      rig.camera.rows.clear();
      return false;
    };
    return s;
  };
  rig.build({}, true);
  const double t0 = rig.clock.now();
  rig.clock.on_sleep = [&](double now) {
    std::lock_guard<std::mutex> lock(rig.camera.mutex);
    // The check on opens makes the plug-in a single event: once the camera has been opened, the
    // emptied list stays empty. The vector is read directly because opens_copy() would lock the
    // mutex already held here.
    if (now >= t0 + 3.0 && rig.camera.opens.empty() && rig.camera.rows.empty()) {
      rig.camera.rows.push_back(CameraRow{"046d", "085c", "Test Cam", 0, std::nullopt});
    }
    if (now >= t0 + 12.0) rig.core()._stop_event.set();
  };
  rig.core()._capture._capture_loop();
  const auto opens = rig.camera.opens_copy();
  // The waits end at 1.0, 2.6 and 5.0 s. The row appears at the first slice at or after 3.0 s, but
  // the loop finishes its third wait before it lists cameras again, so the open comes at 5.0 s.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_DOUBLE_EQ(opens[0].at - t0, 5.0);  // plugged in during the third wait
  // 1.0, 1.6, 2.4 while missing; then ten failed reads 0.033 s apart; then
  // the waits start over from the initial back-off.
  EXPECT_EQ(gaps(rig.camera.enumerations),
            (std::vector<double>{1.0, 1.6, 2.4, 0.297, 1.0, 1.6, 2.4}));
}

TEST(CaptureSupervisor, ACameraThatStopsDeliveringIsReopenedAtTheThreshold) {
  PipelineRig rig;
  auto reads = std::make_shared<int>(0);
  rig.camera.script_for = [&](int open, int) {
    FakeCaptureScript s = ScriptedCamera::default_script();
    // Reads 1 to 5 deliver and the later ones on this first device fail. The second open keeps the
    // default script and does not touch the count.
    if (open == 0) s.delivers = [reads](const FakeProps&) { return ++*reads <= 5; };
    // The stop is set from inside the second device's first read. That read still delivers its
    // frame, and the supervisor still records it, which accounts for the sixth delivery stamp
    // below.
    s.on_read = [&rig, open] {
      if (open == 1) rig.core()._stop_event.set();
    };
    return s;
  };
  rig.build({}, true);
  ColonLogCapture log("edge.pipeline");
  rig.core()._capture._capture_loop();
  const auto lines = log.lines();
  EXPECT_TRUE(has_line(lines, "INFO: Camera read failed 10 consecutive times — reopening"));
  // Five delivered reads plus the ten failures that reach the threshold make 15; a sixteenth would
  // mean that the reopen came late.
  EXPECT_EQ(rig.camera.opens_copy().size(), 2u);
  // Nine pauses of 0.033 s between the ten failed reads.
  EXPECT_EQ(*reads, 15);
  EXPECT_EQ(count_prefix(lines, "WARNING: Camera has produced no frames"), 0);
  EXPECT_EQ(rig.core()._capture._delivered_ts.copy().size(), 6u);  // five, and one after the reopen
  EXPECT_TRUE(rig.core()._capture._camera_ok.load());
}

TEST(CaptureSupervisor, ASilentCameraEarnsTheUnplugWarningEveryFewReopens) {
  PipelineRig rig;
  rig.camera.script_for = [&](int open, int) {
    FakeCaptureScript s = ScriptedCamera::default_script();
    s.delivers = [](const FakeProps&) { return false; };
    // Opens are numbered from 0, so opens 0 to 9 each run through ten failed reads and the
    // eleventh device stops the loop on its first read.
    s.on_read = [&rig, open] {
      if (open == 10) rig.core()._stop_event.set();
    };
    return s;
  };
  rig.build({}, true);
  ColonLogCapture log("edge.pipeline");
  rig.core()._capture._capture_loop();
  const auto lines = log.lines();
  // The ten silent devices give ten reopen lines, and the warning comes after the fifth and the
  // tenth of them, hence two.
  EXPECT_EQ(count_prefix(lines, "WARNING: Camera has produced no frames across 5 reopens."), 2);
  EXPECT_EQ(count_prefix(lines, "INFO: Camera read failed 10 consecutive times"), 10);
  EXPECT_FALSE(rig.core()._capture._camera_ok.load());
}

TEST(CaptureSupervisor, MismatchedGeometryIsRefusedAtEveryAttempt) {
  PipelineRig rig;
  rig.camera.script_for = [](int, int) {
    FakeCaptureScript s = ScriptedCamera::default_script(640, 480);
    // Returning false without touching props makes the driver keep 640x480 whatever size is asked
    // for. Other properties are stored and accepted, so the size is the one request that is turned
    // down.
    s.on_set = [](int prop, double value, FakeProps& props) {
      if (prop == cv::CAP_PROP_FRAME_WIDTH || prop == cv::CAP_PROP_FRAME_HEIGHT) return false;
      props[prop] = value;
      return true;
    };
    s.props[cv::CAP_PROP_FOURCC] = cv::VideoWriter::fourcc('Y', 'U', 'Y', 'V');
    return s;
  };
  rig.build({}, true);
  stop_after(rig, 3.0);
  ColonLogCapture log("edge.pipeline");
  rig.core()._capture._capture_loop();
  const auto lines = log.lines();
  // The refusal does not end the supervisor: within the 3 s it opens the camera again and repeats
  // the whole message at each attempt.
  EXPECT_EQ(count_prefix(lines,
                         "ERROR: Camera negotiated 640x480 but config expects 1280x720 - refusing "
                         "to run with mismatched geometry. Set camera.width/height to a mode this "
                         "camera supports (Camera Setup -> Capture Format -> Probe camera)."),
            3);
  EXPECT_TRUE(has_line(lines,
                       "INFO: Camera opened: index=0 port=None 640x480 @ 30fps requested (delivery "
                       "is measured in TIMING) [YUYV]"));
  // The mode read back is kept for display even though the camera is refused, so the operator can
  // see what it really negotiated.
  const LiveCapture live = rig.pipeline->get_live_capture();
  EXPECT_EQ(live.width, 640);
  EXPECT_EQ(live.height, 480);
  EXPECT_EQ(live.fourcc, "YUYV");
  EXPECT_EQ(rig.core()._capture._latest.load(), nullptr);  // no frame of another size is published
}

TEST(CaptureSupervisor, ReplugAtAnotherIndexIsFoundByTheNextEnumeration) {
  PipelineRig rig;
  auto reads = std::make_shared<int>(0);
  rig.camera.script_for = [&](int open, int index) {
    FakeCaptureScript s = ScriptedCamera::default_script();
    if (open == 0) {
      s.delivers = [&rig, reads](const FakeProps&) {
        // Three reads deliver, then the fourth empties the list and fails. Ten failures in a row
        // are needed before the supervisor gives the device up and enumerates again.
        if (++*reads <= 3) return true;
        std::lock_guard<std::mutex> lock(rig.camera.mutex);  // unplugged
        rig.camera.rows.clear();
        return false;
      };
    }
    s.on_read = [&rig, index] {
      if (index == 2) rig.core()._stop_event.set();
    };
    return s;
  };
  rig.build({}, true);
  rig.clock.on_sleep = [&](double now) {
    // The fake clock starts at 1000.0, so this is four seconds into the run. The hook fires at
    // every later sleep too, and the check for an empty list keeps it from adding the row twice.
    if (now >= 1000.0 + 4.0) {  // plugged back in at another index
      std::lock_guard<std::mutex> lock(rig.camera.mutex);
      if (rig.camera.rows.empty()) {
        rig.camera.rows.push_back(CameraRow{"046d", "085c", "Test Cam", 2, std::string("1-4")});
      }
    }
  };
  ColonLogCapture log("edge.pipeline");
  rig.core()._capture._capture_loop();
  const auto opens = rig.camera.opens_copy();
  // Exactly two opens: while the list is empty the supervisor waits and does not try the
  // configured index blindly.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].index, 2);
  const auto lines = log.lines();
  EXPECT_TRUE(has_line(lines, "INFO: Camera index 0 not enumerated; falling back to 2 (Test Cam)"));
  EXPECT_TRUE(has_line(lines,
                       "INFO: Camera opened: index=2 port=1-4 1280x720 @ 30fps requested (delivery "
                       "is measured in TIMING) [MJPG]"));
  EXPECT_TRUE(rig.core()._capture._camera_ok.load());
}

TEST(CaptureSupervisor, OpenFailuresAreLoggedAndRetried) {
  struct Case {
    // Called before build(), while the pipeline pointer is still null. It may therefore store
    // hooks but not call core() itself; the hook that does so runs later, on a read.
    std::function<void(PipelineRig&)> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[](PipelineRig& r) {
         r.camera.script_for = [](int, int) {
           FakeCaptureScript s;
           s.opens = false;
           return s;
         };
       },
       "WARNING: Camera at index 0 not openable (busy, missing, or permission)"},
      {[](PipelineRig& r) {
         // A failed enumeration differs from an empty one: the supervisor goes on to open the
         // configured index, and the read hook of that device then stops the loop.
         r.camera.enumerate_throws = true;
         r.camera.script_for = [&r](int, int) {
           FakeCaptureScript s = ScriptedCamera::default_script();
           s.on_read = [&r] { r.core()._stop_event.set(); };
           return s;
         };
       },
       "WARNING: Camera enumeration failed (continuing with configured index): enumeration "
       "exploded"},
  };
  for (const Case& c : cases) {
    PipelineRig rig;
    c.arrange(rig);
    rig.build({}, true);
    stop_after(rig, 2.0);
    ColonLogCapture log("edge.pipeline");
    rig.core()._capture._capture_loop();
    EXPECT_TRUE(has_line(log.lines(), c.line)) << c.line;
  }

  PipelineRig bad;
  bad.build([](ojson& raw) { raw["camera"]["backend"] = "avfoundation"; }, true);
  stop_after(bad, 2.0);
  ColonLogCapture log("edge.pipeline");
  bad.core()._capture._capture_loop();
  // The bad backend raises on the way to the open, the loop catches it and tries again, giving two
  // attempts in 2 s. No enumeration is recorded, so the check comes before cameras are listed.
  EXPECT_EQ(
      count_prefix(log.lines(),
                   "WARNING: Camera open raised unexpectedly: camera.backend 'avfoundation' is "
                   "not a valid backend. Must be one of ['dshow', 'msmf', 'v4l2']."),
      2);
  EXPECT_TRUE(bad.camera.enumerations.empty());
}

// A driver that delivers frames but reports no size.
class NoSizeDevice : public FakeCaptureDevice {
 public:
  using FakeCaptureDevice::FakeCaptureDevice;
  // Only the two size properties read as zero; the others come from the script, so the rest of the
  // readback works as usual.
  double get(int prop) override {
    if (prop == cv::CAP_PROP_FRAME_WIDTH || prop == cv::CAP_PROP_FRAME_HEIGHT) return 0.0;
    return FakeCaptureDevice::get(prop);
  }
};

TEST(CaptureSupervisor, ReopenRequestAndDriversThatReportNoSize) {
  PipelineRig rig;
  // build() applies this edit after the scripted camera has set its own functions, so this open
  // replaces that one. It has to record the open itself, under the same mutex, or opens_copy()
  // would stay empty.
  rig.build({}, true, [&rig](PipelineEnv& env) {
    env.open = [&rig](int index, int) -> std::unique_ptr<CaptureDevice> {
      FakeCaptureScript s = ScriptedCamera::default_script();
      const int open = [&] {
        std::lock_guard<std::mutex> lock(rig.camera.mutex);
        rig.camera.opens.push_back({index, rig.clock.now()});
        return static_cast<int>(rig.camera.opens.size()) - 1;
      }();
      auto reads = std::make_shared<int>(0);
      s.on_read = [&rig, open, reads] {
        // The request comes from inside a read, with the device still delivering, so the reopen is
        // caused by the flag and not by failed reads.
        if (open == 0 && ++*reads == 3) rig.pipeline->request_camera_reopen();
        if (open == 1) rig.core()._stop_event.set();
      };
      return std::make_unique<NoSizeDevice>(std::move(s));
    };
  });
  ColonLogCapture log("edge.pipeline");
  rig.core()._capture._capture_loop();
  const auto lines = log.lines();
  EXPECT_TRUE(has_line(lines, "INFO: Camera reopen flag set"));
  EXPECT_TRUE(has_line(lines, "INFO: Manual camera reopen requested"));
  EXPECT_EQ(rig.camera.opens_copy().size(), 2u);
  EXPECT_EQ(rig.pipeline->get_live_capture().width, 0);  // accepted without the size check
  EXPECT_TRUE(rig.core()._capture._camera_ok.load());
}

TEST(CaptureSupervisor, PropertyErrorsAndReadErrors) {
  PipelineRig rig;
  rig.camera.script_for = [&](int open, int) {
    FakeCaptureScript s = ScriptedCamera::default_script();
    s.set_throws[cv::CAP_PROP_BUFFERSIZE] = "no buffer control";
    s.get_throws[cv::CAP_PROP_FOURCC] = "no fourcc";
    s.on_read = [] { throw RuntimeError("usb hiccup"); };
    // Replaces the throwing hook for the second device, whose first read ends the loop. The
    // property errors stay in place for both devices.
    if (open == 1) s.on_read = [&rig] { rig.core()._stop_event.set(); };
    return s;
  };
  rig.build({}, true);
  ColonLogCapture log("edge.pipeline");
  rig.core()._capture._capture_loop();
  const auto lines = log.lines();
  EXPECT_TRUE(
      has_line(lines, "WARNING: Camera property setup raised (continuing): no buffer control"));
  EXPECT_TRUE(has_line(lines, "INFO: Camera opened: index=0 port=None (props readback failed)"));
  // A read that throws counts as a failed read, so ten of them lead to a reopen just as ten empty
  // reads do.
  EXPECT_EQ(count_prefix(lines, "WARNING: cv2.read raised: usb hiccup"), 10);
  EXPECT_EQ(rig.pipeline->get_live_capture().fourcc, "");
}

// The frame loop's wait between frames ends with the next publication, not
// with its time limit (real time: the supervisor runs on its own thread).
TEST(CaptureSupervisor, AWaitForTheNextFrameEndsWhenOneIsPublished) {
  PipelineRig rig;
  rig.build();
  CaptureSupervisor& capture = rig.core()._capture;
  std::thread loop([&] { capture._capture_loop(); });
  const auto t0 = std::chrono::steady_clock::now();
  // The 30 s limit is far above the 15 s allowed below, so a wait that ran to its limit could not
  // pass.
  capture.wait_for_frame_after(0, 30.0);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto first = capture.latest();
  // The thread is stopped and joined before the first ASSERT, which returns from the test on
  // failure; destroying a joinable std::thread would end the whole process.
  rig.core()._stop_event.set();
  loop.join();
  ASSERT_NE(first, nullptr);
  EXPECT_LT(waited, 15.0);
  // A frame other than the one named is there already: no wait at all.
  const auto t1 = std::chrono::steady_clock::now();
  capture.wait_for_frame_after(first->ts_ms - 1, 30.0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), 15.0);
}

}  // namespace
}  // namespace edge
