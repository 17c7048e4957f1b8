/*
 * Checks the pan, tilt and zoom functions and the controller built on them, using a fake capture
 * device that logs each property call. The PtzUnits tests call the functions directly for unit
 * conversion, refusals and error texts. PtzControlTest advances a hand-driven clock and calls
 * apply_ptz and then sample_ptz once per frame, so a command is judged by a reading from an
 * earlier frame. Its expectations come from the shared call log, the captured log lines and the
 * controller's last reading.
 */
#include "edge/camera/ptz.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "edge/camera/capture_device_fake.h"
#include "edge/camera/capture_device_video.h"
#include "tests/testing/camera_fixtures.h"

namespace edge {
namespace {

using edge::testing::ColonLogCapture;
using edge::testing::LiveSettings;

// Builds the log entry expected for one property write, in back-end units.
FakeCaptureCall set_call(int prop, double v) { return {FakeCaptureCall::kSet, prop, v}; }

TEST(PtzUnits, DegreesToBackEndUnitsAndBack) {
  struct Case {
    const char* backend;
    // The dshow back end takes degrees as they are, while v4l2 takes 1/3600 of a degree: 15 x 3600
    // = 54000 and -5 x 3600 = -18000.
    double pan_units, tilt_units;
  } cases[] = {{"dshow", 15.0, -5.0}, {"v4l2", 54000.0, -18000.0}};
  for (const auto& c : cases) {
    FakeCaptureDevice dev;
    EXPECT_TRUE(set_pan_tilt(&dev, c.backend, 15.0, -5.0));
    // The log comparison also fixes the order, pan before tilt.
    EXPECT_EQ(dev.log(), (FakeCaptureLog{set_call(cv::CAP_PROP_PAN, c.pan_units),
                                         set_call(cv::CAP_PROP_TILT, c.tilt_units)}))
        << c.backend;
    // Zoom is passed through unscaled on both back ends, so 250 is read back as 250.
    EXPECT_TRUE(set_zoom(&dev, 250.0));
    GimbalState s = read_state(&dev, c.backend);
    EXPECT_EQ(s, (GimbalState{15.0, -5.0, 250.0})) << c.backend;
    EXPECT_TRUE(is_available(c.backend));
  }
  FakeCaptureScript far;
  // -522000 / 3600 = -145 degrees.
  far.props = {{cv::CAP_PROP_PAN, -522000.0}, {cv::CAP_PROP_TILT, 0.0}, {cv::CAP_PROP_ZOOM, 400}};
  FakeCaptureDevice dev(far);
  EXPECT_EQ(read_state(&dev, "v4l2"), (GimbalState{-145.0, 0.0, 400.0}));
  // Centering moves pan and tilt and leaves zoom alone, as the 400 below shows.
  EXPECT_TRUE(center(&dev, "v4l2"));
  EXPECT_EQ(dev.props().at(cv::CAP_PROP_PAN), 0.0);
  EXPECT_EQ(dev.props().at(cv::CAP_PROP_ZOOM), 400.0);
}

TEST(PtzUnits, BackEndsWithoutKnownUnitsAreRefusedBeforeTheHandle) {
  const std::string msmf =
      "PTZ is not available on the MSMF backend: it reports pan and tilt as 0.0 regardless of "
      "gimbal position. Set camera.backend to 'dshow' in edge_settings.json to use PTZ on "
      "Windows.";
  struct Case {
    std::string backend, message;
  } cases[] = {{"msmf", msmf},
               {"V4L2", "Unknown capture backend 'V4L2' for PTZ."},
               {"", "Unknown capture backend '' for PTZ."}};
  // The handle is null in these calls, so getting PTZUnavailable and not ValueError proves that
  // the back end is checked first. The name is matched with its case.
  for (const auto& c : cases) {
    EXPECT_FALSE(is_available(c.backend));
    for (auto call :
         std::vector<std::function<void()>>{[&] { read_state(nullptr, c.backend); },
                                            [&] { set_pan_tilt(nullptr, c.backend, 1.0, 1.0); },
                                            [&] { center(nullptr, c.backend); }}) {
      try {
        call();
        ADD_FAILURE() << "no error for " << c.backend;
      } catch (const PTZUnavailable& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  FakeCaptureDevice dev;
  EXPECT_TRUE(set_zoom(&dev, 200.0));  // zoom has no back-end check
  // With a known back end the null handle is what gets reported, now as ValueError.
  EXPECT_THROW(read_state(nullptr, "v4l2"), ValueError);
  try {
    set_pan_tilt(nullptr, "dshow", 0, 0);
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "set_pan_tilt called with no capture handle");
  }
  try {
    set_zoom(nullptr, 100);
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "set_zoom called with no capture handle");
  }
}

TEST(PtzUnits, RefusedWritesAreLoggedAndReported) {
  ColonLogCapture log("edge.ptz");
  FakeCaptureScript s;
  // Refuses any pan write and any zoom above 400 without storing the value; other writes go
  // through.
  s.on_set = [](int prop, double v, FakeProps& p) {
    if (prop == cv::CAP_PROP_PAN || (prop == cv::CAP_PROP_ZOOM && v > 400)) return false;
    p[prop] = v;
    return true;
  };
  FakeCaptureDevice dev(s);
  // One refused axis makes the whole call return false, although the other axis is still written.
  EXPECT_FALSE(set_pan_tilt(&dev, "v4l2", 150.0, -5.0));
  EXPECT_EQ(dev.props().at(cv::CAP_PROP_TILT), -18000.0);  // written despite the pan refusal
  EXPECT_FALSE(set_zoom(&dev, 500.0));
  // The message gives the degrees that were asked for, not the back-end units that were sent.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARNING: PTZ write rejected: pan=150.0 accepted=False, "
                                      "tilt=-5.0 accepted=True",
                                      "WARNING: Zoom write rejected: 500"}));
}

