/*
 * Drives HandTracker with a scripted landmarker, so that each test chooses the detections,
 * failures and stamps itself. A test queues results or errors on the shared script, then run()
 * hands the fixture frame, a crop and a caller's stamp to update(); a call with nothing queued
 * finds no hand. The script also records the images and stamps it received, so both what the
 * tracker sends in and the record it returns can be checked. The tracker keeps its cache, filters
 * and last stamp between updates, which makes the order of calls within a test significant.
 */
#include "edge/tracking/hand_tracker.h"

#include <gtest/gtest.h>

#include "edge/tracking/roi_pipeline.h"
#include "tests/edge/tracking/hand_test_support.h"
#include "tests/testing/camera_fixtures.h"
#include "vision/tasks/fake_landmarkers.h"

namespace edge {
namespace {

TEST(HandRecords, DefaultsMeanNothingSeen) {
  HandResult h;
  EXPECT_FALSE(h.hand_present);
  EXPECT_EQ(h.confidence, 0.0);
  EXPECT_TRUE(h.handedness.empty());
  EXPECT_FALSE(h.landmarks.has_value());
  EXPECT_FALSE(h.landmarks_world.has_value());
  EXPECT_FALSE(h.palm_center_norm.has_value());
  EXPECT_EQ(h.palm_width_px, 0.0);
  EXPECT_EQ(h.inference_ts_ms, 0);

  RoiResult r;
  EXPECT_EQ(to_text(r.mode), "none");
  EXPECT_EQ(lower_text(r.active_hand), "none");
  EXPECT_EQ(r.crop_bounds(), (std::array<int, 4>{0, 0, 0, 0}));
  // Aggregate initialization ties this line to the member order of RoiResult: the first four
  // numbers must stay x, y, width and height for crop_bounds() to match.
  r = RoiResult{10, 20, 30, 40, RoiMode::tracking, HandSide::Left, 0.5, 0.25};
  auto [x, y, w, hh] = r.crop_bounds();
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 20);
  EXPECT_EQ(w, 30);
  EXPECT_EQ(hh, 40);
}

}  // namespace
}  // namespace edge

namespace edge {
namespace {

namespace vt = vision::tasks;
using testing::ColonLogCapture;

constexpr int kW = 1280;
constexpr int kH = 720;

// Only the bounds matter to the mapping tests; the two fractions of RoiResult keep their defaults.
RoiResult crop(int x, int y, int w, int h) {
  RoiResult r;
  r.crop_x1 = x;
  r.crop_y1 = y;
  r.crop_w = w;
  r.crop_h = h;
  r.mode = RoiMode::tracking;
  r.active_hand = HandSide::Left;
  return r;
}

// A hand of 21 points at (x, y, z) in crop fractions, with the given overrides.
vt::HandLandmarkerResult hand_at(float x, float y, float z = 0.0f,
                                 std::vector<std::pair<int, vt::NormalizedLandmark>> set = {}) {
  // All points start on one spot, so the knuckles coincide and the palm width is 0 unless `set`
  // moves one of them. An index outside 0 to 20 makes at() throw.
  vt::NormalizedLandmarks points(kHandLandmarkCount, vt::NormalizedLandmark{x, y, z, {}, {}});
  for (const auto& [i, p] : set) points.at(static_cast<std::size_t>(i)) = p;
  vt::HandLandmarkerResult r;
  r.hand_landmarks.push_back(points);
  return r;
}

// Member order matters here: `log` exists before SetUp() initializes the tracker, so its first
// line is the initialization message, and `script` must be built before the factory in `tracker`
// takes it. The 500.0 is the cache time in milliseconds that the stamps in the tests are chosen
// around.
class HandTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tracker.initialize("bundle.task")); }

  // The default crop lies wholly inside the 1280 x 720 frame, so it reaches the landmarker uncut
  // and 0.5 in it means frame pixel (560, 360).
  HandResult run(std::int64_t ts, std::optional<RoiResult> roi = crop(400, 200, 320, 320)) {
    return tracker.update(frame, roi, ts);
  }

  ColonLogCapture log{"edge.hand_tracker"};
  std::shared_ptr<vt::HandLandmarkerScript> script = std::make_shared<vt::HandLandmarkerScript>();
  HandTracker tracker{500.0, vt::fake_hand_landmarker_factory(script)};
  cv::Mat frame = cv::Mat(kH, kW, CV_8UC3, cv::Scalar(255, 0, 0));
};

