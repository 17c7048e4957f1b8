/*
 * Checks the two halves of face tracking: a tracker that turns one head window into a face record,
 * and a follower that picks that window from body keypoints and the previous face. The tracker
 * tests run on a scripted landmarker that replays queued results and records the images and
 * timestamps it receives. The follower tests use hand-built keypoints without images, so each
 * expected box can be worked out by arithmetic. The last test chains the real models frame by
 * frame in the order body, crop, face, feed, so that a face found in one frame steers the window
 * of the next. Reported face positions are mirrored in x, while boxes stay in raw frame pixels.
 */
#include "edge/tracking/face_tracker.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "edge/core/errors.h"
#include "edge/tracking/body_detector.h"
#include "tests/edge/tracking/body_test_support.h"
#include "vision/tasks/fake_landmarkers.h"

namespace edge {
namespace {

namespace vt = vision::tasks;
using body_test::LogCapture;
using body_test::model_file;
using body_test::models_dir;
using body_test::read_json_file;
using body_test::testdata_dir;

// A face whose landmarks span x 0.2..0.8 and y 0.1..0.9 of the crop, with one
// at (0.25, 0.5).
vt::FaceLandmarkerResult face(bool blendshapes = true) {
  vt::FaceLandmarkerResult r;
  vt::NormalizedLandmarks lm;
  // The extremes are centred on (0.5, 0.5). 0.25 and 0.5 are exact in binary, so the third
  // landmark can be compared exactly, while values derived from 0.2 or 0.8 need a tolerance.
  for (auto [x, y] : {std::pair{0.2f, 0.1f}, {0.8f, 0.9f}, {0.25f, 0.5f}, {0.5f, 0.5f}})
    lm.push_back({x, y, 0.0f, std::nullopt, std::nullopt});
  r.face_landmarks.push_back(lm);
  if (blendshapes) {
    r.face_blendshapes.push_back(
        {{0, 0.25f, "jawOpen", ""}, {1, 0.5f, "eyeBlinkLeft", ""}, {2, 0.0f, "_neutral", ""}});
  }
  return r;
}

class FaceTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tracker.initialize()); }
  std::shared_ptr<vt::FaceLandmarkerScript> script = std::make_shared<vt::FaceLandmarkerScript>();
  // Must stay below `script`: members are initialised in declaration order, and the factory is
  // built from that pointer.
  FaceTracker tracker{vt::fake_face_landmarker_factory(script)};
  cv::Mat frame{720, 1280, CV_8UC3, cv::Scalar(10, 20, 30)};
  const Box box{600, 200, 200, 200};
};

// The record for "no face", whatever the cause. The stamp is 0 even when the call passed a real
// time, so a caller cannot take it for a finished inference.
void expect_empty(const FaceResult& r) {
  EXPECT_FALSE(r.face_present);
  EXPECT_TRUE(r.blendshapes.empty());
  EXPECT_FALSE(r.landmarks_px.has_value());
  EXPECT_FALSE(r.face_center_norm.has_value());
  EXPECT_EQ(r.face_size_px, 0.0);
  EXPECT_EQ(r.inference_ts_ms, 0);
}

TEST(FaceTrackerLifeCycle, InitializeOptionsAndLogs) {
  LogCapture log("edge.face_tracker");
  auto script = std::make_shared<vt::FaceLandmarkerScript>();
  FaceTracker t(vt::fake_face_landmarker_factory(script));
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(0));
  expect_empty(t.update(frame, Box{0, 0, 100, 100}, 5000));  // not initialized: stamp untouched

  // The scripted failure hits one creation, so the second initialize() shows that a tracker can be
  // retried after a failed start.
  script->fail_next_create("cannot open models/face_landmarker.task");
  EXPECT_FALSE(t.initialize());
  EXPECT_TRUE(t.initialize());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "error|Face tracker init failed: cannot open models/face_landmarker.task",
                "info|Face tracker initialized: models/face_landmarker.task"}));
  const vt::FaceLandmarkerOptions o = script->created().back();
  EXPECT_EQ(o.base_options.model_asset_path, "models/face_landmarker.task");
  EXPECT_EQ(o.running_mode, vt::RunningMode::VIDEO);
  EXPECT_EQ(o.num_faces, 1);
  EXPECT_TRUE(o.output_face_blendshapes);
  EXPECT_FALSE(o.output_facial_transformation_matrixes);
  // 1000 goes through unchanged although the call before initialization passed 5000. Had that call
  // counted, the stamp would have been pushed above 5000.
  t.update(frame, Box{0, 0, 100, 100}, 1000);
  EXPECT_EQ(script->timestamps(), std::vector<int64_t>{1000});
}

