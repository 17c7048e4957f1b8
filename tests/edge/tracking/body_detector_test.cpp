/*
 * Drives the body detector with scripted pose results instead of a real model and checks what
 * comes out of each stage: raw landmarks, person tracks, choice of the controlling person,
 * presence and landmark smoothing. The fixture shares one script with the detector's landmarker
 * factory, so a test queues a result and then calls update with a rising time stamp. Stage tests
 * skip initialize and call the inner methods directly through Probe, writing the stored state by
 * hand where a full update would have filled it. Times are in milliseconds and time limits are
 * tested on both sides of their edge. The last test runs a real model on a photograph and is
 * skipped when the model or the pictures are absent.
 */
#include "edge/tracking/body_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <opencv2/imgcodecs.hpp>

#include "edge/core/errors.h"
#include "edge/core/json_io.h"
#include "edge/core/text.h"
#include "edge/tracking/face_tracker.h"
#include "edge/tracking/pnp_solver.h"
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

// ---- settings and scripted poses ----

ojson body_section() {
  // The tests below compute with these numbers, so a change here moves their expected values. The
  // four weights add up to 1.0, so a candidate with all scores at 1 totals exactly 1.0. Smoothing
  // is off so that positions can be compared exactly; tests that need it call smoothing_on.
  return ojson::parse(R"({
    "model_path": "models/pose_landmarker_lite.task",
    "num_poses": 3,
    "min_detection_confidence": 0.5,
    "min_tracking_confidence": 0.5,
    "presence_enter_ms": 500,
    "presence_exit_ms": 1000,
    "presence_confidence": 0.5,
    "presence_min_visible": 10,
    "primary_selection": {
      "vel_span_frac_s": 0.5, "min_dt_ms": 5, "velocity_ema_tau_ms": 100,
      "iou_match_threshold": 0.3, "min_track_age_ms": 200, "track_ttl_ms": 1000,
      "yaw_span_deg": 60.0, "center_min": 0.5, "focus_min": 0.5, "center_exit": 0.3,
      "focus_exit": 0.3, "weight_center": 0.4, "weight_plant": 0.2, "weight_facing": 0.2,
      "weight_vis": 0.2, "min_primary_score": 0.4, "disengage_ms": 1000,
      "switch_margin": 0.25, "switch_duration_ms": 500
    },
    "landmark_smoothing": {"enabled": false, "min_cutoff": 1.0, "beta": 0.01,
                           "d_cutoff": 1.0, "world_beta": 1.0, "z_beta": 1.0},
    "occlusion": {"enabled": true, "test_out_of_frame": true, "test_visibility": true}
  })");
}

// With a picture height of 720, the speed span of 0.5 heights per second becomes 360 pixels per
// second, the figure the plant score tests rely on.
ojson body_cfg() { return resolve_config(body_section(), 720); }

// Takes the settings by value, so the caller's object keeps its own value.
ojson smoothing_on(ojson cfg) {
  cfg["landmark_smoothing"]["enabled"] = true;
  return cfg;
}

// A person facing the camera in model order: shoulders at cx +- 0.1 (the
// person's left at the larger raw x), hips at cx +- 0.05, the rest at cx.
vt::NormalizedLandmarks person(float cx, float vis = 0.9f) {
  // The y values 0.25, 0.375 and 0.75 are exact in binary, so in a 480-high frame they give
  // exactly 120, 180 and 360 pixels. The same visibility on all 33 points makes the mean
  // visibility equal to vis.
  vt::NormalizedLandmarks lm(33);
  for (auto& l : lm) l = {cx, 0.5f, 0.0f, vis, std::nullopt};
  lm[0].y = 0.25f;
  lm[11].x = cx + 0.1f;
  lm[12].x = cx - 0.1f;
  lm[11].y = lm[12].y = 0.375f;
  lm[23].x = cx + 0.05f;
  lm[24].x = cx - 0.05f;
  lm[23].y = lm[24].y = 0.75f;
  return lm;
}

// Builds one result with a pose per person, in the order given, which is also the candidate order.
// With world false the list of world landmarks stays empty while the picture landmarks are filled,
// the case of a model that delivers no metric points.
vt::PoseLandmarkerResult pose_of(std::vector<vt::NormalizedLandmarks> people, bool world = true) {
  vt::PoseLandmarkerResult r;
  for (const auto& p : people) {
    r.pose_landmarks.push_back(p);
    if (!world) continue;
    vt::Landmarks w(33);
    // Values differ from index to index, so a mix-up in the order of world points changes the
    // data.
    for (std::size_t i = 0; i < 33; ++i) w[i] = {0.01f * i, -0.02f * i, 0.1f, 0.8f, std::nullopt};
    r.pose_world_landmarks.push_back(w);
  }
  return r;
}

// The detector with its internals in reach.
class Probe : public BodyDetector {
 public:
  using BodyDetector::_candidate_geometry;
  using BodyDetector::_controls;
  using BodyDetector::_disengage_since;
  using BodyDetector::_last_candidates;
  using BodyDetector::_last_confidence;
  using BodyDetector::_last_keypoints;
  using BodyDetector::_last_world;
  using BodyDetector::_person_present;
  using BodyDetector::_primary_track_id;
  using BodyDetector::_reset_landmark_filters;
  using BodyDetector::_select_primary_pose;
  using BodyDetector::_smooth_filter_count;
  using BodyDetector::_smooth_filters;
  using BodyDetector::_smooth_keypoints;
  using BodyDetector::_smooth_world;
  using BodyDetector::_switch_candidate_id;
  using BodyDetector::_tracks;
  using BodyDetector::_update_presence;
  using BodyDetector::_update_tracks;
  using BodyDetector::BodyDetector;
};

// Keeps the script alive beside the detector: the factory gets the same shared object, so results
// may be queued and calls counted before, during and after the detector's use of it.
class BodyDetectorTest : public ::testing::Test {
 protected:
  // With init false the detector has no landmarker, which is enough for tests that call the
  // tracking, selection or presence step themselves. A failed initialize is reported with EXPECT,
  // since ASSERT returns without a value and can't be used in a function that returns one.
  std::unique_ptr<Probe> make(const ojson& cfg = body_cfg(), bool init = true,
                              bool segmentation = false) {
    auto d = std::make_unique<Probe>(cfg, vt::fake_pose_landmarker_factory(script));
    if (init) {
      EXPECT_TRUE(d->initialize("", segmentation));
    }
    return d;
  }
  // Queues the result first because update takes it from the script during the call. An empty
  // PoseLandmarkerResult means a picture with nobody in it; nullopt queues nothing at all.
  BodyResult cycle(Probe& d, std::int64_t ts, std::optional<vt::PoseLandmarkerResult> r) {
    if (r) script->push_result(std::move(*r));
    return d.update(frame, ts);
  }

  std::shared_ptr<vt::PoseLandmarkerScript> script = std::make_shared<vt::PoseLandmarkerScript>();
  // The picture is 480 rows by 640 columns. Its size matters, as normalized coordinates are scaled
  // by it and x is mirrored about 640; its black content doesn't, since the results are scripted.
  cv::Mat frame{480, 640, CV_8UC3, cv::Scalar::all(0)};
};

// ---- landmark convention and record ----

TEST(LandmarkConvention, NamesAndModelIndices) {
  // Ties three things together: the position in the emitted record, the name at that position and
  // the index in the model's own list. The two orders differ, for example emitted 17 is model 1,
  // so an emitted index must not be used on model output without MP_EMIT.
  struct Row {
    int index;
    std::string_view name;
    int model;
  };
  for (const Row& r :
       {Row{LEFT_WRIST, "left_wrist", 15}, Row{17, "left_eye_inner", 1},
        Row{32, "right_foot_index", 32}, Row{NOSE, "nose", 0}, Row{RIGHT_HIP, "right_hip", 24}}) {
    EXPECT_EQ(LANDMARK_NAMES.at(static_cast<size_t>(r.index)), r.name);
    EXPECT_EQ(MP_EMIT.at(static_cast<size_t>(r.index)), r.model);
  }
}