TEST_F(HandTrackerTest, InitializeBuildsAVideoLandmarkerForOneHand) {
  const auto created = script->created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].base_options.model_asset_path, "bundle.task");
  EXPECT_EQ(created[0].running_mode, vt::RunningMode::VIDEO);
  EXPECT_EQ(created[0].num_hands, 1);
  EXPECT_EQ(created[0].min_hand_detection_confidence, 0.5f);
  EXPECT_EQ(created[0].min_hand_presence_confidence, 0.5f);
  EXPECT_EQ(created[0].min_tracking_confidence, 0.5f);
  EXPECT_TRUE(tracker.initialized());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO: Hand tracker initialized: bundle.task"});
}

TEST_F(HandTrackerTest, NoHandEverGivesTheEmptyRecord) {
  const auto r = run(1000);
  EXPECT_FALSE(r.hand_present);
  EXPECT_EQ(r.confidence, 0.0);
  EXPECT_TRUE(r.handedness.empty());
  EXPECT_FALSE(r.landmarks);
  EXPECT_FALSE(r.landmarks_world);
  EXPECT_FALSE(r.palm_center_norm);
  EXPECT_EQ(r.palm_width_px, 0.0);
  EXPECT_EQ(r.inference_ts_ms, 0);
}

TEST_F(HandTrackerTest, MapsTheCropBackToMirroredFrameFractions) {
  auto found = hand_at(0.5f, 0.25f, -0.1f);
  // World points are set apart from the image points, with other values, so that a mix-up of the
  // two lists or a crop mapping applied to both would show.
  found.hand_world_landmarks.push_back(
      vt::Landmarks(kHandLandmarkCount, vt::Landmark{0.01f, -0.02f, 0.03f, {}, {}}));
  script->push_result(found);
  const auto r = run(1000);
  ASSERT_TRUE(r.hand_present);
  ASSERT_TRUE(r.landmarks);
  // x = (400 + 160) / 1280 = 0.4375, mirrored; y = (200 + 80) / 720; z = -0.1 * 320 / 1280.
  const auto& p = (*r.landmarks)[8];
  EXPECT_NEAR(p[0], 0.5625, 1e-7);
  EXPECT_NEAR(p[1], 280.0 / 720.0, 1e-7);
  EXPECT_NEAR(p[2], -0.025, 1e-7);
  EXPECT_NEAR((*r.palm_center_norm)[0], 0.5625, 1e-7);
  // All 21 points coincide, so the distance between the knuckles is zero although a hand is
  // present; a width of 0 does not by itself mean that no hand was seen.
  EXPECT_EQ(r.palm_width_px, 0.0);
  EXPECT_EQ(r.inference_ts_ms, 1000);
  // No handedness entry: confidence 1.0, no name.
  EXPECT_EQ(r.confidence, 1.0);
  EXPECT_TRUE(r.handedness.empty());
  // World points as the model gave them.
  ASSERT_TRUE(r.landmarks_world);
  ASSERT_EQ(r.landmarks_world->size(), 21u);
  EXPECT_NEAR(r.landmarks_world->at(0)[0], 0.01, 1e-7);
  EXPECT_NEAR(r.landmarks_world->at(0)[1], -0.02, 1e-7);

  // The landmarker saw the crop, in RGB.
  const auto calls = script->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].image.size(), cv::Size(320, 320));
  // The fixture frame is pure blue in OpenCV's BGR order, (255, 0, 0). After conversion the blue
  // value sits in the last channel, so a missing conversion would fail here.
  EXPECT_EQ(calls[0].image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
}