// The pipeline's side on a dshow gimbal (degrees as units), one capture cycle
// per frame, with a clock that moves `frame_s` per frame.
class PtzControlTest : public ::testing::Test {
 protected:
  PtzControlTest() { gimbal.props = {{cv::CAP_PROP_ZOOM, 100.0}}; }
  // Copies the gimbal script as it stands now, so a test has to edit it before calling this. Live
  // settings can still be changed afterwards. The clock and the call log carry on if it is called
  // again.
  void build(ojson cfg = edge::testing::ptz_section(), std::string backend = "dshow") {
    // Records each home position the follower is told about; the third argument is ignored.
    PtzControl::FollowHooks hooks{
        [this](double pan, double tilt, double) { homes.emplace_back(pan, tilt); },
        [] { return std::string("idle"); }};
    control = std::make_unique<PtzControl>(cfg, backend, live.source(), std::move(hooks),
                                           [this] { return now; });
    // The call log is shared, so a test can swap in another device and still see one continuous
    // record.
    device = std::make_unique<FakeCaptureDevice>(gimbal, calls);
  }
  // Applies before sampling, in the order of a capture frame. A reading taken in one cycle can
  // therefore first influence the command of the next.
  void cycle(int frames = 1) {
    for (int i = 0; i < frames; ++i) {
      now += frame_s;
      control->apply_ptz(device.get());
      control->sample_ptz(device.get());
    }
  }
  // Leaves out the reads that sampling adds to the log, keeping the writes in order.
  FakeCaptureLog writes() const {
    FakeCaptureLog out;
    for (const auto& c : *calls) {
      if (c.kind == FakeCaptureCall::kSet) out.push_back(c);
    }
    return out;
  }
  int writes_of(int prop) const {
    return static_cast<int>(std::count_if(calls->begin(), calls->end(), [&](const auto& c) {
      return c.kind == FakeCaptureCall::kSet && c.prop == prop;
    }));
  }
  double now = 100.0;
  // A quarter second is exact in binary, so summed frame times can be compared with whole seconds
  // without rounding error.
  double frame_s = 0.25;
  LiveSettings live;
  FakeCaptureScript gimbal;
  std::shared_ptr<FakeCaptureLog> calls = std::make_shared<FakeCaptureLog>();
  std::vector<std::pair<double, double>> homes;  // what the follower was told
  std::unique_ptr<PtzControl> control;
  std::unique_ptr<FakeCaptureDevice> device;
  // Captures the controller's messages. Refused writes are logged by the lower-level functions
  // under "edge.ptz" instead.
  ColonLogCapture log{"edge.pipeline"};
};