// A fresh record has a candidate list that is empty but not null, so readers can walk it without a
// check. The mask, by contrast, is null until there is one, and the wrist points are empty
// optionals.
TEST(BodyResultRecord, DefaultsAreEmptyAndDistinct) {
  BodyResult a;
  BodyResult b;
  a.keypoints_px.push_back({1.0, 2.0, 0.5});
  EXPECT_TRUE(b.keypoints_px.empty());
  EXPECT_FALSE(b.person_present);
  EXPECT_FALSE(b.left_wrist_px.has_value());
  ASSERT_NE(b.candidates, nullptr);
  EXPECT_TRUE(b.candidates->empty());
  EXPECT_EQ(b.segmentation_mask, nullptr);
  EXPECT_EQ(b.capture_ts_ms, 0);
}

// Compares the whole text, so the key order, the nesting of scores and the form of the numbers are
// all fixed: whole floating values keep their ".0" while track_id is written as an integer.
TEST(BodyResultRecord, CandidateMappingKeepsKeyOrder) {
  BodyCandidate c;
  c.bbox_cx = 540.0;
  c.mid = {320.0, 240.0};
  c.track_id = 3;
  EXPECT_EQ(dump_wire(to_json(c)),
            "{\"bbox_cx\": 540.0, \"bbox_cy\": 0.0, \"bbox_w\": 0.0, \"bbox_h\": 0.0, "
            "\"mean_vis\": 0.0, \"mid\": [320.0, 240.0], \"yaw_deg\": 0.0, \"scores\": "
            "{\"center\": 0.0, \"facing\": 0.0, \"vis\": 0.0, \"plant\": 0.0, \"total\": 0.0}, "
            "\"is_chosen\": false, \"track_id\": 3, \"vel_pxps\": 0.0, \"eligible\": false}");
}

// ---- settings ----

TEST(ResolveConfig, TurnsTheSpeedSpanIntoPixels) {
  // 0.5 * 720 gives 360.0. The resolved copy has the pixel key in place of the fraction key, and
  // the section passed in is left as it was, so it can be resolved again for another height.
  const ojson section = body_section();
  const ojson resolved = resolve_config(section, 720);
  const ojson& sel = resolved.at("primary_selection");
  EXPECT_TRUE(sel.at("vel_span_pxps").is_number_float());
  EXPECT_EQ(sel.at("vel_span_pxps").get<double>(), 360.0);
  EXPECT_FALSE(sel.contains("vel_span_frac_s"));
  EXPECT_EQ(section.at("primary_selection").at("vel_span_frac_s").get<double>(), 0.5);
  EXPECT_FALSE(section.at("primary_selection").contains("vel_span_pxps"));

  ojson small = section;
  // 0.0025 * 1000 = 2.5 shows that the span isn't rounded to whole pixels.
  small["primary_selection"]["vel_span_frac_s"] = 0.0025;
  EXPECT_EQ(resolve_config(small, 1000)["primary_selection"]["vel_span_pxps"].get<double>(), 2.5);
  try {
    // The first pass removed the fraction key, so a second pass finds nothing to convert and
    // throws instead of scaling the value twice.
    resolve_config(resolved, 720);
    FAIL() << "resolving twice must fail";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "body_detection.primary_selection.vel_span_frac_s is missing");
  }
}

TEST(BodyDetectorSettings, EveryMissingKeyFailsConstructionNamingIt) {
  // Covers top-level keys and keys of each nested section. vel_span_pxps stands here in its
  // resolved form, because the constructor expects settings that have already passed through
  // resolve_config.
  const std::vector<std::vector<std::string>> paths = {
      {"model_path"},
      {"presence_min_visible"},
      {"landmark_smoothing", "z_beta"},
      {"occlusion", "test_visibility"},
      {"primary_selection", "vel_span_pxps"},
      {"primary_selection", "track_ttl_ms"},
      {"primary_selection", "switch_duration_ms"},
  };
  for (const auto& path : paths) {
    ojson cfg = body_cfg();
    ojson* node = &cfg;
    // Stops one step before the end of the path, so node is the object that holds the last key and
    // erase removes that key alone, leaving its siblings in place.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) node = &(*node)[path[i]];
    node->erase(path.back());
    try {
      Probe d(cfg, vt::fake_pose_landmarker_factory(std::make_shared<vt::PoseLandmarkerScript>()));
      ADD_FAILURE() << path.back() << " missing was accepted";
    } catch (const KeyError& e) {
      // Rebuilds the full path, for example "body_detection.landmark_smoothing.z_beta is missing",
      // so the message must name the section as well as the key.
      std::string dotted = "body_detection";
      for (const std::string& part : path) dotted += "." + part;
      EXPECT_EQ(e.what(), dotted + " is missing");
    }
  }
}

// ---- model life cycle ----

TEST_F(BodyDetectorTest, BeforeInitializeOnlyTheStampIsSet) {
  auto d = make(body_cfg(), false);
  // A result is waiting, yet the call list stays empty: without a landmarker update returns at
  // once with the stamp and consumes nothing.
  script->push_result(pose_of({person(0.5f)}));
  BodyResult r = d->update(frame, 1234);
  EXPECT_EQ(r.capture_ts_ms, 1234);
  EXPECT_TRUE(r.keypoints_px.empty());
  EXPECT_FALSE(r.person_present);
  EXPECT_FALSE(r.detected_this_frame);
  EXPECT_TRUE(script->calls().empty());
}

TEST_F(BodyDetectorTest, InitializeBuildsAVideoLandmarkerAndLogs) {
  LogCapture log("edge.body_detector");
  auto d = make();
  ASSERT_EQ(script->created().size(), 1u);
  const vt::PoseLandmarkerOptions o = script->created()[0];
  EXPECT_EQ(o.base_options.model_asset_path, "models/pose_landmarker_lite.task");
  EXPECT_EQ(o.running_mode, vt::RunningMode::VIDEO);
  EXPECT_EQ(o.num_poses, 3);
  EXPECT_FALSE(o.output_segmentation_masks);
  // While somebody is tracked, the person detector looks for more on every second cycle.
  EXPECT_EQ(o.detector_interval_frames, 2);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "info|Body detector initialized: models/pose_landmarker_lite.task"});

  log.clear();
  // The failure applies to the next creation only. After it the detector reports the error and
  // returns false, but doesn't throw and doesn't drop the landmarker it already has.
  script->fail_next_create("no such bundle: other.task");
  EXPECT_FALSE(d->initialize("other.task", true));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "error|Body detector init failed: no such bundle: other.task"});
  // initialize keeps the requested mask setting even though creation failed. set_segmentation
  // behaves differently: after a failed rebuild it reports the old setting again.
  EXPECT_TRUE(d->segmentation_on());
  // The landmarker built before keeps serving.
  EXPECT_TRUE(cycle(*d, 1000, pose_of({person(0.5f)})).detected_this_frame);
}

TEST_F(BodyDetectorTest, SetSegmentationRebuildsOnlyOnAChange) {
  LogCapture log("edge.body_detector");
  auto d = make();
  log.clear();
  // The return value tells whether a rebuild took place and succeeded, not which state is on.
  // Asking for the current state gives false, builds nothing and logs nothing.
  EXPECT_FALSE(d->set_segmentation(false));
  EXPECT_EQ(script->created().size(), 1u);
  EXPECT_TRUE(log.lines().empty());

  EXPECT_TRUE(d->set_segmentation(true));
  EXPECT_TRUE(d->segmentation_on());
  ASSERT_EQ(script->created().size(), 2u);
  EXPECT_TRUE(script->created()[1].output_segmentation_masks);
  // One close for two creations: the replaced landmarker is closed and the new one is left
  // running.
  EXPECT_EQ(script->close_count(), 1);
  EXPECT_EQ(log.lines().back(), "info|Body segmentation mask ON (rebuilt: ok)");

  log.clear();
  EXPECT_FALSE(d->set_segmentation(true));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(BodyDetectorTest, FailedRebuildKeepsTheRunningLandmarker) {
  LogCapture log("edge.body_detector");
  auto d = make();
  log.clear();
  // A rebuild that fails must not cost the running landmarker, so nothing is closed here and the
  // next update still detects.
  script->fail_next_create("bundle gone");
  EXPECT_FALSE(d->set_segmentation(true));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"error|Body detector init failed: bundle gone",
                                      "info|Body segmentation mask ON (rebuilt: FAILED)"}));
  // The setting falls back to off. If it stayed on, the repeated request at the end would look
  // like no change and return false without trying again.
  EXPECT_FALSE(d->segmentation_on());
  EXPECT_EQ(script->close_count(), 0);
  EXPECT_TRUE(cycle(*d, 1000, pose_of({person(0.5f)})).detected_this_frame);
  // The change can be asked for again.
  EXPECT_TRUE(d->set_segmentation(true));
}