TEST_F(HandTrackerTest, PalmCentreWidthAndHandedness) {
  // Full-frame crop. Knuckles 0.1 of the frame apart vertically: 128 px, not 72.
  auto found = hand_at(0.2f, 0.2f, 0.0f,
                       {{WRIST, {0.8f, 0.8f, 0, {}, {}}},
                        {INDEX_MCP, {0.5f, 0.4f, 0, {}, {}}},
                        {PINKY_MCP, {0.5f, 0.5f, 0, {}, {}}},
                        {INDEX_TIP, {-0.5f, 1.5f, 0, {}, {}}}});
  // The score becomes the record's confidence. 0.875 is exact in binary floating point, so it
  // survives the step from float to double and can be compared with EXPECT_EQ.
  found.handedness.push_back({vt::Category{1, 0.875f, "Left", "Left"}});
  script->push_result(found);
  const auto r = run(1000, crop(0, 0, kW, kH));
  // The width is the distance between INDEX_MCP and PINKY_MCP in pixels. Their fractions differ by
  // 0.1 in y, and that is scaled by the frame width, 0.1 * 1280 = 128, not by the height. The
  // looser tolerance leaves room for float rounding of the input.
  EXPECT_NEAR(r.palm_width_px, 128.0, 1e-4);
  // Mirrored mean of rows 0, 2, 5, 9, 13, 17: x (0.2 + 0.8 + 0.5 + 0.8 + 0.8 + 0.5) / 6.
  EXPECT_NEAR((*r.palm_center_norm)[0], 3.6 / 6.0, 1e-6);
  EXPECT_NEAR((*r.palm_center_norm)[1], (0.8 + 0.2 + 0.4 + 0.2 + 0.2 + 0.5) / 6.0, 1e-6);
  EXPECT_EQ(r.handedness, "Left");
  EXPECT_EQ(r.confidence, 0.875);
  // Points outside the crop map outside it, unclamped.
  EXPECT_NEAR((*r.landmarks)[INDEX_TIP][0], 1.5, 1e-6);
  EXPECT_NEAR((*r.landmarks)[INDEX_TIP][1], 1.5, 1e-6);
}

// The cache time is 500 ms and the limit is exclusive: 1499 - 1000 = 499 still returns the old
// hand, 1500 - 1000 = 500 does not. A served record keeps the stamp of its detection, so a caller
// can tell a cached hand from a fresh one by comparing inference_ts_ms with the current stamp.
TEST_F(HandTrackerTest, CacheServesTheLastDetectionForLessThanTheCacheTime) {
  struct Case {
    std::int64_t ts;
    bool present;
  };
  script->push_result(hand_at(0.5f, 0.5f));
  ASSERT_TRUE(run(1000).hand_present);
  for (const auto& c : {Case{1200, true}, Case{1499, true}, Case{1500, false}, Case{1600, false}}) {
    const auto r = run(c.ts);
    EXPECT_EQ(r.hand_present, c.present) << c.ts;
    EXPECT_EQ(r.inference_ts_ms, c.present ? 1000 : 0) << c.ts;
  }
  // The filters were reset with the cache: the next detection passes unsmoothed.
  script->push_result(hand_at(0.25f, 0.75f));
  const auto r = run(1700);
  // The expected x is 1 - 480 / 1280 = 0.625. Had the filters kept the first hand at 0.5625, the
  // result would be pulled toward it and miss the 1e-7 tolerance.
  EXPECT_NEAR((*r.landmarks)[0][0], 1.0 - (400 + 0.25 * 320) / 1280.0, 1e-7);
  EXPECT_NEAR((*r.landmarks)[0][1], (200 + 0.75 * 320) / 720.0, 1e-7);
}

// The raw x goes from 0.5625 to 0.5375 after mirroring, so a smoothed value must lie strictly
// between the two. The bounds leave the filter constants free to change.
TEST_F(HandTrackerTest, LandmarksAreSmoothedUntilTheHandIsLost) {
  script->push_result(hand_at(0.5f, 0.5f));
  script->push_result(hand_at(0.6f, 0.5f));
  run(1000);
  const auto r = run(1033);
  const double raw = 1.0 - (400 + 0.6 * 320) / 1280.0;
  const double before = 1.0 - (400 + 0.5 * 320) / 1280.0;
  EXPECT_LT((*r.landmarks)[0][0], before);
  EXPECT_GT((*r.landmarks)[0][0], raw);
  // Palm centre and width come from the unsmoothed points.
  EXPECT_NEAR((*r.palm_center_norm)[0], raw, 1e-7);
}

// The stamp used is the larger of the caller's stamp and the last one plus 1, because video mode
// needs increasing timestamps. Traced: 1000 stays, the repeated 1000 becomes 1001, 999 becomes
// 1002 without a call, and the final 1001 becomes 1003. The record carries the adjusted stamp, not
// the caller's.
TEST_F(HandTrackerTest, StampsAdvanceStrictlyAndOnlyWhenACropIsGiven) {
  run(1000);
  run(1000);
  run(999, RoiResult{});   // empty crop: no call, the stamp still advances to 1002
  run(900, std::nullopt);  // no crop: the stamp is left alone
  script->push_result(hand_at(0.5f, 0.5f));
  const auto r = run(1001);
  EXPECT_EQ(script->timestamps(), (std::vector<int64_t>{1000, 1001, 1003}));
  EXPECT_EQ(r.inference_ts_ms, 1003);
}