TEST_F(PtzControlTest, HomingArrivesOnTheReadBack) {
  build();
  cycle();  // first frame: the first home command, then the first reading
  EXPECT_EQ(writes_of(cv::CAP_PROP_PAN), 1);
  // The second frame finds the reading from the first within tolerance and confirms home without
  // another command.
  cycle();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO: PTZ homing: pan 0 tilt 0 zoom 100",
                                      "INFO: PTZ home confirmed: pan 0 tilt 0 zoom 100 (1 "
                                      "command(s))"}));
  EXPECT_EQ(homes.back(), (std::pair<double, double>{0.0, 0.0}));
  // Now follow commands flow, the newest of several winning.
  control->put_pan_tilt(5.0, 1.0);
  control->put_pan_tilt(6.0, 2.0);
  control->put_zoom(150.0);
  // Drops the homing traffic so that the comparison sees just the follow commands.
  calls->clear();
  cycle();
  // Zoom is written before pan and tilt, and the overwritten 5.0 and 1.0 never reach the device.
  EXPECT_EQ(writes(),
            (FakeCaptureLog{set_call(cv::CAP_PROP_ZOOM, 150.0), set_call(cv::CAP_PROP_PAN, 6.0),
                            set_call(cv::CAP_PROP_TILT, 2.0)}));
  cycle();
  EXPECT_EQ(writes_of(cv::CAP_PROP_PAN), 1);  // taken once, never applied twice
}

TEST_F(PtzControlTest, ToleranceBoundsAreInclusive) {
  // Home is pan 0, tilt 0, zoom 100, with 1.5 degrees and 5 zoom units allowed. The first case
  // sits exactly on all three limits, the second is 0.01 degrees over, and the third is 5.1 zoom
  // units short.
  struct Case {
    double pan, tilt, zoom;
    bool arrives;
  } cases[] = {{1.5, -1.5, 105.0, true}, {1.51, 0.0, 100.0, false}, {0.0, 0.0, 94.9, false}};
  for (const auto& c : cases) {
    gimbal.props = {
        {cv::CAP_PROP_PAN, c.pan}, {cv::CAP_PROP_TILT, c.tilt}, {cv::CAP_PROP_ZOOM, c.zoom}};
    gimbal.on_set = [](int, double, FakeProps&) { return true; };  // the gimbal never moves
    build();
    log.clear();
    // With time standing still no second homing command falls due, so the outcome depends on the
    // first reading alone.
    frame_s = 0.0;
    cycle();  // command 1 and the reading
    cycle();
    bool confirmed = !log.lines().empty() && log.lines().back().starts_with("INFO: PTZ home con");
    EXPECT_EQ(confirmed, c.arrives) << c.pan << " " << c.tilt << " " << c.zoom;
  }
}

// The fake accepts writes but stays at pan 40, so each reading is out of tolerance until the
// controller gives up.
TEST_F(PtzControlTest, GimbalThatNeverArrivesGetsFifteenCommandsThenFollows) {
  gimbal.on_set = [](int, double, FakeProps&) { return true; };
  gimbal.props = {{cv::CAP_PROP_PAN, 40.0}, {cv::CAP_PROP_TILT, 0.0}, {cv::CAP_PROP_ZOOM, 100.0}};
  build();
  std::vector<double> issued;
  // Eighty frames are 20 seconds, enough for fifteen commands at least one second apart; the
  // warning ends the loop sooner.
  for (int i = 0; i < 80; ++i) {
    if (i < 10) control->put_pan_tilt(9.0, 9.0);  // discarded while homing
    int before = writes_of(cv::CAP_PROP_PAN);
    cycle();
    if (writes_of(cv::CAP_PROP_PAN) > before) issued.push_back(now);
    if (!log.lines().empty() && log.lines().back().starts_with("WARNING")) break;
  }
  ASSERT_EQ(issued.size(), 15u);
  for (std::size_t i = 1; i < issued.size(); ++i) EXPECT_GE(issued[i] - issued[i - 1], 1.0);
  auto lines = log.lines();
  EXPECT_EQ(lines.front(), "INFO: PTZ homing: pan 0 tilt 0 zoom 100");
  EXPECT_EQ(lines.back(),
            "WARNING: PTZ home NOT reached after 15 commands - gimbal reads {'pan_deg': 40.0, "
            "'tilt_deg': 0.0, 'zoom': 100.0}, wanted pan 0 tilt 0 zoom 100. Continuing from "
            "where it is.");
  // The repeated commands are not logged, just the first one and the final warning.
  EXPECT_EQ(lines.size(), 2u);
  // No 9.0 among the writes proves that follow commands sent during homing were thrown away and
  // not saved up for later.
  for (const auto& c : *calls) {
    if (c.kind == FakeCaptureCall::kSet) {
      EXPECT_NE(c.value, 9.0);
    }
  }
  control->put_pan_tilt(9.0, 9.0);
  cycle();
  // Tilt is the last write of a follow command, so it is the entry to look for at the end of the
  // log.
  EXPECT_EQ(writes().back(), set_call(cv::CAP_PROP_TILT, 9.0));
}