TEST_F(BodyDetectorTest, UpdateAfterCloseReportsOnlyTheStamp) {
  auto d = make();
  // After close the detector acts as it did before initialize: the result queued by the next cycle
  // stays unread and the record has nothing but its stamp.
  d->close();
  EXPECT_EQ(script->close_count(), 1);
  BodyResult r = cycle(*d, 1000, pose_of({person(0.5f)}));
  EXPECT_EQ(r.capture_ts_ms, 1000);
  EXPECT_TRUE(r.keypoints_px.empty());
  EXPECT_TRUE(script->calls().empty());
}

// ---- update: the record ----

TEST_F(BodyDetectorTest, ScreenPixelsMirrorRawPixels) {
  auto d = make();
  // Visibility 0 doesn't stop the person from being chosen: centre and facing alone give 0.4 + 0.2
  // = 0.6, above the floor of 0.4. It does mark all 33 points as occluded.
  vt::NormalizedLandmarks p = person(0.5f, 0.0f);
  p[0] = {0.25f, 0.25f, -0.5f, 0.0f, std::nullopt};  // nose
  p[2] = {0.0f, 0.25f, 0.0f, 0.0f, std::nullopt};    // left eye
  BodyResult r = cycle(*d, 1000, pose_of({p}));
  ASSERT_EQ(r.keypoints_px.size(), 33u);
  // Raw x is 0.25 * 640 = 160 and screen x is 640 - 160 = 480. The mirror uses the full width, so
  // raw 0 becomes 640 and not 639. Depth is passed on unscaled, as -0.5.
  EXPECT_EQ(r.keypoints_px[NOSE][0], 480.0);
  EXPECT_EQ(r.keypoints_raw_px[NOSE][0], 160.0);
  EXPECT_EQ(r.keypoints_px[NOSE][1], 120.0);
  EXPECT_EQ(r.keypoints_z[NOSE], -0.5);
  EXPECT_EQ(r.keypoints_px[LEFT_EYE][0], 640.0);
  EXPECT_EQ(r.keypoints_raw_px[LEFT_EYE][0], 0.0);
  for (std::size_t i = 0; i < 33; ++i) {
    EXPECT_EQ(r.keypoints_px[i][0] + r.keypoints_raw_px[i][0], 640.0);
    EXPECT_EQ(r.keypoints_px[i][1], r.keypoints_raw_px[i][1]);
    EXPECT_EQ(r.keypoints_px[i][2], r.keypoints_raw_px[i][2]);
  }
  // Unseen landmarks still give every point pair and a valid horizon.
  ASSERT_TRUE(r.left_wrist_px && r.right_wrist_px && r.left_hip_px && r.right_hip_px &&
              r.left_shoulder_px && r.right_shoulder_px);
  EXPECT_EQ(r.left_wrist_vis, 0.0);
  EXPECT_TRUE(r.camera_angles_valid);
  EXPECT_EQ(r.keypoints_occluded, std::vector<bool>(33, true));
  EXPECT_EQ(r.keypoints_world_m.size(), 33u);
  EXPECT_EQ(r.capture_ts_ms, 1000);
}

TEST_F(BodyDetectorTest, HorizonAngleFollowsTheShoulderLine) {
  struct Case {
    PointPx left, right;
    double angle;
  };
  // The angle is that of the line from the left to the right shoulder in screen pixels: a right
  // shoulder 200 to the right and 100 lower gives atan2(100, 200), about 0.46. With the shoulders
  // swapped the line points left; the equal heights leave a difference of plain zero, so the
  // result is pi and not -pi.
  const Case cases[] = {
      {{100, 200}, {300, 200}, 0.0},
      {{100, 200}, {300, 300}, std::atan2(100.0, 200.0)},
      {{300, 200}, {100, 200}, std::numbers::pi},
  };
  std::int64_t ts = 1000;
  auto d = make();
  for (const Case& c : cases) {
    vt::NormalizedLandmarks p = person(0.5f);
    // Undoes the mirror to get model input from the wanted screen point: screen x 100 needs raw
    // (640 - 100) / 640. The trip through float is why the checks below allow a small error.
    p[11].x = static_cast<float>((640 - c.left[0]) / 640);
    p[11].y = static_cast<float>(c.left[1] / 480);
    p[12].x = static_cast<float>((640 - c.right[0]) / 640);
    p[12].y = static_cast<float>(c.right[1] / 480);
    BodyResult r = cycle(*d, ts += 100, pose_of({p}));
    EXPECT_NEAR(r.camera_horizon_angle_rad, c.angle, 1e-6);
    EXPECT_NEAR((*r.left_shoulder_px)[0], c.left[0], 1e-4);
  }
}

TEST_F(BodyDetectorTest, CandidateBoxesAreRoundedScreenPixels) {
  struct Case {
    float x;
    double bbox_cx;
  };
  // Centre x 100.0, 101.25 and 103.75 pixels in a 640-wide frame.
  const Case cases[] = {{0.15625f, 540.0}, {81.0f / 512, 538.8}, {83.0f / 512, 536.2}};
  auto d = make();
  std::int64_t ts = 1000;
  for (const Case& c : cases) {
    vt::NormalizedLandmarks p(33, {c.x, 0.5f, 0.0f, 0.9f, std::nullopt});
    p[5].visibility = std::nullopt;  // counts as 0.5
    cycle(*d, ts += 100, pose_of({p}));
    ASSERT_EQ(d->_last_candidates->size(), 1u);
    const BodyCandidate& k = d->_last_candidates->at(0);
    EXPECT_EQ(k.bbox_cx, c.bbox_cx);
    EXPECT_EQ(k.bbox_cy, 240.0);
    EXPECT_EQ(k.bbox_w, 0.0);
    // (32 * 0.9 + 0.5) / 33 is about 0.888. A landmark without a visibility takes part with 0.5;
    // leaving it out or counting it as 0 would give another mean.
    EXPECT_EQ(k.mean_vis, round_half_even((32 * 0.9f + 0.5) / 33, 3));
    EXPECT_EQ(k.scores.vis, k.mean_vis);
  }
}

TEST_F(BodyDetectorTest, ConfidenceIsTheMeanArmVisibility) {
  struct Case {
    float elbows;
    double confidence;
  };
  auto d = make();
  std::int64_t ts = 1000;
  for (const Case& c : {Case{1.0f, 1.0}, Case{0.25f, 0.75}}) {
    vt::NormalizedLandmarks p = person(0.5f, 0.3f);
    // Shoulders and wrists are at 1 and the elbows vary, so with elbows at 0.25 the mean is (4 * 1
    // + 2 * 0.25) / 6 = 0.75. The other landmarks stay at 0.3 to show that they don't count.
    for (int i : {11, 12, 15, 16}) p[i].visibility = 1.0f;
    p[13].visibility = p[14].visibility = c.elbows;
    BodyResult r = cycle(*d, ts += 100, pose_of({p}));
    EXPECT_EQ(r.confidence, c.confidence);
  }
}