TEST_F(HandTrackerTest, NoCropOrNoModelDecidesByTheCallersStamp) {
  script->push_result(hand_at(0.5f, 0.5f));
  run(1000);
  // Without a crop the landmarker is not called, yet the cache still ages: 499 ms after the
  // detection it answers, at 500 ms it has expired.
  EXPECT_TRUE(run(1499, std::nullopt).hand_present);
  EXPECT_FALSE(run(1500, std::nullopt).hand_present);

  // This tracker shares the script but is never initialized, so its update must return no hand
  // without a call. The count of 1 below is the detection at 1000 alone.
  HandTracker idle(500.0, vt::fake_hand_landmarker_factory(script));
  EXPECT_FALSE(idle.update(frame, crop(0, 0, 100, 100), 2000).hand_present);
  EXPECT_EQ(script->calls().size(), 1u);
}

// A failing landmarker does not throw out of update(); it counts as a frame without a detection.
// At 1100 the 100 ms old hand covers the gap, at 1600 it is 600 ms old and gone. Each failure logs
// its own warning, even when the text repeats, which with the initialization line makes three.
TEST_F(HandTrackerTest, DetectionErrorIsLoggedAndBridgedByTheCache) {
  script->push_result(hand_at(0.5f, 0.5f));
  script->push_error("inference failed");
  script->push_error("inference failed");
  run(1000);
  const auto bridged = run(1100);
  EXPECT_TRUE(bridged.hand_present);
  EXPECT_EQ(bridged.inference_ts_ms, 1000);
  EXPECT_FALSE(run(1600).hand_present);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "WARNING: Hand detection error: inference failed");
  EXPECT_EQ(lines[2], lines[1]);
}

TEST_F(HandTrackerTest, CropReachingOutsideTheFrameIsCutToIt) {
  script->push_result(hand_at(0.5f, 0.5f));
  // The crop spans x 1200 to 1400 and y 650 to 850, so the frame edges leave 1280 - 1200 = 80 by
  // 720 - 650 = 70 pixels. Scaling by the requested 200 instead would put the hand's centre
  // outside the frame.
  const auto r = run(1000, crop(1200, 650, 200, 200));
  const auto calls = script->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].image.size(), cv::Size(80, 70));
  // Mapped through the part the landmarker saw.
  EXPECT_NEAR((*r.landmarks)[0][0], 1.0 - (1200 + 40) / 1280.0, 1e-7);
  EXPECT_NEAR((*r.landmarks)[0][1], (650 + 35) / 720.0, 1e-7);

  // Wholly outside, or on a frame of the wrong kind: no exception, no hand.
  EXPECT_FALSE(run(1600, crop(2000, 100, 200, 200)).hand_present);
  EXPECT_FALSE(run(1700, crop(-500, -500, 200, 200)).hand_present);
  EXPECT_EQ(script->calls().size(), 1u);
  // A two-channel image cannot be converted from BGR to RGB. The failure surfaces as the usual
  // detection warning; only the prefix is compared, since the rest is the library's own text.
  frame = cv::Mat(kH, kW, CV_8UC2, cv::Scalar(0, 0));
  EXPECT_FALSE(run(1800).hand_present);
  EXPECT_EQ(log.lines().back().rfind("WARNING: Hand detection error: ", 0), 0u);
}

// A failed initialize() leaves the tracker usable for another attempt. After close(), update()
// finds no hand, although initialized() still reports true.
TEST(HandTrackerLifecycle, InitFailureAndClose) {
  ColonLogCapture log{"edge.hand_tracker"};
  auto script = std::make_shared<vt::HandLandmarkerScript>();
  script->fail_next_create("cannot open models/missing.task");
  HandTracker tracker(vt::fake_hand_landmarker_factory(script));
  EXPECT_FALSE(tracker.initialize("models/missing.task"));
  EXPECT_FALSE(tracker.initialized());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "ERROR: Hand tracker init failed: cannot open models/missing.task"});
  const cv::Mat frame(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
  EXPECT_FALSE(tracker.update(frame, crop(0, 0, 50, 50), 1).hand_present);
  EXPECT_TRUE(script->calls().empty());

  ASSERT_TRUE(tracker.initialize("models/hand.task"));
  // The release error must stay inside close(), and the second close() must not release again,
  // hence a count of 1.
  script->fail_close("release failed");
  tracker.close();
  tracker.close();
  EXPECT_EQ(script->close_count(), 1);
  EXPECT_TRUE(tracker.initialized());
  EXPECT_FALSE(tracker.update(frame, crop(0, 0, 50, 50), 2).hand_present);
}

}  // namespace
}  // namespace edge