TEST_F(PtzControlTest, FollowSwitchedOffRestartsHoming) {
  build();
  cycle(2);
  control->put_pan_tilt(20.0, 0.0);
  // Two frames last 0.5 s, the sampling interval, so a reading made after the move is sure to be
  // in.
  cycle(2);
  ASSERT_EQ(control->state()->pan_deg, 20.0);
  log.clear();
  // The live setting is picked up while running, and the gimbal, now at pan 20, is sent home
  // again.
  live.set("ptz_follow_enabled", false);
  cycle(4);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO: PTZ homing: pan 0 tilt 0 zoom 100",
                                      "INFO: PTZ home confirmed: pan 0 tilt 0 zoom 100 (1 "
                                      "command(s))"}));
  // A request while the gimbal reads home is confirmed with no command.
  log.clear();
  control->request_home();
  cycle();
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"INFO: PTZ home confirmed: pan 0 tilt 0 zoom 100 (0 command(s))"}));
}

TEST_F(PtzControlTest, RequestDuringASequenceStartsItAfresh) {
  gimbal.on_set = [](int, double, FakeProps&) { return true; };
  // Held at pan 40, the gimbal cannot confirm home, so the sequence is still open when the new
  // request arrives.
  gimbal.props[cv::CAP_PROP_PAN] = 40.0;
  build();
  cycle();
  cycle();  // a quarter second later: too soon for a second command
  EXPECT_EQ(writes_of(cv::CAP_PROP_PAN), 1);
  control->request_home();
  cycle();  // counters reset: a command at once, logged as the first again
  EXPECT_EQ(writes_of(cv::CAP_PROP_PAN), 2);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO: PTZ homing: pan 0 tilt 0 zoom 100",
                                                   "INFO: PTZ homing: pan 0 tilt 0 zoom 100"}));
}

TEST_F(PtzControlTest, UnreadableGimbalDuringHomingAndANonNumericDefaultZoom) {
  // Reads of pan throw, so homing never has a reading to judge.
  gimbal.get_throws[cv::CAP_PROP_PAN] = "device gone";
  ojson cfg = edge::testing::ptz_section();
  build(cfg);
  // Changed after construction, so the bad value is met when the home command is built.
  live.set("ptz_default_zoom", "wide");
  // One second per frame lets a home command fall due on each frame, so 17 frames cover the
  // fifteen attempts and the giving up.
  frame_s = 1.0;
  cycle(17);  // frames keep flowing whatever the setting holds
  auto lines = log.lines();
  EXPECT_EQ(lines.front(),
            "WARNING: PTZ home command failed: ptz_default_zoom must be a number, found "
            "\"wide\"");
  // Attempts that failed still count towards the fifteen. The missing reading prints as None and
  // the unusable zoom as nan.
  EXPECT_EQ(lines.back(),
            "WARNING: PTZ home NOT reached after 15 commands - gimbal reads None, wanted pan 0 "
            "tilt 0 zoom nan. Continuing from where it is.");
  EXPECT_FALSE(control->state());
}

TEST_F(PtzControlTest, RepeatedReadFailuresAreLoggedOncePerChange) {
  ojson cfg = edge::testing::ptz_section();
  // Without homing at the start, the log holds nothing but the read failures under test.
  cfg["center_on_start"] = false;
  cfg["position_sample_ms"] = 0;  // every frame
  build(cfg);
  cycle();
  ASSERT_TRUE(control->state());
  EXPECT_EQ(control->ptz_telemetry()->zoom, 100.0);

  FakeCaptureScript broken = gimbal;
  broken.get_throws[cv::CAP_PROP_TILT] = "pipe stalled";
  // Replaces the device but not the controller, so its last reading and failure count carry over.
  device = std::make_unique<FakeCaptureDevice>(broken, calls);
  cycle(30);
  EXPECT_FALSE(control->state());  // absent, never zeros
  EXPECT_FALSE(control->ptz_telemetry());
  EXPECT_EQ(control->read_failures(), 30);
  // A different error text is logged again, yet the count runs on: 30 + 5 = 35 in the recovery
  // line.
  broken.get_throws[cv::CAP_PROP_TILT] = "timeout";
  device = std::make_unique<FakeCaptureDevice>(broken, calls);
  cycle(5);
  device = std::make_unique<FakeCaptureDevice>(gimbal, calls);
  cycle();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING: PTZ read failed: pipe stalled",
                                                   "WARNING: PTZ read failed: timeout",
                                                   "INFO: PTZ read recovered after 35 failed "
                                                   "attempt(s)"}));
  EXPECT_EQ(control->read_failures(), 0);
  EXPECT_TRUE(control->state());
}

