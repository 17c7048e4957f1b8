// Every kind of hand-off between threads in the camera, tracking and engine
// layers, hammered from the threads that use it in the running program. Run
// under ThreadSanitizer by scripts/tsan; the plain build checks that what
// crosses arrives whole, once and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include "edge/camera/capture_device_fake.h"
#include "edge/camera/ptz.h"
#include "edge/core/logging.h"
#include "edge/core/snapshot_cell.h"
#include "edge/engines/gesture_detector.h"
#include "edge/tracking/body_result.h"
#include "edge/tracking/hand_crop.h"
#include "edge/tracking/hand_result.h"
#include "edge/tracking/ptz_tracker.h"
#include "edge/tracking/roi_pipeline.h"
#include "tests/testing/camera_fixtures.h"
#include "tests/testing/temp_folder.h"

namespace edge {
namespace {

constexpr int kW = 1280;
constexpr int kH = 720;

// A record whose fields must always agree: a torn record shows at once.
struct Pair {
  // Writers give both fields the same value; a reader that finds them different has seen parts of
  // two records.
  long a = 0;
  long b = 0;
};

TEST(SnapshotCellRace, ReadersSeeWholeRecordsWhileTwoWritersPublish) {
  // Starts with a zero record, so a reader that loads before the first write has something to
  // dereference.
  SnapshotCell<Pair> cell(std::make_shared<const Pair>());
  std::atomic<bool> done{false};
  std::atomic<long> torn{0};
  auto writer = [&](long base) {
    // The bases keep the writers apart: one publishes 1 to 20000, the other 1000001 to 1020000, so
    // a mix of their records can't match by chance.
    for (long i = 1; i <= 20000; ++i) cell.emplace(Pair{base + i, base + i});
  };
  auto reader = [&] {
    while (!done.load()) {
      auto p = cell.load();
      if (p->a != p->b) torn.fetch_add(1);
    }
  };
  std::thread r1(reader), r2(reader), w1(writer, 0), w2(writer, 1000000);
  w1.join();
  w2.join();
  // Set after both writers have finished, so the readers run for as long as anything is published.
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(SnapshotCellRace, AOneSlotTakeGetsEachRecordOnceAndInOrder) {
  SnapshotCell<long> slot;
  constexpr long kPuts = 20000;
  std::thread producer([&] {
    for (long i = 1; i <= kPuts; ++i) slot.emplace(i);
  });
  std::vector<long> taken;
  // Nothing overwrites the last record, so it is sure to arrive and end the loop. Earlier ones may
  // be replaced before they are taken, so `taken` can hold fewer than 20000 values.
  while (taken.empty() || taken.back() != kPuts) {
    // Taking and emptying the slot is one atomic step; a separate load and clear could drop a
    // record put in between.
    if (auto v = slot.exchange(nullptr)) taken.push_back(*v);
  }
  producer.join();
  EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
  // Sorted with no equal neighbours means strictly rising: no record came twice or late.
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
}

// The capture thread applies and samples, the frame loop parks commands and
// reads the telemetry, the event loop asks for homing, and the follower hears
// of homing on the capture thread while it ticks on the frame loop.
TEST(PtzRace, CaptureFrameLoopAndEventLoopShareTheControlAndTheFollower) {
  get_logger("edge.pipeline")->set_level(spdlog::level::warn);
  testing::LiveSettings live;
  ojson ptz = testing::ptz_section();
  ptz["position_sample_ms"] = 0;
  // Declared before the control, whose hooks refer to it, so that it is destroyed after the
  // control.
  PtzFollower follower(ptz, testing::intrinsics_section(), live.source());
  PtzControl::FollowHooks hooks{
      [&](double pan, double tilt, double zoom) { follower.notify_moved(pan, tilt, zoom); },
      [&] { return follower.last_reason(); }};
  // Atomic because the control's clock callback may read it on one thread while the capture thread
  // advances it.
  std::atomic<double> clock{100.0};
  PtzControl control(ptz, "dshow", live.source(), std::move(hooks), [&] { return clock.load(); });
  FakeCaptureScript gimbal;
  gimbal.props = {{cv::CAP_PROP_ZOOM, 100.0}};
  FakeCaptureDevice device(gimbal);

  BodyResult body;
  body.person_present = true;
  // The shoulders' midpoint is x = 760, which is 120 px right of the frame's centre at 640, so the
  // follower has an offset to work on.
  body.keypoints_raw_px.assign(kNumLandmarks, KeypointPx{0.0, 0.0, 0.0});
  body.keypoints_raw_px[LEFT_SHOULDER] = {700.0, 265.0, 0.9};
  body.keypoints_raw_px[RIGHT_SHOULDER] = {820.0, 265.0, 0.9};

  std::atomic<bool> done{false};
  std::thread capture([&] {
    while (!done.load()) {
      // A separate load and store are enough, as this thread is the only writer.
      clock.store(clock.load() + 0.05);
      control.apply_ptz(&device);
      control.sample_ptz(&device);
    }
  });
  std::thread event_loop([&] {
    for (int i = 0; i < 200; ++i) {
      control.request_home();
      std::this_thread::yield();
    }
  });
  long torn = 0;
  for (int i = 0; i < 5000; ++i) {
    // `st` keeps the record alive while update() uses the bare pointer, even if the capture thread
    // publishes a newer one meanwhile. It may be null, hence the check below.
    auto st = control.state();
    auto cmd = follower.update(body, false, kW, kH, st.get(), 10.0 + i);
    if (cmd) control.put_pan_tilt(cmd->pan_deg, cmd->tilt_deg);
    control.put_zoom(100.0);
    // Telemetry, once there is any, must carry a reason; an empty one counts as a torn record.
    if (auto tel = control.ptz_telemetry(); tel && tel->reason.empty()) ++torn;
    if (st && !(std::isfinite(st->pan_deg) && std::isfinite(st->tilt_deg))) ++torn;
  }
  // Joined before `done` is set, so the capture thread is still applying and sampling while home
  // requests come in.
  event_loop.join();
  done = true;
  capture.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(control.read_failures(), 0);
}

TEST(PtzRace, CommandsPutWhileTheCaptureThreadTakesAreNeitherLostNorRepeated) {
  testing::LiveSettings live;
  ojson ptz = testing::ptz_section();
  // The check needs each pan value to come from put_pan_tilt(), so start-up centring is off.
  ptz["center_on_start"] = false;
  PtzControl control(ptz, "dshow", live.source(), {}, [] { return 0.0; });
  auto calls = std::make_shared<FakeCaptureLog>();
  FakeCaptureDevice device({}, calls);
  constexpr int kCommands = 20000;
  std::thread frame_loop([&] {
    for (int i = 1; i <= kCommands; ++i) control.put_pan_tilt(i, i);
  });
  std::vector<double> applied;
  // A later command may replace one not yet applied, so some numbers can be missing, but the last
  // has no successor and must arrive.
  while (applied.empty() || applied.back() != kCommands) {
    // Cleared before each pass so that a write is collected once. The log needs no lock:
    // apply_ptz() runs on this same thread.
    calls->clear();
    control.apply_ptz(&device);
    for (const auto& c : *calls) {
      // Pan and tilt carry the same number, so following pan alone is enough.
      if (c.kind == FakeCaptureCall::kSet && c.prop == cv::CAP_PROP_PAN) applied.push_back(c.value);
    }
  }
  frame_loop.join();
  EXPECT_TRUE(std::is_sorted(applied.begin(), applied.end()));
  // An equal neighbour would mean that one command was applied twice.
  EXPECT_EQ(std::adjacent_find(applied.begin(), applied.end()), applied.end());
}

TEST(PtzRace, HomingNoticesFromTheCaptureThreadLandWhole) {
  testing::LiveSettings live;
  PtzFollower follower(testing::ptz_section(), testing::intrinsics_section(), live.source());
  BodyResult body;
  body.person_present = true;
  body.keypoints_raw_px.assign(kNumLandmarks, KeypointPx{0.0, 0.0, 0.0});
  body.keypoints_raw_px[LEFT_SHOULDER] = {700.0, 265.0, 0.9};
  body.keypoints_raw_px[RIGHT_SHOULDER] = {820.0, 265.0, 0.9};
  // Zero tilt here against 10.0 in the notices lets the check below tell the two sources apart.
  const GimbalState reading{0.0, 0.0, 100.0};
  std::thread capture([&] {
    for (int i = 0; i < 2000; ++i) follower.notify_moved(-30.0, 10.0, 100.0);
  });
  int torn = 0;
  for (int i = 0; i < 2000; ++i) {
    follower.update(body, false, kW, kH, &reading, 10.0 + i);
    // Of the pair, only the tilt is checked: 10.0 comes from a notice and 0.0 matches the reading,
    // while anything else counts as torn.
    const auto sent = follower.last_sent();
    // Either a notice or a command built on one: never half of each.
    if (!(sent.second == 10.0 || sent.second == 0.0)) ++torn;
  }
  capture.join();
  EXPECT_EQ(torn, 0);
}

// ---- the crop objects: driven by the frame loop, reset by the body thread ----

ojson crop_settings() {
  return ojson::parse(R"({"acquiring_size_px": 300, "tracking_scale_pw": 5.0,
      "min_size_px": 224, "max_size_px": 720, "smoothing_tau_ms": 100,
      "hand_result_cache_ms": 500, "present_sweet_below_sw": 0.0,
      "present_waist_below_sw": 1.0, "present_enter": 0.75, "present_exit": 0.25,
      "hand_switch_margin": 0.25, "hand_switch_duration_ms": 300})");
}

// The left wrist raised to its shoulder (score 1.0), the right at the waist.
BodyResult presenting_left(std::int64_t ts, double wrist_x) {
  // The shoulders are 100 px apart. The left wrist is level with them at y = 200; the right one is
  // 100 px lower, one full shoulder distance, which matches present_waist_below_sw = 1.0. With
  // scores of 1.0 and 0.0 against the thresholds 0.75 and 0.25, the left hand is the clear choice.
  BodyResult body;
  body.keypoints_raw_px.assign(kNumLandmarks, KeypointPx{0.0, 0.0, 1.0});
  body.keypoints_raw_px[LEFT_SHOULDER] = {700.0, 200.0, 1.0};
  body.keypoints_raw_px[RIGHT_SHOULDER] = {600.0, 200.0, 1.0};
  body.keypoints_raw_px[LEFT_WRIST] = {wrist_x, 200.0, 0.9};
  body.keypoints_raw_px[RIGHT_WRIST] = {600.0, 300.0, 0.9};
  body.controls_cursor = true;
  body.capture_ts_ms = ts;
  return body;
}

HandResult palm(double nx, double ny, double width) {
  HandResult h;
  h.hand_present = true;
  h.palm_center_norm = std::array<double, 2>{nx, ny};
  h.palm_width_px = width;
  return h;
}

// A crop may touch the right and bottom edges: x + w == 1280 still counts as inside.
bool inside(int x, int y, int w, int h) { return x >= 0 && y >= 0 && x + w <= kW && y + h <= kH; }

TEST(CropRace, ResetsFromTheBodyThreadNeverTearACropFollowerStep) {
  CropFollower f(crop_settings());
  std::atomic<bool> done{false};
  std::thread body_thread([&] {
    while (!done.load()) f.reset();
  });
  int bad = 0;
  for (std::int64_t ts = 1000; ts < 6000; ++ts) {
    // The wrist moves between x = 640 and 689. A box is expected at each step, even just after a
    // reset, so a missing one counts as bad.
    const auto box = f.crop(presenting_left(ts, 640.0 + (ts % 50)), HandSide::Left, kW, kH, ts);
    f.feed(palm(0.45, 0.5, 60.0), ts);
    if (!box || !inside((*box)[0], (*box)[1], (*box)[2], (*box)[3])) ++bad;
  }
  // The resets go on until the last step is done.
  done = true;
  body_thread.join();
  EXPECT_EQ(bad, 0);
}

TEST(CropRace, ResetsFromTheBodyThreadNeverTearAWristChoice) {
  get_logger("edge.roi_pipeline")->set_level(spdlog::level::warn);
  RoiPipeline roi(crop_settings());
  std::atomic<bool> done{false};
  std::atomic<int> presented_reads{0};
  std::thread body_thread([&] {
    while (!done.load()) {
      roi.reset();
      // Puts the two getters into the race as well; how often they report a hand depends on
      // timing, so the count has no expectation.
      if (roi.hand_presented() || roi.state() != RoiState::no_hand) presented_reads.fetch_add(1);
    }
  });
  int bad = 0;
  for (std::int64_t ts = 1000; ts < 6000; ++ts) {
    const auto r = roi.update(presenting_left(ts, 700.0), ts, kW, kH);
    roi.feed_detection(palm(0.45, 0.3, 60.0), ts);
    // No result is accepted, since a reset can fall between two steps. A result that does come
    // must be consistent: crop inside the frame, left hand, and a mode other than none.
    if (r && (!inside(r->crop_x1, r->crop_y1, r->crop_w, r->crop_h) ||
              r->active_hand != HandSide::Left || r->mode == RoiMode::none)) {
      ++bad;
    }
  }
  done = true;
  body_thread.join();
  EXPECT_EQ(bad, 0);
}

// ---- the stroke recogniser's diagnostic logs: the test recording takes them ----

TEST(GestureLogRace, RowsTakenFromAnotherThreadArriveOnceAndInOrder) {
  get_logger("edge.gesture_detector")->set_level(spdlog::level::warn);
  testing::TempFolder root;
  // The hand below stays still and the onset speed is far out of reach, so no stroke should begin
  // and each frame simply adds its row.
  const ojson cfg = ojson::parse(R"({"cooldown_ms": 0, "min_motion_energy": 0.0,
      "onset_speed_pw_s": 1000000.0, "stop_ratio": 0.5, "templates_dir": "templates",
      "actions_path": "templates/gesture_actions.json"})");
  GestureDetector det(cfg, root.path().string(), true);
  std::array<Point3, 21> hand{};
  for (auto& p : hand) p = {0.5, 0.5, 0.0};
  constexpr int kFrames = 3000;
  std::atomic<bool> done{false};
  // Needs no lock: the taker appends until it is joined, and this thread touches it only
  // afterwards.
  std::vector<std::int64_t> seen;
  std::thread taker([&] {
    while (!done.load()) {
      for (const ojson& r : det.get_and_clear_wave_frame_log()) seen.push_back(r["ts"]);
    }
  });
  // Timestamps run from 1000 to 3999, one per frame, so a row's place in `seen` gives the value it
  // must have.
  for (int i = 0; i < kFrames; ++i) det.update(hand, true, 100.0, false, 0.0, kW, 1000 + i);
  done = true;
  taker.join();
  // Collects the rows logged after the taker's last pass; without it the tail could be missing.
  for (const ojson& r : det.get_and_clear_wave_frame_log()) seen.push_back(r["ts"]);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1000 + i);
}

// ---- loggers: made on any thread while the root set-up runs ----

TEST(LoggingRace, LoggersMadeOnManyThreadsWhileTheSetUpRuns) {
  testing::TempFolder dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread cycles through 20 names, asking for each of them 10 times, so the calls both
        // create loggers and look up existing ones. The thread number in the name keeps the
        // threads from sharing a logger.
        auto log = get_logger("edge.race." + std::to_string(t) + "." + std::to_string(i % 20));
        log->debug("line {}", i);
      }
    });
  }
  // Runs on the main thread beside the four others. Even rounds set INFO and odd ones WARNING, so
  // the last round, 19, leaves WARNING.
  for (int i = 0; i < 20; ++i) configure_logging(i % 2 ? "WARNING" : "INFO", dir / "logs");
  for (auto& th : threads) th.join();
  // Moves the level back to INFO once the threads are gone, so the check below shows that a logger
  // made during the race still follows a later set-up.
  configure_logging("INFO", dir / "logs");
  EXPECT_EQ(get_logger("edge.race.0.0")->level(), spdlog::level::info);
}

}  // namespace
}  // namespace edge