TEST_F(BodyDetectorTest, DetectionErrorKeepsTheStoredPose) {
  LogCapture log("edge.body_detector");
  auto d = make();
  BodyResult first = cycle(*d, 1000, pose_of({person(0.5f)}));
  log.clear();
  script->push_error("inference exploded");
  BodyResult r = d->update(frame, 1100);
  EXPECT_FALSE(r.detected_this_frame);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"warning|Body detection error: inference exploded"});
  // This compares pointers: the list from the last good cycle is handed out again, not rebuilt. A
  // single failed detection therefore leaves pose and control as they were, and
  // detected_this_frame is what tells a reader that the data is old.
  EXPECT_EQ(r.candidates, first.candidates);
  EXPECT_EQ(r.keypoints_px, first.keypoints_px);
  EXPECT_TRUE(r.controls_cursor);
}

TEST_F(BodyDetectorTest, MalformedPoseIsADetectionError) {
  LogCapture log("edge.body_detector");
  auto d = make();
  vt::NormalizedLandmarks p = person(0.5f);
  // The count is checked before anything is stored, so a pose that is too short can't leave half a
  // skeleton behind; it ends in the same warning path as a thrown error.
  p.resize(20);
  EXPECT_FALSE(cycle(*d, 1000, pose_of({p})).detected_this_frame);
  EXPECT_EQ(log.lines().back(), "warning|Body detection error: pose 0 has 20 landmarks, not 33");
  EXPECT_FALSE(d->_last_keypoints.has_value());
}

TEST_F(BodyDetectorTest, HeldPrimaryKeepsItsLandmarks) {
  auto d = make();
  BodyResult first = cycle(*d, 1000, pose_of({person(0.5f)}));
  ASSERT_TRUE(first.controls_cursor);
  // Someone else appears far away; the primary's track is still alive.
  vt::NormalizedLandmarks other = person(0.1f);
  BodyResult r = cycle(*d, 1100, pose_of({other}));
  EXPECT_FALSE(r.detected_this_frame);
  EXPECT_TRUE(r.controls_cursor);
  ASSERT_EQ(r.candidates->size(), 1u);
  EXPECT_FALSE(r.candidates->at(0).is_chosen);
  EXPECT_EQ(r.segmentation_mask, nullptr);
  EXPECT_EQ(r.keypoints_px, first.keypoints_px);
  EXPECT_EQ(r.keypoints_world_m, first.keypoints_world_m);
  EXPECT_EQ(r.confidence, first.confidence);
}

TEST_F(BodyDetectorTest, NobodyControllingReportsTheBestCandidate) {
  auto d = make();
  // Two people turned away, mirror images about the centre: equal totals.
  auto away = [](float cx) {
    vt::NormalizedLandmarks p = person(cx);
    // Swapping the shoulders turns the facing score to 0, below focus_min. Each person still
    // totals 0.4 * 0.6 + 0.2 * 0.9 = 0.42, above the score floor, so facing alone makes them
    // ineligible.
    std::swap(p[11].x, p[12].x);
    return p;
  };
  BodyResult r = cycle(*d, 1000, pose_of({away(0.3f), away(0.7f)}));
  ASSERT_EQ(r.candidates->size(), 2u);
  EXPECT_EQ(r.candidates->at(0).scores.total, r.candidates->at(1).scores.total);
  EXPECT_FALSE(r.candidates->at(0).eligible);
  // With nobody eligible the best total is shown for display, the first one on a tie. is_chosen
  // therefore doesn't imply control; controls_cursor says that.
  EXPECT_TRUE(r.candidates->at(0).is_chosen);
  EXPECT_FALSE(r.candidates->at(1).is_chosen);
  EXPECT_TRUE(r.detected_this_frame);
  EXPECT_FALSE(r.controls_cursor);
  EXPECT_NEAR(r.keypoints_px[NOSE][0], 640 - 0.3 * 640, 1e-4);
}

TEST_F(BodyDetectorTest, MaskIsTakenOnlyForASelectedPerson) {
  auto d = make(body_cfg(), true, true);
  vt::PoseLandmarkerResult res = pose_of({person(0.5f)});
  cv::Mat source(480, 640, CV_32FC1, cv::Scalar(0.75f));
  res.segmentation_masks.push_back(source);
  BodyResult r = cycle(*d, 1000, res);
  ASSERT_NE(r.segmentation_mask, nullptr);
  EXPECT_EQ(r.segmentation_mask->at<float>(10, 10), 0.75f);
  // Different data pointers mean the record owns a copy of the mask, so later changes to the
  // landmarker's image don't reach a record already handed out.
  EXPECT_NE(r.segmentation_mask->data, source.data);

  // No mask images for the chosen person: none.
  r = cycle(*d, 1100, pose_of({person(0.5f)}));
  EXPECT_EQ(r.segmentation_mask, nullptr);
  // Nobody in the picture: the silhouette goes too.
  res.segmentation_masks = {source};
  ASSERT_NE(cycle(*d, 1200, res).segmentation_mask, nullptr);
  // The mask isn't held over the way landmarks are: an empty picture drops it at once, while the
  // stored pose may live on for a while.
  EXPECT_EQ(cycle(*d, 1300, vt::PoseLandmarkerResult{}).segmentation_mask, nullptr);
}

TEST_F(BodyDetectorTest, MissingWorldLandmarksLeaveTheWorldEmpty) {
  auto d = make();
  BodyResult r = cycle(*d, 1000, pose_of({person(0.5f)}, false));
  // World points are optional. Their absence doesn't turn the cycle into a failed detection; the
  // pixel landmarks are used and the world list stays empty.
  EXPECT_TRUE(r.detected_this_frame);
  EXPECT_EQ(r.keypoints_px.size(), 33u);
  EXPECT_TRUE(r.keypoints_world_m.empty());
}

// ---- presence ----

TEST_F(BodyDetectorTest, PresenceTimers) {
  struct Step {
    std::int64_t ts;
    bool qualifies;
    bool present;
  };
  struct Case {
    int enter_ms;
    std::vector<Step> steps;
  };
  // Both limits are inclusive. Entering: a start at 1000 is complete at 1500, and a miss at 1200
  // restarts the count, so the next start at 1500 is complete at 2000. Leaving: misses from 1100
  // still count as present at 2099 and end at 2100. In the last row the good cycle at 1200 clears
  // the exit timer, so the miss at 2150 starts a new one.
  const Case cases[] = {
      {500, {{1000, true, false}, {1200, true, false}, {1500, true, true}}},
      {500, {{1000, true, false}, {1200, false, false}, {1500, true, false}, {2000, true, true}}},
      {0, {{1000, true, true}}},
      {0, {{1000, true, true}, {1100, false, true}, {2099, false, true}, {2100, false, false}}},
      {0, {{1000, true, true}, {1100, false, true}, {1200, true, true}, {2150, false, true}}},
  };
  for (const Case& c : cases) {
    ojson cfg = body_cfg();
    cfg["presence_enter_ms"] = c.enter_ms;
    auto d = make(cfg, false);
    d->_last_candidates = std::make_shared<const CandidateList>(1);
    for (const Step& s : c.steps) {
      // Set again before each step, because leaving presence clears the stored pose and the next
      // step would then fail for want of landmarks instead of for the reason under test.
      d->_last_keypoints = std::vector<BodyDetector::Keypoint>(33, {0.5, 0.5, 0.0, 0.9});
      // Landmarks and confidence are good in each step, so control of the cursor is the one
      // condition that decides whether the step qualifies.
      d->_controls = s.qualifies;
      d->_last_confidence = 0.9;
      d->_update_presence(s.ts, BodyResult{});
      EXPECT_EQ(d->_person_present, s.present) << "enter " << c.enter_ms << " at " << s.ts;
    }
  }
}