TEST_F(PtzControlTest, SamplingIsThrottled) {
  ojson cfg = edge::testing::ptz_section();
  cfg["center_on_start"] = false;
  build(cfg);
  frame_s = 0.125;
  // Readings fall on frames 1, 5 and 9; the next would be frame 13.
  cycle(12);  // 1.5 s: readings at the first frame, then every 0.5 s
  EXPECT_EQ(std::count(calls->begin(), calls->end(),
                       FakeCaptureCall{FakeCaptureCall::kGet, cv::CAP_PROP_PAN}),
            3);
}

TEST_F(PtzControlTest, BackEndWithoutPanTiltIsLeftAlone) {
  build(edge::testing::ptz_section(), "msmf");
  control->put_pan_tilt(3.0, 3.0);
  cycle(5);
  // Not even a read is issued, and the pending follow command is ignored silently.
  EXPECT_TRUE(calls->empty());
  EXPECT_FALSE(control->state());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PtzControlTest, AVideoSourceOnAPanTiltBackEndIsLeftAlone) {
  const std::string clip =
      std::string(QM_SHARED_DIR) + "/testdata/videos/hand_presented_open_palm_360p.mp4";
  VideoFileCapture video(clip);
  if (!video.is_opened()) GTEST_SKIP() << "no test clip at " << clip;
  // The v4l2 back end does support pan and tilt, so it must be the video source itself that keeps
  // the controller quiet.
  build(edge::testing::ptz_section(), "v4l2");
  // Also watches the lower-level logger, where a refused write would show up.
  ColonLogCapture ptz_log{"edge.ptz"};
  control->put_pan_tilt(3.0, 3.0);
  for (int i = 0; i < 40; ++i) {  // 10 s: well past the fifteen homing commands
    now += frame_s;
    // cycle() would pass the fake device, so the two steps are written out here with the video
    // source.
    control->apply_ptz(&video);
    control->sample_ptz(&video);
  }
  EXPECT_FALSE(control->state());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(ptz_log.lines().empty());
}

TEST_F(PtzControlTest, FailedFollowCommandIsDroppedAndLogged) {
  ojson cfg = edge::testing::ptz_section();
  cfg["center_on_start"] = false;
  gimbal.set_throws[cv::CAP_PROP_PAN] = "stall";
  build(cfg);
  control->put_pan_tilt(3.0, 3.0);
  cycle();
  control->put_pan_tilt(4.0, 3.0);
  cycle();
  // Nothing is pending on this third frame. A failed command is taken and gone, not retried, so
  // the writes stay at two.
  cycle();
  EXPECT_EQ(writes_of(cv::CAP_PROP_PAN), 2);
  // The same failure on the second command is not logged again.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING: PTZ move failed: stall"}));
}

TEST(PtzControlSettings, MissingKeysFailConstruction) {
  LiveSettings live;
  ojson cfg = edge::testing::ptz_section();
  cfg.erase("home_tilt_deg");
  // Each value is checked in the constructor, and the message names the key with its section.
  EXPECT_EQ(edge::testing::error_of([&] { PtzControl(cfg, "v4l2", live.source(), {}); }),
            "ptz.home_tilt_deg is missing");
  // Starts from a complete section again, so that each case has a single defect.
  cfg = edge::testing::ptz_section();
  cfg["home_pan_deg"] = "left";
  EXPECT_EQ(edge::testing::error_of([&] { PtzControl(cfg, "v4l2", live.source(), {}); }),
            "ptz.home_pan_deg must be a number, found \"left\"");
  // Live settings are checked at construction too, and are named without the "ptz." prefix.
  live.erase("ptz_follow_enabled");
  EXPECT_EQ(edge::testing::error_of(
                [&] { PtzControl(edge::testing::ptz_section(), "v4l2", live.source(), {}); }),
            "ptz_follow_enabled is missing");
}

}  // namespace
}  // namespace edge