// A stamp that does not exceed the last one becomes last + 1: 1000, 1000, 999 turn into 1000,
// 1001, 1002, and 1005 passes as it is. The empty window uses up 1006 without reaching the
// landmarker, so the final 1005 arrives as 1007.
TEST_F(FaceTrackerTest, StampsAlwaysGrow) {
  for (std::int64_t ts : {1000, 1000, 999, 1005}) tracker.update(frame, box, ts);
  tracker.update(frame, std::nullopt, 2000);       // no window: no stamp used
  tracker.update(frame, Box{0, 0, 0, 100}, 1005);  // empty window: stamp used
  tracker.update(frame, box, 1005);
  EXPECT_EQ(script->timestamps(), (std::vector<int64_t>{1000, 1001, 1002, 1005, 1007}));

  auto fresh = std::make_shared<vt::FaceLandmarkerScript>();
  FaceTracker t(vt::fake_face_landmarker_factory(fresh));
  ASSERT_TRUE(t.initialize());
  // The last stamp counts as 0 at the start, so a first frame at time 0 is sent as 1.
  t.update(frame, box, 0);
  EXPECT_EQ(fresh->timestamps(), std::vector<int64_t>{1});
}

TEST_F(FaceTrackerTest, MapsTheCropIntoScreenPixels) {
  script->push_result(face());
  FaceResult r = tracker.update(frame, box, 1000);
  ASSERT_TRUE(r.face_present);
  EXPECT_EQ(r.inference_ts_ms, 1000);
  ASSERT_TRUE(r.landmarks_px.has_value());
  EXPECT_EQ(r.landmarks_px->size(), 4u);
  // Raw x is 600 + 0.25 * 200 = 650, mirrored to 1280 - 650 = 630; y is 200 + 0.5 * 200 = 300 and
  // is not mirrored.
  EXPECT_EQ(r.landmarks_px->at(2), (std::array<double, 2>{630.0, 300.0}));
  ASSERT_TRUE(r.face_center_norm.has_value());
  // The middle of the landmark extent is raw x 700, mirrored to 580, and 580 / 1280 = 0.453125.
  EXPECT_NEAR((*r.face_center_norm)[0], 0.453125, 1e-7);
  EXPECT_NEAR((*r.face_center_norm)[1], 300.0 / 720.0, 1e-7);
  // The vertical extent, 0.8 * 200 = 160; the horizontal one would give 120.
  EXPECT_NEAR(r.face_size_px, 160.0, 1e-4);
  EXPECT_EQ(dump_wire(r.blendshapes),
            "{\"jawOpen\": 0.25, \"eyeBlinkLeft\": 0.5, \"_neutral\": 0.0}");
  // The landmarker saw the window, in RGB.
  const cv::Mat seen = script->calls().at(0).image;
  EXPECT_EQ(seen.size(), cv::Size(200, 200));
  // The frame was filled with (10, 20, 30) in OpenCV's BGR order, so reversed channels prove the
  // conversion.
  EXPECT_EQ(seen.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));

  script->push_result(face(false));
  r = tracker.update(frame, box, 1033);
  EXPECT_TRUE(r.face_present);
  EXPECT_TRUE(r.blendshapes.empty());
  expect_empty(tracker.update(frame, box, 1066));  // no face in this frame
}

TEST_F(FaceTrackerTest, WindowPastTheFrameIsCutToIt) {
  // 100 px of the 200 px window lie right of the frame; fractions refer to the
  // 100 px that were cropped.
  script->push_result(face());
  FaceResult r = tracker.update(frame, Box{1180, 200, 200, 200}, 1000);
  ASSERT_TRUE(r.face_present);
  // Scaling by the requested 200 px instead of the 100 px crop would put the landmark at raw x
  // 1230 rather than 1205.
  EXPECT_EQ(script->calls().at(0).image.size(), cv::Size(100, 200));
  EXPECT_EQ(r.landmarks_px->at(2), (std::array<double, 2>{1280.0 - (1180 + 25), 300.0}));
  EXPECT_NEAR(r.face_size_px, 160.0, 1e-4);
}

TEST_F(FaceTrackerTest, FailuresGiveTheEmptyRecordAndAWarning) {
  LogCapture log("edge.face_tracker");
  script->push_error("inference failed");
  expect_empty(tracker.update(frame, box, 1000));
  script->push_result(face());
  EXPECT_TRUE(tracker.update(frame, box, 1033).face_present);
  // The window starts right of and below the frame, so nothing is left to crop and the landmarker
  // is not called.
  expect_empty(tracker.update(frame, Box{1300, 800, 100, 100}, 1066));
  tracker.close();
  EXPECT_EQ(script->close_count(), 1);
  expect_empty(tracker.update(frame, box, 1100));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "warning|Face detection error: inference failed",
                "warning|Face detection error: head window (1300, 800, 100, 100) lies outside the "
                "1280x720 frame",
                "warning|Face detection error: face landmarker is closed"}));
  // The scripted error and the good frame; neither the outside window nor the update after close()
  // adds a call.
  EXPECT_EQ(script->calls().size(), 2u);
}