TEST_F(BodyDetectorTest, PresenceThresholdsAreInclusive) {
  struct Case {
    int seen;  // landmarks at visibility exactly 0.5
    double confidence;
    bool present;
  };
  // Ten landmarks at exactly 0.5 and a confidence of exactly 0.5 pass; one landmark fewer, or
  // 0.4999 as confidence, fails. The remaining points sit at 0.4999 so they fall just short of
  // being counted.
  for (const Case& c : {Case{10, 0.5, true}, Case{9, 0.5, false}, Case{10, 0.4999, false}}) {
    ojson cfg = body_cfg();
    cfg["presence_enter_ms"] = 0;
    auto d = make(cfg, false);
    d->_last_candidates = std::make_shared<const CandidateList>(1);
    std::vector<BodyDetector::Keypoint> kp(33, {0.5, 0.5, 0.0, 0.4999});
    for (int i = 0; i < c.seen; ++i) kp[i].visibility = 0.5;
    d->_last_keypoints = kp;
    d->_controls = true;
    d->_last_confidence = c.confidence;
    d->_update_presence(1000, BodyResult{});
    EXPECT_EQ(d->_person_present, c.present) << c.seen << " " << c.confidence;
  }
}

TEST_F(BodyDetectorTest, PresenceExitClearsTheStoredPose) {
  ojson cfg = body_cfg();
  cfg["presence_enter_ms"] = 0;
  auto d = make(cfg);
  EXPECT_TRUE(cycle(*d, 1000, pose_of({person(0.5f)})).person_present);
  BodyResult r;
  // The exit timer starts with the first empty picture at 1100 and runs out at 2100. That record
  // was filled before the pose was cleared, so the landmarks vanish one cycle later, at 2200.
  for (std::int64_t ts = 1100; ts <= 2100; ts += 100) r = cycle(*d, ts, vt::PoseLandmarkerResult{});
  // The cycle that ends presence still carries the stored landmarks.
  EXPECT_FALSE(r.person_present);
  EXPECT_EQ(r.keypoints_px.size(), 33u);
  r = cycle(*d, 2200, vt::PoseLandmarkerResult{});
  EXPECT_TRUE(r.keypoints_px.empty());
  EXPECT_FALSE(r.controls_cursor);
  EXPECT_FALSE(r.left_wrist_px.has_value());
}

TEST_F(BodyDetectorTest, PersonWhoLeftBeforePresenceIsForgotten) {
  auto d = make();  // presence needs 500 ms; the person stays 0 ms
  BodyResult r = cycle(*d, 1000, pose_of({person(0.5f)}));
  EXPECT_TRUE(r.controls_cursor);
  EXPECT_FALSE(r.person_present);
  r = cycle(*d, 1100, vt::PoseLandmarkerResult{});
  // The first empty picture empties the candidates and drops the confidence to 0, but the stored
  // landmarks are still reported.
  EXPECT_EQ(r.keypoints_px.size(), 33u);
  EXPECT_EQ(r.confidence, 0.0);
  EXPECT_TRUE(r.candidates->empty());
  for (std::int64_t ts = 1200; ts <= 2100; ts += 100) r = cycle(*d, ts, vt::PoseLandmarkerResult{});
  // Presence never became true here, so there is no step from present to absent that could clear
  // the pose. It must be forgotten all the same, or someone who merely walked past would leave
  // landmarks and control behind.
  r = cycle(*d, 2200, vt::PoseLandmarkerResult{});
  EXPECT_TRUE(r.keypoints_px.empty());
  EXPECT_FALSE(r.controls_cursor);
  EXPECT_FALSE(r.person_present);
}

// ---- person tracks ----