// ---- face follower ----

ojson face_cfg() {
  return ojson::parse(R"({"acquiring_scale_sw": 1.5, "tracking_scale": 2.0, "min_size_px": 160,
                          "max_size_px": 640, "smoothing_tau_ms": 100, "detection_ttl_ms": 300})");
}

// The eyes' midpoint is (630, 202) and the default shoulder distance 250 px, which gives a net of
// 1.5 * 250 = 375 px. The shoulders' visibility of 0.1 shows that the width is used without a
// visibility gate.
BodyResult head(double eye_vis = 0.9, double nose_vis = 0.9, double shoulder_px = 250) {
  BodyResult b;
  b.keypoints_raw_px.assign(33, {0.0, 0.0, 0.0});
  b.keypoints_raw_px[LEFT_EYE] = {600, 200, eye_vis};
  b.keypoints_raw_px[RIGHT_EYE] = {660, 204, eye_vis};
  b.keypoints_raw_px[NOSE] = {628, 230, nose_vis};
  b.keypoints_raw_px[LEFT_SHOULDER] = {700, 400, 0.1};
  b.keypoints_raw_px[RIGHT_SHOULDER] = {700 - shoulder_px, 400, 0.1};
  return b;
}

FaceResult seen_face(double cx_norm, double cy_norm, double size) {
  FaceResult f;
  f.face_present = true;
  f.face_center_norm = std::array<double, 2>{cx_norm, cy_norm};
  f.face_size_px = size;
  return f;
}

TEST(FaceFollower, NetOnTheEyesThenFollowsTheFace) {
  FaceFollower f(face_cfg());
  // The corner is (630 - 187.5, 202 - 187.5) = (442.5, 14.5); halves round to even, hence 442 and
  // 14.
  EXPECT_EQ(f.crop(head(), 1280, 720, 1000), (Box{442, 14, 375, 375}));
  f.feed(seen_face(0.5, 0.3, 150), 1000);
  // Target (640, 216) side 300; factor 1 - e^-0.33.
  EXPECT_EQ(f.crop(head(), 1280, 720, 1033), (Box{456, 29, 354, 354}));
}

// Both eyes must reach 0.5 to give the anchor, otherwise the nose takes over under the same gate.
// With neither, or with shoulders too close together to give a scale, there is no window.
TEST(FaceFollower, HeadAnchor) {
  struct Case {
    BodyResult body;
    std::optional<Box> box;
  };
  BodyResult one_eye = head();
  one_eye.keypoints_raw_px[RIGHT_EYE][2] = 0.3;
  const Case cases[] = {
      {one_eye, Box{440, 42, 375, 375}},    // the nose at (628, 230)
      {head(0.5), Box{442, 14, 375, 375}},  // eyes at exactly the gate
      {head(0.49, 0.49), std::nullopt},
      {head(0.9, 0.9, 1.0), std::nullopt},            // shoulders 1 px apart
      {head(0.9, 0.9, 80), Box{550, 122, 160, 160}},  // net max(160, 120)
      {head(0.9, 0.9, 500), Box{310, 0, 640, 640}},   // net min(640, 750)
  };
  for (const Case& c : cases) {
    FaceFollower f(face_cfg());
    EXPECT_EQ(f.crop(c.body, 1280, 720, 1000), c.box);
  }
}

TEST(FaceFollower, LosingTheAnchorResetsEverything) {
  FaceFollower f(face_cfg());
  f.crop(head(), 1280, 720, 1000);
  f.feed(seen_face(0.5, 0.3, 150), 1000);
  // Both eyes and nose are below the gate. The detection is 33 ms old and would still steer, so
  // the plain net in the next step shows it was dropped.
  EXPECT_EQ(f.crop(head(0.1, 0.1), 1280, 720, 1033), std::nullopt);
  // Snaps afresh on the net, the detection forgotten.
  EXPECT_EQ(f.crop(head(), 1280, 720, 1066), (Box{442, 14, 375, 375}));
  EXPECT_EQ(f.crop(BodyResult{}, 1280, 720, 1100), std::nullopt);
}

TEST(FaceFollower, DetectionSteersWhileFresh) {
  // The lifetime of 300 ms is inclusive. At 1300 the side has shrunk most of the way from 375
  // towards the face's 300; at 1301 the target is the net again and the side stays 375.
  for (auto [ts, tracking] : {std::pair{1300, true}, {1301, false}}) {
    FaceFollower f(face_cfg());
    f.crop(head(), 1280, 720, 1000);
    f.feed(seen_face(0.5, 0.3, 150), 1000);
    f.feed(FaceResult{}, 1200);  // no face: the last one stays
    const Box b = *f.crop(head(), 1280, 720, ts);
    EXPECT_EQ(b[2] < 375, tracking) << ts;
  }
}