TEST(BodyTracks, BoxOverlap) {
  struct Case {
    std::array<double, 4> a, b;
    double iou;
  };
  // Boxes are centre x, centre y, width, height. A shift of 10 leaves an overlap of 30 by 80 =
  // 2400, and the union is 3200 + 3200 - 2400 = 4000, so 0.6. Boxes that merely touch give 0, and
  // two boxes without area give 0 where a plain division would be 0 by 0.
  const Case cases[] = {
      {{100, 100, 40, 80}, {110, 100, 40, 80}, 0.6}, {{100, 100, 40, 80}, {100, 100, 40, 80}, 1.0},
      {{100, 100, 40, 80}, {140, 100, 40, 80}, 0.0}, {{100, 100, 0, 0}, {100, 100, 0, 0}, 0.0},
      {{100, 100, 0, 0}, {100, 100, 40, 80}, 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(BodyDetector::_bbox_iou(c.a, c.b), c.iou);
}

// Box and mid point can be set apart: the box decides which track a candidate matches, the mid
// point gives the speed. Moving mid_x alone makes a person faster without risking the match; a
// negative mid_x puts it at the box centre.
BodyCandidate box_candidate(double cx, double mid_x = -1) {
  BodyCandidate c;
  c.bbox_cx = cx;
  c.bbox_cy = 240.0;
  c.bbox_w = 100.0;
  c.bbox_h = 300.0;
  c.mid = {mid_x < 0 ? cx : mid_x, 150.0};
  return c;
}

TEST_F(BodyDetectorTest, NewTracksThenSmoothedSpeed) {
  LogCapture log("edge.body_detector");
  auto d = make(body_cfg(), false);
  CandidateList c = {box_candidate(100), box_candidate(400)};
  d->_update_tracks(c, 1000);
  // Track ids start at 1 and follow the candidate order. A new track has no earlier position, so
  // its speed is 0, and it is too young to earn a plant score.
  EXPECT_EQ(c[0].track_id, 1);
  EXPECT_EQ(c[1].track_id, 2);
  EXPECT_EQ(c[0].vel_pxps, 0.0);
  EXPECT_EQ(c[1].scores.plant, 0.0);
  EXPECT_TRUE(log.lines().empty());

  // 33 px in 33 ms against a 100 ms time constant.
  c = {box_candidate(100, 133), box_candidate(400)};
  d->_update_tracks(c, 1033);
  // The raw speed is 33 px / 0.033 s = 1000 px/s. One step of the average from 0 takes over the
  // share 1 - exp(-0.33), about 0.281, so 281.1 px/s is reported.
  const double alpha = 1.0 - std::exp(-33.0 / 100.0);
  EXPECT_NEAR(alpha, 0.281, 5e-4);
  EXPECT_EQ(c[0].vel_pxps, round_half_even(alpha * 1000.0, 1));
  EXPECT_EQ(c[0].track_id, 1);
  EXPECT_EQ(c[1].vel_pxps, 0.0);
  EXPECT_EQ(d->_tracks.size(), 2u);
}

TEST_F(BodyDetectorTest, ShortGapsHoldTheVelocity) {
  LogCapture log("edge.body_detector");
  auto d = make(body_cfg(), false);
  CandidateList c = {box_candidate(100)};
  d->_update_tracks(c, 1000);
  c = {box_candidate(100, 150)};
  // A gap of exactly min_dt_ms still counts as too short. The mid point moved 50 pixels in 5 ms,
  // which would read as 10000 px/s, so the old speed is kept and a warning is logged.
  d->_update_tracks(c, 1005);
  EXPECT_EQ(c[0].vel_pxps, 0.0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "warning|Body track dt 5 ms <= min_dt_ms 5; holding velocity"});
  c = {box_candidate(100, 200)};
  // Now 6 ms after the last update, so the speed is computed again and no second warning appears.
  d->_update_tracks(c, 1011);
  EXPECT_GT(c[0].vel_pxps, 0.0);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(BodyDetectorTest, TrackExpiryAndPlantAge) {
  auto d = make(body_cfg(), false);
  CandidateList c = {box_candidate(100)};
  d->_update_tracks(c, 1000);
  c = {box_candidate(100)};
  d->_update_tracks(c, 1199);
  EXPECT_EQ(c[0].scores.plant, 0.0);  // 199 ms old
  c = {box_candidate(100)};
  d->_update_tracks(c, 1200);
  EXPECT_EQ(c[0].scores.plant, 1.0);  // exactly min_track_age_ms
  CandidateList none;
  d->_update_tracks(none, 2200);  // last seen exactly track_ttl_ms ago
  EXPECT_EQ(d->_tracks.size(), 1u);
  d->_update_tracks(none, 2201);
  EXPECT_TRUE(d->_tracks.empty());

  // A track made by hand, old enough for a plant score and already at the full span of 360 px/s.
  // The mid point moves 100 pixels in 100 ms, so 1000 px/s is mixed in and the smoothed speed
  // rises further; the plant score stays at 0 and doesn't go negative.
  d->_tracks = {{7, {100, 240, 100, 300}, {100, 150}, 360.0, 0, 2300}};
  c = {box_candidate(100, 200)};
  d->_update_tracks(c, 2400);
  EXPECT_EQ(c[0].track_id, 7);
  EXPECT_EQ(c[0].scores.plant, 0.0);  // at vel_span_pxps or faster
}

TEST_F(BodyDetectorTest, TrackMatchingIsGreedyAndStable) {
  auto d = make(body_cfg(), false);
  CandidateList c = {box_candidate(100)};
  d->_update_tracks(c, 1000);
  // Both boxes overlap the track by 90 of a 110 union, so the earlier candidate wins the tie. A
  // track serves one candidate per cycle, so the other one starts track 2.
  c = {box_candidate(110), box_candidate(90)};  // equal overlap with track 1
  d->_update_tracks(c, 1100);
  EXPECT_EQ(c[0].track_id, 1);
  EXPECT_EQ(c[1].track_id, 2);

  ojson cfg = body_cfg();
  // With a threshold of 0 even boxes without overlap may match. All pairs tie at 0, and list order
  // pairs them one to one: ids 1 and 2 are reused instead of 3 and 4 being created.
  cfg["primary_selection"]["iou_match_threshold"] = 0.0;
  auto loose = make(cfg, false);
  c = {box_candidate(100), box_candidate(300)};
  loose->_update_tracks(c, 1000);
  c = {box_candidate(500), box_candidate(600)};
  loose->_update_tracks(c, 1100);
  EXPECT_EQ(c[0].track_id, 1);
  EXPECT_EQ(c[1].track_id, 2);
}

// ---- controlling-person selection ----

TEST_F(BodyDetectorTest, CandidateGeometry) {
  auto d = make(body_cfg(), false);
  struct Case {
    float ls_x, rs_x, hip_x, hip_vis;
    double center, facing, mid_x, yaw;
  };
  // Centre falls from 1 in the middle to 0 at the edge. In the third row shoulders at 0.5 and hips
  // at 0.9 average to 0.7, so centre is 1 - 2 * 0.2 = 0.6, while mid keeps to the shoulders at
  // 320. In the last row centre is cut off at 0 but mid isn't, and reaches 640 - 800 = -160.
  const Case cases[] = {
      {0.6f, 0.4f, 0.5f, 0.0f, 1.0, 1.0, 320.0, 0.0},
      {0.4f, 0.6f, 0.5f, 0.0f, 1.0, 0.0, 320.0, 180.0},  // facing away
      {0.6f, 0.4f, 0.9f, 0.5f, 0.6, 1.0, 320.0, 0.0},    // hips blended at exactly 0.5
      {0.6f, 0.4f, 0.9f, 0.49f, 1.0, 1.0, 320.0, 0.0},
      {1.0f, 1.0f, 0.5f, 0.0f, 0.0, 1.0, 0.0, 0.0},       // at the left edge
      {1.25f, 1.25f, 0.5f, 0.0f, 0.0, 1.0, -160.0, 0.0},  // beyond it
  };
  for (const Case& c : cases) {
    vt::NormalizedLandmarks lm(33, {0.5f, 0.5f, 0.0f, std::nullopt, std::nullopt});
    lm[11].x = c.ls_x;
    lm[12].x = c.rs_x;
    lm[23] = lm[24] = {c.hip_x, 0.8f, 0.0f, c.hip_vis, std::nullopt};
    BodyDetector::Geometry g = d->_candidate_geometry(lm, 640, 480);
    EXPECT_NEAR(g.center, c.center, 1e-6) << c.ls_x << " " << c.hip_vis;
    EXPECT_NEAR(g.facing, c.facing, 1e-9);
    EXPECT_NEAR(g.mid[0], c.mid_x, 1e-4);
    EXPECT_NEAR(g.mid[1], 240.0, 1e-9);
    EXPECT_NEAR(g.yaw_deg, c.yaw, 1e-9);
  }
}

// The total is left at 0 because selection computes it from the four scores and the weights, and
// sets eligible in the same pass.
BodyCandidate scored(long long track, double center, double facing, double vis, double plant) {
  BodyCandidate c;
  c.track_id = track;
  c.scores = {center, facing, vis, plant, 0.0};
  return c;
}

class SelectionTest : public BodyDetectorTest {
 protected:
  // Smoothing is on so that there are filters whose reset can be seen. No landmarker is needed, as
  // candidates are passed in directly.
  void SetUp() override { d = make(smoothing_on(body_cfg()), false); }
  // Tracks alive for the given ids.
  void alive(std::initializer_list<long long> ids) {
    // A primary is held only while its id is among the tracks. Leaving an id out of the next call
    // stands for its track having expired; the zero times don't matter, since selection is called
    // without the tracking step.
    d->_tracks.clear();
    for (long long id : ids) d->_tracks.push_back({id, {}, {}, 0.0, 0, 0});
  }
  BodyDetector::Selection select(CandidateList c, std::int64_t ts) {
    // Kept in a member because selection writes totals and eligibility into the list, and the
    // tests read them from there afterwards.
    last = std::move(c);
    return d->_select_primary_pose(last, ts);
  }
  // Primes one landmark filter so a reset shows.
  void prime_filters(std::int64_t ts) { d->_smooth_keypoints({{1.0, 2.0, 0.9}}, {0.0}, ts); }
  // Needs prime_filters first: without it there is no filter to look at or nothing to tell a reset
  // from a filter never used. One x filter stands for the whole set.
  bool filters_reset() const { return !d->_smooth_filters[0].px[0]->primed(); }

  std::unique_ptr<Probe> d;
  CandidateList last;
};

using Action = BodyDetector::Action;

TEST_F(SelectionTest, FirstOfEqualCandidatesIsChosen) {
  alive({1, 2});
  BodyDetector::Selection s = select({scored(1, 1, 1, 1, 1), scored(2, 1, 1, 1, 1)}, 1000);
  EXPECT_EQ(s.action, Action::select);
  // A later candidate has to be strictly better to replace an earlier one, so the choice among
  // equals doesn't depend on anything but list order.
  EXPECT_EQ(s.index, 0u);
  EXPECT_EQ(d->_primary_track_id, 1);
  EXPECT_EQ(last[0].scores.total, 1.0);
  EXPECT_TRUE(last[1].eligible);
}

TEST_F(SelectionTest, TheHighestScoringEligibleIsChosenWhereverItIsListed) {
  alive({1, 2, 3});
  // Totals 0.6, 0.88 (not eligible: facing below focus_min) and 0.8.
  BodyDetector::Selection s = select(
      {scored(1, 0.6, 0.6, 0.6, 0.6), scored(2, 1, 0.4, 1, 1), scored(3, 0.8, 0.8, 0.8, 0.8)},
      1000);
  EXPECT_FALSE(last[1].eligible);
  EXPECT_EQ(last[1].scores.total, 0.88);
  // Taking the highest total would give index 1 and taking the first eligible one would give index
  // 0. Index 2 comes out only if the ineligible are dropped before the totals are compared.
  EXPECT_EQ(s.action, Action::select);
  EXPECT_EQ(s.index, 2u);
  EXPECT_EQ(d->_primary_track_id, 3);
}

TEST_F(SelectionTest, ScoreFloorAppliesToChoosingAndHolding) {
  alive({1});
  // 0.4 * 0.5 + 0.2 * 0.25 + 0.2 * 0.5 + 0.2 * 0.25 = 0.4, the floor.
  EXPECT_EQ(select({scored(1, 0.5, 0.5, 0.25, 0.25)}, 1000).action, Action::select);
  EXPECT_EQ(last[0].scores.total, 0.4);
  EXPECT_EQ(select({scored(1, 0.5, 0.5, 0.25, 0.25)}, 1100).action, Action::select);
  EXPECT_FALSE(d->_disengage_since.has_value());

  // Drops the primary so that the next call has to choose afresh. A slightly lower visibility
  // score, 0.2 in place of 0.25, takes the total to 0.39, just under the floor.
  d->_primary_track_id.reset();
  EXPECT_EQ(select({scored(1, 0.5, 0.5, 0.2, 0.25)}, 1200).action, Action::none);
  EXPECT_EQ(last[0].scores.total, 0.39);
}

TEST_F(SelectionTest, UndetectedPrimaryIsHeldUntilItsTrackExpires) {
  alive({1, 2});
  select({scored(1, 1, 1, 1, 1)}, 1000);
  // Candidate 2 is eligible and in view, yet control waits for the missing primary while its track
  // lives. A hold carries no index, since none of the present candidates is the primary.
  BodyDetector::Selection s = select({scored(2, 1, 1, 1, 0.5)}, 1100);
  EXPECT_EQ(s.action, Action::hold);
  EXPECT_FALSE(s.index.has_value());
  EXPECT_EQ(d->_primary_track_id, 1);
  prime_filters(1150);
  alive({2});
  s = select({scored(2, 1, 1, 1, 0.5)}, 1200);
  EXPECT_EQ(s.action, Action::select);
  EXPECT_EQ(d->_primary_track_id, 2);
  // The landmarks now belong to another body. Without the reset the smoothed points would glide
  // from one person to the other.
  EXPECT_TRUE(filters_reset());
}

TEST_F(SelectionTest, WeakPrimaryDisengagesAfterTheDelay) {
  alive({1, 2});
  select({scored(1, 1, 1, 1, 1)}, 1000);
  // The weakened primary totals 0.4 * 0.2 + 0.6 = 0.68. The other one at 0.9 leads by 0.22, less
  // than the switch margin of 0.25, so the disengage timer is the one rule at work here.
  const BodyCandidate other = scored(2, 0.9, 0.9, 0.9, 0.9);
  EXPECT_EQ(select({scored(1, 0.2, 1, 1, 1), other}, 1100).index, 0u);  // fails center_exit
  EXPECT_EQ(select({scored(1, 0.2, 1, 1, 1), other}, 2099).index, 0u);
  // Passing once clears the timer.
  EXPECT_EQ(select({scored(1, 1, 1, 1, 1), other}, 2100).index, 0u);
  EXPECT_FALSE(d->_disengage_since.has_value());
  EXPECT_EQ(select({scored(1, 0.2, 1, 1, 1), other}, 2200).index, 0u);
  // The timer started anew at 2200, so it runs out at 3200. Release and new choice happen in the
  // same call, leaving no cycle without a controlling person.
  BodyDetector::Selection s = select({scored(1, 0.2, 1, 1, 1), other}, 3200);
  EXPECT_EQ(s.index, 1u);
  EXPECT_EQ(d->_primary_track_id, 2);
}

TEST_F(SelectionTest, ChallengerTakesOverAfterLeadingLongEnough) {
  alive({1, 2});
  select({scored(1, 0.5, 0.5, 0.5, 0.5)}, 1000);  // total 0.5
  const BodyCandidate primary = scored(1, 0.5, 0.5, 0.5, 0.5);
  const BodyCandidate challenger = scored(2, 0.75, 0.75, 0.75, 0.75);  // 0.75 = 0.5 + margin
  // A lead of exactly the margin is enough to arm the switch. It is armed at 1100, still waits at
  // 1599 after 499 ms and takes effect at 1600.
  EXPECT_EQ(select({primary, challenger}, 1100).index, 0u);
  EXPECT_EQ(d->_switch_candidate_id, 2);
  EXPECT_EQ(select({primary, challenger}, 1599).index, 0u);
  prime_filters(1550);
  BodyDetector::Selection s = select({primary, challenger}, 1600);
  EXPECT_EQ(s.index, 1u);
  EXPECT_EQ(d->_primary_track_id, 2);
  EXPECT_FALSE(d->_switch_candidate_id.has_value());
  EXPECT_TRUE(filters_reset());
}

TEST_F(SelectionTest, ChallengerFallingBehindOrWeakPrimaryDisarms) {
  alive({1, 2});
  const BodyCandidate primary = scored(1, 0.5, 0.5, 0.5, 0.5);
  const BodyCandidate challenger = scored(2, 0.75, 0.75, 0.75, 0.75);
  select({primary}, 1000);
  select({primary, challenger}, 1100);
  ASSERT_EQ(d->_switch_candidate_id, 2);
  // 0.4 * 0.75 + 0.2 * (0.75 + 0.75 + 0.7) = 0.74, a lead of 0.24. The pending switch is dropped,
  // so a later lead has to last the full 500 ms again.
  select({primary, scored(2, 0.75, 0.75, 0.75, 0.7)}, 1200);  // 0.74: below the margin
  EXPECT_FALSE(d->_switch_candidate_id.has_value());
  select({primary, challenger}, 1300);
  ASSERT_EQ(d->_switch_candidate_id, 2);
  // A facing score of 0.2 is below focus_exit, which hands the case to the disengage timer. That
  // timer has just started, so the primary stays and the pending switch is cleared.
  select({scored(1, 0.5, 0.2, 0.5, 0.5), challenger}, 1400);  // primary fails focus_exit
  EXPECT_FALSE(d->_switch_candidate_id.has_value());
  EXPECT_EQ(d->_primary_track_id, 1);
}

TEST_F(SelectionTest, NobodyEligibleResetsTheFiltersEveryCycle) {
  alive({1});
  // The second round shows that the reset isn't tied to losing a primary: filters primed between
  // two cycles without a controlling person are cleared again.
  for (std::int64_t ts : {1000, 1100}) {
    prime_filters(ts - 50);
    BodyDetector::Selection s = select({scored(1, 0.1, 1, 1, 1)}, ts);
    EXPECT_EQ(s.action, Action::none);
    EXPECT_FALSE(s.index.has_value());
    EXPECT_TRUE(filters_reset());
  }
}

// ---- landmark smoothing ----

std::vector<KeypointPx> line_of_points(double x0) {
  // Positions and visibilities differ from point to point, so swapped or shared filters would show
  // in the comparison.
  std::vector<KeypointPx> kp;
  for (int i = 0; i < 33; ++i) kp.push_back({x0 + i, 100.0 + i, 0.01 * i});
  return kp;
}

TEST_F(BodyDetectorTest, SmoothingOffPassesEverythingThrough) {
  auto d = make();
  std::vector<KeypointPx> kp = line_of_points(10);
  auto [px, z] = d->_smooth_keypoints(kp, std::vector<double>(33, 0.5), 1000);
  EXPECT_EQ(px, kp);
  std::vector<WorldPoint> world(33, {0.1, 0.2, 0.3, 0.9});
  EXPECT_EQ(d->_smooth_world(world, 1000), world);
  cycle(*d, 1000, pose_of({person(0.5f)}));
  cycle(*d, 1100, pose_of({person(0.52f)}));
  // With smoothing off no filters are even created, neither by the direct calls nor by full
  // updates.
  EXPECT_EQ(d->_smooth_filter_count(), 0u);
}

TEST_F(BodyDetectorTest, SmoothingStartsFromTheFirstSample) {
  auto d = make(smoothing_on(body_cfg()));
  const std::vector<KeypointPx> a = line_of_points(10);
  const std::vector<KeypointPx> b = line_of_points(60);
  // The first sample passes unchanged, so a new person appears in place at once instead of sliding
  // in from zero.
  EXPECT_EQ(d->_smooth_keypoints(a, std::vector<double>(33, 0.5), 1000).first, a);
  auto second = d->_smooth_keypoints(b, std::vector<double>(33, 0.7), 1033);
  EXPECT_GT(second.first[0][0], 10.0);
  EXPECT_LT(second.first[0][0], 60.0);
  EXPECT_LT(second.second[0], 0.7);
  // Position and depth lag behind the new sample, but visibility is passed through unfiltered.
  for (std::size_t i = 0; i < 33; ++i) EXPECT_EQ(second.first[i][2], b[i][2]);
  // The same stamp again returns the previous output.
  EXPECT_EQ(d->_smooth_keypoints(a, std::vector<double>(33, 0.5), 1033).first, second.first);
  // 33 landmarks with a filter each for x, y and depth make 99; the world points add 33 * 3 more.
  // A reset keeps these filters and makes them start over, which is why the count stays at 198
  // afterwards.
  EXPECT_EQ(d->_smooth_filter_count(), 99u);
  std::vector<WorldPoint> world(33, {0.1, 0.2, 0.3, 0.9});
  d->_smooth_world(world, 1033);
  EXPECT_EQ(d->_smooth_filter_count(), 198u);
  d->_reset_landmark_filters();
  EXPECT_EQ(d->_smooth_keypoints(b, std::vector<double>(33, 0.7), 1066).first, b);
  EXPECT_EQ(d->_smooth_filter_count(), 198u);
}

TEST_F(BodyDetectorTest, SmoothingCommutesWithTheMirror) {
  auto screen = make(smoothing_on(body_cfg()));
  auto raw = make(smoothing_on(body_cfg()));
  const double W = 640;
  std::int64_t ts = 1000;
  for (double x : {100.0, 140.0, 90.0, 300.0, 310.0}) {
    ts += 33;
    const double s = screen->_smooth_keypoints({{x, 0, 1}}, {0.0}, ts).first[0][0];
    const double r = raw->_smooth_keypoints({{W - x, 0, 1}}, {0.0}, ts).first[0][0];
    // Smoothing x and then mirroring gives the same as smoothing 640 - x, because the filter
    // reacts to the size of a movement and not to its direction. Raw and screen points therefore
    // stay mirror images whichever of them is filtered.
    EXPECT_NEAR(W - s, r, 1e-9);
  }
}

TEST_F(BodyDetectorTest, HeldCycleSmoothsTheStoredPoseWithTheNewStamp) {
  auto d = make(smoothing_on(body_cfg()));
  BodyResult first = cycle(*d, 1000, pose_of({person(0.5f)}));
  BodyResult moved = cycle(*d, 1033, pose_of({person(0.52f)}));
  EXPECT_TRUE(moved.detected_this_frame);
  // What is stored is the unsmoothed pose, and it is fed to the filters again with the new stamp.
  // The output therefore keeps moving toward it during a held cycle and doesn't freeze halfway.
  BodyResult held = cycle(*d, 1066, vt::PoseLandmarkerResult{});
  EXPECT_FALSE(held.detected_this_frame);
  // Still settling from the first pose onto the stored one.
  const double target = 640 - 0.52f * 640;
  EXPECT_LT(std::fabs(held.keypoints_px[NOSE][0] - target),
            std::fabs(moved.keypoints_px[NOSE][0] - target));
  EXPECT_NE(held.keypoints_px[NOSE][0], target);
  EXPECT_EQ(first.keypoints_px[NOSE][0], 640 - 0.5 * 640);
}

TEST(ShippedTuning, BuildsTheBodyAndFaceObjects) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/edge/config/tuning.json");
  ASSERT_TRUE(in.good());
  const ojson tuning = ojson::parse(in);
  // Constructing from the shipped settings is itself the check: a key that the detector requires
  // and the file lacks would throw here.
  BodyDetector detector(
      resolve_config(tuning.at("body_detection"), 720),
      vt::fake_pose_landmarker_factory(std::make_shared<vt::PoseLandmarkerScript>()));
  FaceFollower follower(tuning.at("face"));
  PnPSolver solver(tuning.at("camera_intrinsics"), tuning.at("body_3d"));
  // A record without landmarks gives a named reason for failing, not an exception.
  EXPECT_EQ(to_text(solver.solve_body(BodyResult{}, 1280, 720).fail_reason), "no_landmarks");
}

// ---- the real pose model on a photograph ----

TEST(BodyDetectorModel, ChoosesThePersonOfAPhotoInScreenPixels) {
  const std::string model = model_file("pose_landmarker_lite.task");
  if (model.empty()) GTEST_SKIP() << "no pose_landmarker_lite.task in " << models_dir();
  const std::string picture = testdata_dir() + "/images/portrait_standing_arms_crossed.jpg";
  const cv::Mat frame = cv::imread(picture);
  const ojson ref = read_json_file(testdata_dir() +
                                   "/mediapipe_js_reference/portrait_standing_arms_crossed.json");
  if (frame.empty() || ref.is_null()) GTEST_SKIP() << "no test pictures in " << testdata_dir();

  BodyDetector detector(body_cfg());
  ASSERT_TRUE(detector.initialize(model));
  BodyResult r;
  // The same photo at three rising stamps covers 66 ms, less than the 500 ms that presence needs,
  // so control is checked below and presence isn't.
  for (std::int64_t ts : {1000, 1033, 1066}) r = detector.update(frame, ts);
  EXPECT_TRUE(r.detected_this_frame);
  EXPECT_TRUE(r.controls_cursor);
  ASSERT_FALSE(r.candidates->empty());
  EXPECT_EQ(std::count_if(r.candidates->begin(), r.candidates->end(),
                          [](const BodyCandidate& c) { return c.is_chosen && c.eligible; }),
            1);

  const double W = frame.cols;
  const double H = frame.rows;
  ASSERT_EQ(r.keypoints_px.size(), 33u);
  const ojson& lms = ref.at("pose").at("landmarks");
  for (std::size_t i = 0; i < 33; ++i) {
    // The reference lists landmarks in model order and the record in emitted order, so the index
    // has to go through MP_EMIT.
    const ojson& e = lms.at(static_cast<std::size_t>(MP_EMIT[i]));
    EXPECT_EQ(r.keypoints_raw_px[i][0], W - r.keypoints_px[i][0]);
    // The crossed forearms and hands are guesses of either model; the head,
    // shoulders and elbows are seen clearly.
    if (e.at("visibility").get<double>() < 0.9) continue;
    // The reference x is unmirrored and normalized, so it is scaled and flipped first. The
    // allowance is 5 percent of the picture's width, and of its height for y.
    EXPECT_NEAR(r.keypoints_px[i][0], W - e.at("x").get<double>() * W, 0.05 * W)
        << LANDMARK_NAMES[i];
    EXPECT_NEAR(r.keypoints_px[i][1], e.at("y").get<double>() * H, 0.05 * H) << LANDMARK_NAMES[i];
  }
  // Facing the camera: the person's own left shoulder is on the screen's left.
  EXPECT_LT((*r.left_shoulder_px)[0], (*r.right_shoulder_px)[0]);
  EXPECT_LT(std::fabs(r.camera_horizon_angle_rad), 0.2);

  // The same body solved into camera space lies in front of the lens.
  const ojson intrinsics = {{"fx_px", 900.0},
                            {"fy_px", 900.0},
                            {"reference_height_px", 1024},
                            {"dist_coeffs", ojson::array()}};
  ojson b3 = read_json_file(std::string(QM_SOURCE_DIR) + "/edge/config/tuning.json").at("body_3d");
  // The focal lengths above are round figures and not a calibration of this photo's camera, so the
  // limit on the reprojection error is opened wide. What is checked is that the body is solved at
  // a plausible distance, between 0.5 and 10 metres in front of the lens.
  b3["max_reproj_error_px"] = 1000.0;
  PnPSolver solver(intrinsics, b3);
  const Pose3DResult pose = solver.solve_body(r, frame.cols, frame.rows);
  ASSERT_TRUE(pose.valid) << to_text(pose.fail_reason);
  EXPECT_GT(pose.translation_m[2], 0.5);
  EXPECT_LT(pose.translation_m[2], 10.0);
  EXPECT_EQ(pose.keypoints_cam_m.size(), 33u);
  detector.close();
}

}  // namespace
}  // namespace edge