// The head of `head()` moved `dx` pixels to the right (the shoulders stay).
BodyResult head_moved(double dx) {
  BodyResult b = head();
  for (int i : {LEFT_EYE, RIGHT_EYE, NOSE}) b.keypoints_raw_px[i][0] += dx;
  return b;
}

TEST(FaceFollower, JumpOfMoreThanANetSnapsAndStoresTheStamp) {
  // Exactly one net (375 px): smoothed, a = 1 - e^-1 after 100 ms.
  FaceFollower f(face_cfg());
  f.crop(head(), 1280, 720, 1000);
  EXPECT_EQ(f.crop(head_moved(375), 1280, 720, 1100), (Box{680, 14, 375, 375}));  // 630 + 237.0

  // 376 px: snapped; the next step measures from the snap's stamp.
  FaceFollower g(face_cfg());
  // If the snap did not store its stamp, the step to 1200 would count as 200 ms and move the
  // window by about 86 px instead of 63.
  g.crop(head(), 1280, 720, 1000);
  EXPECT_EQ(g.crop(head_moved(376), 1280, 720, 1100), (Box{818, 14, 375, 375}));
  EXPECT_EQ(g.crop(head_moved(476), 1280, 720, 1200),
            (Box{882, 14, 375, 375}));  // 1006 + 0.632 * 100
}

TEST(FaceFollower, TargetStaysOnTheOwnHead) {
  FaceFollower f(face_cfg());
  // A face far off to the left (raw x 1200) with side 300: the target centre
  // is held at anchor x 630 + 150; the jump from the net is within the net.
  f.feed(seen_face(1.0 - 1200.0 / 1280, 0.3, 150), 1000);
  const Box b = *f.crop(head(), 1280, 720, 1000);
  EXPECT_EQ(b, (Box{630, 66, 300, 300}));
}

// ---- the real models on a photograph: body, head window, face ----

TEST(FaceTrackerModel, FindsTheFaceThroughTheHeadWindow) {
  const std::string pose_model = model_file("pose_landmarker_lite.task");
  const std::string face_model = model_file("face_landmarker.task");
  // The model bundles and pictures may be absent from a checkout; the test then skips rather than
  // fails.
  if (pose_model.empty() || face_model.empty()) {
    GTEST_SKIP() << "no pose_landmarker_lite.task / face_landmarker.task in " << models_dir();
  }
  const cv::Mat frame = cv::imread(testdata_dir() + "/images/portrait_standing_arms_crossed.jpg");
  const ojson ref = read_json_file(
      testdata_dir() + "/library_reference/portrait_standing_arms_crossed.face_landmarks.json");
  const ojson tuning = read_json_file(std::string(QM_SOURCE_DIR) + "/edge/config/tuning.json");
  if (frame.empty() || ref.is_null()) GTEST_SKIP() << "no test pictures in " << testdata_dir();

  BodyDetector body(resolve_config(tuning.at("body_detection"), frame.rows));
  ASSERT_TRUE(body.initialize(pose_model));
  FaceFollower follower(tuning.at("face"));
  FaceTracker tracker;
  ASSERT_TRUE(tracker.initialize(face_model));
  FaceResult face;
  // The same picture runs three times. The first window comes from the body alone, and the later
  // ones can use the face fed at the end of the previous round.
  for (std::int64_t ts : {1000, 1033, 1066}) {
    const BodyResult b = body.update(frame, ts);
    const std::optional<Box> box = follower.crop(b, frame.cols, frame.rows, ts);
    ASSERT_TRUE(box.has_value()) << ts;
    face = tracker.update(frame, box, ts);
    follower.feed(face, ts);
  }
  ASSERT_TRUE(face.face_present);
  EXPECT_EQ(face.blendshapes.size(), 52u);
  EXPECT_TRUE(face.blendshapes.contains("jawOpen"));
  const ojson& lms = ref.at("landmarks");
  ASSERT_EQ(face.landmarks_px->size(), lms.size());
  const double W = frame.cols;
  const double H = frame.rows;
  for (std::size_t i = 0; i < lms.size(); ++i) {
    const auto& p = face.landmarks_px->at(i);
    // The reference is in unmirrored fractions of the whole picture, so x is mirrored back first.
    // The tolerance is 3 % of the width or height.
    EXPECT_NEAR((W - p[0]) / W, lms[i].at("x").get<double>(), 0.03) << i;
    EXPECT_NEAR(p[1] / H, lms[i].at("y").get<double>(), 0.03) << i;
  }
  EXPECT_GT(face.face_size_px, 0.0);
  tracker.close();
  body.close();
}

}  // namespace
}  // namespace edge
