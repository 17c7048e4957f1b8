/*
 * Drives the whole-body detector through a rig of fakes, one update() per camera frame, and checks
 * both the published result and the state carried to the next cycle. The life-cycle tests cover
 * settings, session set-up, failure and close. The per-frame tests follow the data from person box
 * to pose, candidate choice, root depth and world skeleton. A last test feeds the same people to
 * this detector and to the pose path and expects the same choice. Time comes from the stamps
 * passed in, so holds and cadence do not depend on how fast the tests run.
 */
#include <gtest/gtest.h>

#include "edge/core/text.h"
#include "edge/gpu/rtmw_backend.h"
#include "tests/edge/gpu/rtmw_test_support.h"
#include "tests/testing/temp_folder.h"
#include "vision/tasks/fake_landmarkers.h"

namespace edge {
namespace {

using gpu_testing::LogCapture;
using rtmw_testing::frame;
using rtmw_testing::pose_of;
using rtmw_testing::Rig;
using rtmw_testing::rtmw_cfg;
using rtmw_testing::standing;
using rtmw_testing::WbPerson;

// The frame size the expected values assume; the width is also what mirrors an image x into a
// screen x.
constexpr int kW = 1280;
constexpr int kH = 720;

// A person on the vertical centre line of the frame, the usual sole and controlling person in
// these tests.
WbPerson centred() { return standing(640, 100, 560); }

// ---- construction and life cycle ----

TEST(RtmwDetectorLife, UpdateBeforeOrAfterAFailedInitializeCarriesOnlyTheStamp) {
  Rig rig;
  BodyResult r = rig.det->update(frame(), 1000);
  EXPECT_EQ(r.capture_ts_ms, 1000);
  EXPECT_TRUE(r.keypoints_px.empty());
  EXPECT_FALSE(r.detected_this_frame);
  EXPECT_EQ(rig.det->frame_count(), 0);
  // The loader is made to throw when asked for the wrapper. initialize() must turn that into a
  // false return and one logged error, and later updates must behave as if it had never run.
  rig.gpu.loader->wrapper_error = std::make_exception_ptr(ModuleNotFoundError("gone"));
  LogCapture log("edge.rtmw_backend");
  EXPECT_FALSE(rig.det->initialize());
  EXPECT_EQ(log.count("error|RTMW3D init failed: gone"), 1u);
  r = rig.det->update(frame(), 1033);
  EXPECT_TRUE(r.keypoints_px.empty());
  EXPECT_EQ(rig.det->frame_count(), 0);
}

TEST(RtmwDetectorLife, OnThisBuildInitializeFailsSayingTheWrapperIsMissing) {
#ifndef QM_HAVE_ONNXRUNTIME
  // This case builds the detector without the rig, so the program's own loader runs and gives the
  // real message of a build without ONNX Runtime.
  const PnPSolver solver = rtmw_testing::pnp();
  RtmwDetector det(rtmw_testing::body_cfg(), rtmw_testing::section_of(rtmw_cfg()), solver,
                   rtmw_testing::roi_cfg());
  LogCapture log("edge.rtmw_backend");
  EXPECT_FALSE(det.initialize());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "error|RTMW3D init failed: the whole-body model wrapper is not part of this build: "
                "it needs ONNX Runtime, which was not found when the program was built"});
  EXPECT_TRUE(det.update(frame(), 5).keypoints_px.empty());
  det.close();
#else
  GTEST_SKIP() << "this build has ONNX Runtime";
#endif
}

TEST(RtmwDetectorLife, InitializeBuildsTheWrapperWithTheSettingsAndChecksCuda) {
  ojson cfg = rtmw_cfg();
  // An explicit pose model must reach the wrapper options unchanged, alongside the mode, backend
  // and device.
  cfg["accel"] = {{"pose_model", "rtmw3d-l.onnx"}};
  Rig rig(cfg);
  LogCapture log("edge.rtmw_backend");
  // The path argument has no influence on the options checked below, which come from the settings.
  ASSERT_TRUE(rig.det->initialize("ignored.task"));
  EXPECT_EQ(rig.model_log->options.mode, "balanced");
  EXPECT_EQ(rig.model_log->options.backend, "onnxruntime");
  EXPECT_EQ(rig.model_log->options.device, "cuda");
  EXPECT_EQ(rig.model_log->options.pose, "rtmw3d-l.onnx");
  EXPECT_EQ(rig.gpu.loader->runtime->preloads, 1);
  EXPECT_FALSE(rig.det->hand_models_loaded());
  EXPECT_EQ(rig.det->follower_count(), 0u);
  EXPECT_EQ(log.count("info|RTMW3D detector initialized (mode=balanced device=cuda hands=off)"),
            1u);

  Rig cpu_fallback;
  // The pose session reports just the CPU provider while the settings ask for CUDA, so
  // initialize() must refuse rather than run slowly.
  cpu_fallback.pose_providers = {kCpuProvider};
  LogCapture log2("edge.rtmw_backend");
  EXPECT_FALSE(cpu_fallback.det->initialize());
  EXPECT_EQ(log2.count("error|RTMW3D init failed: Wholebody3d.pose_model is NOT on CUDA (active "
                       "providers: ['CPUExecutionProvider']). Silent CPU fallback -- refusing to "
                       "run."),
            1u);
  EXPECT_TRUE(cpu_fallback.det->has_model());  // what was built stays until close

  ojson cpu = rtmw_cfg();
  // With the CPU asked for, CPU-only sessions are what is wanted and the provider check must not
  // reject them.
  cpu["device"] = "cpu";
  Rig on_cpu(cpu);
  on_cpu.pose_providers = {kCpuProvider};
  on_cpu.det_providers = {kCpuProvider};
  EXPECT_TRUE(on_cpu.det->initialize());
  EXPECT_TRUE(on_cpu.gpu.loader->runtime->created.empty());  // no session rebuilt
}

TEST(RtmwDetectorLife, TensorrtChainRebuildsThePoseSessionFirstThenTheDetector) {
  testing::TempFolder tmp;
  ojson cfg = rtmw_cfg();
  cfg["accel"] = {{"tensorrt", true}, {"engine_cache", (tmp / "engines").string()}};
  Rig rig(cfg);
  // The rig stands in for finding the TensorRT libraries; with a folder reported, both sessions
  // are rebuilt on the new provider chain.
  rig.gpu.loader->tensorrt = tmp / "tensorrt_libs";
  LogCapture log("edge.rtmw_runtime");
  ASSERT_TRUE(rig.det->initialize());
  const auto& created = rig.gpu.loader->runtime->created;
  // Must hold before the elements are read: one rebuilt session for the pose model and one for the
  // person detector, in that order.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].model, "rtmw3d.onnx");
  EXPECT_EQ(created[1].model, "yolox.onnx");
  EXPECT_EQ(created[0].chain.at(0).name, kTensorrtProvider);
  EXPECT_EQ(log.lines().size(), 2u);
}

// The minimum is the larger of the configured floor and 224, and the maximum is never less than
// that minimum. A floor of 160 becomes 224; a floor of 300 with a region limit of 250 gives 300
// for both.
TEST(RtmwDetectorLife, HandCropSettingsKeepTheGpuFloorAndMaxNotBelowMin) {
  struct Case {
    double floor, roi_max, want_min, want_max;
  };
  for (const Case c :
       {Case{160, 720, 224, 720}, Case{224, 200, 224, 224}, Case{300, 250, 300, 300}}) {
    ojson cfg = rtmw_cfg();
    cfg["hand"] = {{"enabled", true}, {"crop_floor_px", c.floor}, {"crop_tau_ms", 45}};
    ojson roi = rtmw_testing::roi_cfg();
    roi["max_size_px"] = c.roi_max;
    Rig rig(cfg, rtmw_testing::body_cfg(), roi);
    EXPECT_EQ(rig.det->follower_settings().at("min_size_px").get<double>(), c.want_min);
    EXPECT_EQ(rig.det->follower_settings().at("max_size_px").get<double>(), c.want_max);
    EXPECT_EQ(rig.det->follower_settings().at("smoothing_tau_ms").get<double>(), 45.0);
    // With hands enabled there is a follower for each hand from construction on, before
    // initialize() has run.
    EXPECT_EQ(rig.det->follower_count(), 2u);
  }
}

TEST(RtmwDetectorLife, MissingOrMistypedSettingsFailConstruction) {
  struct Case {
    // Edits the whole-body section first and the region settings second, each starting from a
    // complete set.
    std::function<void(ojson&, ojson&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](ojson& r, ojson&) { r.erase("mode"); }, "rtmw.mode is missing"},
      {[](ojson& r, ojson&) { r["hand"].erase("crop_tau_ms"); },
       "rtmw.hand.crop_tau_ms is missing"},
      {[](ojson& r, ojson&) { r.erase("matte"); }, "rtmw.matte is missing"},
      {[](ojson& r, ojson&) { r["min_keypoint_score"] = "high"; },
       "rtmw.min_keypoint_score must be a number, found \"high\""},
      {[](ojson&, ojson& roi) { roi.erase("max_size_px"); }, "roi.max_size_px is missing"},
      {[](ojson& r, ojson&) { r["det_interval_frames"] = 0; },
       "rtmw.det_interval_frames must be at least 1 (got 0)"},
  };
  for (const Case& c : cases) {
    // Fresh copies for every case, so that one case's damage does not reach the next and hide the
    // error it expects.
    ojson r = rtmw_cfg(), roi = rtmw_testing::roi_cfg();
    c.change(r, roi);
    // The rig is built inside the lambda because the constructor itself must throw; the message
    // has to name the full path of the setting.
    EXPECT_EQ(testing::error_of([&] { Rig rig(r, rtmw_testing::body_cfg(), roi); }), c.error);
  }
}

TEST(RtmwDetectorLife, ARightHandLandmarkerThatFailsLeavesTheLeftOneAndNoInitialisation) {
  ojson cfg = rtmw_cfg();
  cfg["hand"]["enabled"] = true;
  Rig rig(cfg);
  auto script = std::make_shared<vision::tasks::HandLandmarkerScript>();
  int made = 0;
  rig.hand_factory = [&](const vision::tasks::HandLandmarkerOptions& o)
      -> std::unique_ptr<vision::tasks::HandLandmarker> {
    // The left hand is made first, so failing the second creation hits the right hand while the
    // left one already exists.
    if (++made == 2) script->fail_next_create("bundle damaged");
    return vision::tasks::fake_hand_landmarker_factory(script)(o);
  };
  LogCapture log("edge.rtmw_backend");
  EXPECT_FALSE(rig.det->initialize());
  // What was built before the failure stays in place, yet the detector counts as not initialised
  // and updates return no keypoints.
  EXPECT_EQ(rig.det->hand_model_sides(), std::vector<HandSide>{HandSide::Left});
  EXPECT_TRUE(rig.det->has_model());
  EXPECT_EQ(log.count("error|RTMW3D init failed: MediaPipe hand landmarker failed to load"), 1u);
  EXPECT_TRUE(rig.det->update(frame(), 10).keypoints_px.empty());
}

TEST(RtmwDetectorLife, CloseReleasesEverythingAndCanRunTwice) {
  Rig rig;
  // The second argument turns segmentation on, which gives close() a matte session to release as
  // well.
  ASSERT_TRUE(rig.det->initialize({}, true));
  rig.det->close();
  EXPECT_FALSE(rig.det->has_model());
  EXPECT_EQ(rig.matte_log->closes, 1);
  EXPECT_TRUE(rig.det->segmentation_on());  // close leaves the switch as it was
  EXPECT_NO_THROW(rig.det->close());
  // The second close finds nothing left to release, so the matte session is not closed twice.
  EXPECT_EQ(rig.matte_log->closes, 1);
  EXPECT_TRUE(rig.det->update(frame(), 10).keypoints_px.empty());
}

// ---- per frame ----

TEST(RtmwDetection, DetectorRunsFirstThenOnItsCadenceWithOneTrackingBoxBetween) {
  Rig rig;
  ASSERT_TRUE(rig.det->initialize());
  // The fake model returns this pose on every cycle until it is replaced, whatever box it is
  // given.
  rig.model->last = pose_of({centred()});
  for (int i = 0; i < 7; ++i)
    EXPECT_TRUE(rig.det->update(frame(), 1000 + 33 * i).detected_this_frame);
  // Cycles 1, 3 and 6 ask the person detector; the others pass one box.
  EXPECT_EQ(rig.model_log->detect_calls, 3);
  const auto& boxes = rig.model_log->estimate_boxes;
  ASSERT_EQ(boxes.size(), 7u);
  // The detection (400, 100, 880, 700) fitted to 0.75, kept inside, deflated.
  const rtmw_crop::Box want = rtmw_crop::deflate(
      rtmw_crop::clamp_to_frame(rtmw_crop::fit_aspect({400, 100, 880, 700}, 0.75), kW, kH));
  using Boxes = std::vector<std::array<double, 4>>;
  // The 480 x 600 detection grows to 480 x 640 and spans 80 to 720 in height, so it already fits
  // the frame. Divided by 1.25 it is 384 x 512 about (640, 400), that is (448, 144, 832, 656).
  EXPECT_EQ(boxes[0], (Boxes{{want.x1, want.y1, want.x2, want.y2}}));
  // Cycle 2: the previous pose's box, deflated.
  std::vector<std::array<double, 2>> px;
  std::vector<double> sc;
  // The cached pose is the one from cycle 7, but the model returned the same people each time, so
  // it yields the same box as the pose of cycle 1. Raw image pixels are used, as the crop is taken
  // from the unmirrored frame.
  for (const KeypointPx& k : rig.det->previous_body()->keypoints_raw_px) {
    px.push_back({k[0], k[1]});
    sc.push_back(k[2]);
  }
  const auto track =
      rtmw_crop::deflate(*rtmw_crop::body_box_from_keypoints(px, sc, 0.3, 1.2, 8, 0.75, kW, kH));
  EXPECT_EQ(boxes[1], (Boxes{{track.x1, track.y1, track.x2, track.y2}}));
  EXPECT_EQ(rig.det->frame_count(), 7);
}

TEST(RtmwDetection, TooFewConfidentPointsSendTheNextCycleBackToTheDetector) {
  Rig rig;
  ASSERT_TRUE(rig.det->initialize());
  WbPerson faint = centred();
  // Seven points pass the 0.3 cut, one fewer than the 8 a tracking box needs, so no box can be
  // made from this pose.
  for (int k = 0; k < 33; ++k) faint.lm_score(k) = k < 7 ? 0.9 : 0.2;
  rig.model->last = pose_of({faint});
  rig.det->update(frame(), 1000);
  rig.det->update(frame(), 1033);
  // Cycle 2 would normally track; the second call shows it fell back to the person detector.
  EXPECT_EQ(rig.model_log->detect_calls, 2);
}

TEST(RtmwDetection, NobodyFoundEmptiesHandsAndCandidatesButKeepsTheLastPoseCached) {
  Rig rig;
  ASSERT_TRUE(rig.det->initialize());
  rig.model->last = pose_of({centred()});
  const BodyResult seen = rig.det->update(frame(), 1000);
  rig.model->on_detect = [] { return std::nullopt; };
  // A pose with no people makes the model find nobody even though the tracking box is still passed
  // to it.
  rig.model->last = pose_of({});
  const BodyResult gone = rig.det->update(frame(), 1033);
  EXPECT_FALSE(gone.detected_this_frame);
  EXPECT_EQ(rig.model_log->estimate_boxes.back().size(), 1u);  // the tracking box
  EXPECT_TRUE(gone.candidates->empty());
  EXPECT_EQ(gone.confidence, 0.0);
  EXPECT_EQ(gone.keypoints_px.size(), 33u);  // published until presence lets go
  // Dropping the cached pose is what sends the next cycle back to the person detector, while the
  // published keypoints are kept separately.
  EXPECT_FALSE(rig.det->previous_body());
  EXPECT_TRUE(rig.det->hands()->empty());
  rig.det->update(frame(), 1066);
  EXPECT_EQ(rig.model_log->detect_calls, 2);  // no previous pose: the detector again
  EXPECT_TRUE(rig.model_log->estimate_boxes.back().empty());  // it found nobody
}

TEST(RtmwDetection, WithNobodyControllingTheBestTotalIsPublishedWithoutTheCursor) {
  Rig rig;
  ASSERT_TRUE(rig.det->initialize());
  // Both far off centre: nobody is eligible, so the selection says "none".
  WbPerson a = standing(150, 100, 300), b = standing(1130, 100, 300);
  rig.model->last = pose_of({a, b});
  const BodyResult r = rig.det->update(frame(), 1000);
  EXPECT_TRUE(r.detected_this_frame);
  EXPECT_FALSE(r.controls_cursor);
  ASSERT_EQ(r.candidates->size(), 2u);
  EXPECT_EQ((*r.candidates)[0].scores.total, (*r.candidates)[1].scores.total);
  EXPECT_TRUE((*r.candidates)[0].is_chosen);  // equal totals: the first in output order
  EXPECT_FALSE((*r.candidates)[1].is_chosen);
  // The raw keypoints are in image pixels, so the nose at 150 identifies the first person as the
  // one published.
  EXPECT_NEAR(r.keypoints_raw_px[NOSE][0], 150, 1e-6);
}

TEST(RtmwDetection, CandidateRecordsInScreenPixelsRoundedAsPublished) {
  Rig rig;
  ASSERT_TRUE(rig.det->initialize());
  WbPerson p = centred();
  // A quarter-pixel shift gives the rounding to one decimal something to act on.
  p.shift(0.25, 0.0);
  rig.model->last = pose_of({p});
  const BodyResult r = rig.det->update(frame(), 1000);
  ASSERT_EQ(r.candidates->size(), 1u);
  const BodyCandidate& c = r.candidates->front();
  double x_min = 1e9, x_max = -1e9, y_min = 1e9, y_max = -1e9;
  // The expected box is recomputed from all 33 landmarks in image pixels, before mirroring and
  // rounding.
  for (int k = 0; k < 33; ++k) {
    x_min = std::min(x_min, p.lm(k)[0]);
    x_max = std::max(x_max, p.lm(k)[0]);
    y_min = std::min(y_min, p.lm(k)[1]);
    y_max = std::max(y_max, p.lm(k)[1]);
  }
  // The centre is mirrored into screen pixels, so an image x of 300 is published as 980; width and
  // height are the same either way.
  EXPECT_EQ(c.bbox_cx, round_half_even(kW - (x_min + x_max) / 2.0, 1));
  EXPECT_EQ(c.bbox_w, round_half_even(x_max - x_min, 1));
  EXPECT_EQ(c.bbox_h, round_half_even(y_max - y_min, 1));
  EXPECT_EQ(c.mean_vis, 0.9);
  EXPECT_EQ(c.scores.facing, 1.0);
  EXPECT_TRUE(c.is_chosen);
}

TEST(RtmwDetection, ScoresAboveOneAreClippedOnlyInTheVisibility) {
  Rig rig(rtmw_cfg(), rtmw_testing::body_cfg(false));
  ASSERT_TRUE(rig.det->initialize());
  WbPerson p = centred();
  for (int k = 0; k < 33; ++k) p.lm_score(k) = 1.2;
  rig.model->last = pose_of({p});
  const BodyResult r = rig.det->update(frame(), 1000);
  // Only the published visibility is limited to 1.0; the confidence, the cached raw score and the
  // candidate's mean keep 1.2.
  EXPECT_EQ(r.keypoints_px[LEFT_WRIST][2], 1.0);
  EXPECT_DOUBLE_EQ(r.confidence, 1.2);
  EXPECT_DOUBLE_EQ(rig.det->previous_body()->keypoints_raw_px[LEFT_WRIST][2], 1.2);
  EXPECT_EQ(r.candidates->front().mean_vis, 1.2);
}

TEST(RtmwDetection, HeadDepthsHangFromTheNoseOrKeepTheModelsOwn) {
  Rig rig(rtmw_cfg(), rtmw_testing::body_cfg(false));
  ASSERT_TRUE(rig.det->initialize());
  WbPerson p = centred();
  // Model depths: nose 0.05 m nearer... as decoded by the wrapper.
  auto wrapped = [](double metres) { return 0.75 * metres - Z_RANGE / 4.0; };
  // The nose gets -0.30 m and the four points after it 0.01 m more each, a pattern that cannot be
  // mistaken for the head model's depths.
  for (int k = 0; k < 5; ++k) p.depth[static_cast<std::size_t>(k)] = wrapped(-0.3 + 0.01 * k);
  // A neutral nose: level, centred between the ears at ry = FY / H.
  const double half = (p.lm(LEFT_EAR)[0] - p.lm(RIGHT_EAR)[0]) / 2.0;
  p.lm(NOSE) = {640, p.lm(LEFT_EAR)[1] + 0.02 / 0.096 * half};
  rig.model->last = pose_of({p});
  BodyResult r = rig.det->update(frame(), 1000);
  const double want[] = {0.0, 0.065, 0.065, 0.11, 0.11};
  // The nose keeps its own -0.30 m and the other points hang from it by the measured offsets, so
  // the ears come to -0.19 m instead of the model's -0.27 and -0.26.
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(r.keypoints_z[k], -0.3 + want[k], 1e-6) << k;

  // A single ear below the head score gate is enough to give up the measurement for that frame.
  p.lm_score(LEFT_EAR) = 0.1;  // unmeasurable: the model's depths stay
  rig.model->last = pose_of({p});
  r = rig.det->update(frame(), 1033);
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(r.keypoints_z[k], -0.3 + 0.01 * k, 1e-6) << k;
}

TEST(RtmwDetection, RootIsHeldForAtMost150msAfterTheLastFreshSolve) {
  Rig rig;
  ASSERT_TRUE(rig.det->initialize());
  rig.model->last = pose_of({centred()});
  BodyResult r = rig.det->update(frame(), 1000);
  ASSERT_TRUE(rig.det->last_root_m());
  // Copied out so that later cycles can be compared with the value of the fresh solve.
  const double root = *rig.det->last_root_m();
  EXPECT_EQ(r.keypoints_world_m.size(), 33u);
  WbPerson blind = centred();
  // These four joints carry all the spans, so at 0.1 every span fails the score gate and no fresh
  // root can be solved.
  for (int k : {LEFT_SHOULDER, RIGHT_SHOULDER, LEFT_HIP, RIGHT_HIP}) blind.lm_score(k) = 0.1;
  rig.model->last = pose_of({blind});
  LogCapture log("edge.rtmw_backend");
  r = rig.det->update(frame(), 1100);
  r = rig.det->update(frame(), 1150);
  EXPECT_EQ(log.count("debug|root depth held (150 ms old)"), 1u);
  // Held cycles do not renew the age: it is counted from the solve at 1000, so 1150 is still
  // within the limit and 1151 is not.
  EXPECT_EQ(rig.det->last_root_m(), root);
  EXPECT_EQ(r.keypoints_world_m.size(), 33u);
  r = rig.det->update(frame(), 1151);
  EXPECT_FALSE(rig.det->last_root_m());
  EXPECT_TRUE(r.keypoints_world_m.empty());
  // One cycle solved with 4 spans; the three blind cycles each failed and rejected 4 spans, which
  // gives 12.
  const ojson stats = rig.det->root_stats();
  EXPECT_EQ(
      stats.dump(),
      R"({"ok":1,"fail":3,"spans_used":4,"rej_score":12,"rej_degenerate":0,"rej_no_root":0})");
  // Reading the statistics also clears them, so each report covers the cycles since the last one.
  EXPECT_EQ(rig.det->root_stats().dump(),
            R"({"ok":0,"fail":0,"spans_used":0,"rej_score":0,"rej_degenerate":0,"rej_no_root":0})");
}

TEST(RtmwDetection, WorldSkeletonIsMetricAndHipCentred) {
  Rig rig(rtmw_cfg(), rtmw_testing::body_cfg(false));
  ASSERT_TRUE(rig.det->initialize());
  rig.model->last = pose_of({centred()});
  const BodyResult r = rig.det->update(frame(), 1000);
  ASSERT_EQ(r.keypoints_world_m.size(), 33u);
  const auto& w = r.keypoints_world_m;
  // Opposite hip coordinates on all three axes mean that the midpoint of the hips is the origin.
  for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(w[LEFT_HIP][a] + w[RIGHT_HIP][a], 0.0, 1e-9);
  // Shoulders 0.24 of the body height apart solve to the configured 0.38 m.
  EXPECT_NEAR(w[LEFT_SHOULDER][0] - w[RIGHT_SHOULDER][0], 0.38, 0.02);
  // World x follows the image and is not mirrored, so the left wrist keeps the larger value.
  EXPECT_GT(w[LEFT_WRIST][0], w[RIGHT_WRIST][0]);
}

// ---- the five outcomes ----

TEST(RtmwDetection, FiveOutcomesWriteExactlyTheirFields) {
  Rig rig;
  LogCapture log("edge.rtmw_backend");
  // 1. Not initialised: nothing moves, nothing is logged.
  EXPECT_FALSE(rig.det->update(frame(), 900).detected_this_frame);
  // An update before initialize() counts neither as a frame nor as a matte cycle.
  EXPECT_EQ(rig.det->frame_count(), 0);
  EXPECT_EQ(rig.det->matte_count(), 0);
  ASSERT_TRUE(rig.det->initialize({}, true));
  log.count("");

  // 2. Fresh pose: everything written.
  rig.model->last = pose_of({centred()});
  const BodyResult fresh = rig.det->update(frame(), 1000);
  EXPECT_TRUE(fresh.detected_this_frame);
  EXPECT_TRUE(fresh.controls_cursor);
  EXPECT_EQ(fresh.keypoints_px.size(), 33u);
  EXPECT_EQ(fresh.keypoints_world_m.size(), 33u);
  EXPECT_TRUE(fresh.segmentation_mask);
  EXPECT_NEAR(fresh.confidence, 0.9, 1e-9);
  const auto prev = rig.det->previous_body();
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->capture_ts_ms, 1000);
  // Kept as the handle itself, so the hold step can tell a newly made candidate list from a reused
  // one.
  const auto fresh_candidates = fresh.candidates;

  // 3. Hold: the controlling person's track is alive but unseen; another
  // person elsewhere is seen.
  rig.model->on_detect = [] { return std::vector<std::vector<double>>{{0, 0, 300, 700}}; };
  rig.model->last = pose_of({standing(1130, 100, 300)});
  // The person detector runs on the second of these, the third cycle overall, so the new box is in
  // use before the hold is examined.
  for (int k = 0; k < 2; ++k) rig.det->update(frame(), 1033 + k);  // let the detector run
  const BodyResult held = rig.det->update(frame(), 1100);
  EXPECT_FALSE(held.detected_this_frame);
  EXPECT_TRUE(held.controls_cursor);
  // The candidate list shows who is visible now, the other person, while the keypoints below still
  // belong to the held one.
  ASSERT_EQ(held.candidates->size(), 1u);
  EXPECT_NE(held.candidates, fresh_candidates);
  EXPECT_NEAR(held.keypoints_raw_px[NOSE][0], 640, 1.0);  // still the held person
  // A held cycle must not refresh the cached pose, so its stamp stays that of the last cycle in
  // which the person was seen.
  EXPECT_EQ(rig.det->previous_body()->capture_ts_ms, 1000);
  EXPECT_TRUE(held.segmentation_mask);
  EXPECT_NEAR(held.confidence, 0.9, 1e-9);
  EXPECT_EQ(rig.det->frame_count(), 4);
  EXPECT_EQ(rig.det->matte_count(), 4);

  // 4. Failure: counters and the mask's cycle advance, the rest stays.
  rig.model->fail_next = "CUDA error 700";
  // The model's exception must not leave update(); it becomes a warning and a result without a
  // detection.
  const BodyResult failed = rig.det->update(frame(), 1133);
  EXPECT_FALSE(failed.detected_this_frame);
  EXPECT_EQ(log.count("warning|RTMW3D detection error: CUDA error 700"), 1u);
  EXPECT_EQ(rig.det->frame_count(), 5);
  EXPECT_EQ(rig.det->matte_count(), 5);
  // Both comparisons are of handles: a failed cycle publishes the very same candidate list and
  // mask as the cycle before it.
  EXPECT_EQ(failed.candidates, held.candidates);
  EXPECT_EQ(failed.segmentation_mask, held.segmentation_mask);
  EXPECT_EQ(rig.det->previous_body()->capture_ts_ms, 1000);

  // 5. No person: the hands, candidates, confidence and previous pose go.
  rig.model->on_detect = [] { return std::nullopt; };
  rig.model->last = pose_of({});
  // The scripted failure applied to one cycle only, so this one runs normally and finds nobody.
  const BodyResult nobody = rig.det->update(frame(), 1166);
  EXPECT_FALSE(nobody.detected_this_frame);
  EXPECT_TRUE(nobody.candidates->empty());
  EXPECT_EQ(nobody.confidence, 0.0);
  // A hold and a failure keep the cached pose, but a cycle in which the model returns no people
  // drops it.
  EXPECT_FALSE(rig.det->previous_body());
  EXPECT_TRUE(rig.det->hands()->empty());
  EXPECT_EQ(nobody.keypoints_px.size(), 33u);
  EXPECT_TRUE(nobody.segmentation_mask);  // the mask of a cycle without a person
}

// ---- the same selection as the pose path ----

// The pose path's result for the same people: landmark k of the 33 in the
// pose model's own slot MP_EMIT[k], as fractions of the frame.
vision::tasks::PoseLandmarkerResult pose_path_result(std::vector<WbPerson> people) {
  vision::tasks::PoseLandmarkerResult res;
  for (WbPerson& p : people) {
    vision::tasks::NormalizedLandmarks lm(33);
    // The world landmarks keep their default values; the comparison below does not look at them.
    vision::tasks::Landmarks world(33);
    for (int k = 0; k < 33; ++k) {
      auto& slot = lm[static_cast<std::size_t>(MP_EMIT[static_cast<std::size_t>(k)])];
      // Stored as float fractions: near 1 a float steps by about 6e-8, under 0.0001 px across
      // 1280, which the 1e-3 px tolerance covers.
      slot.x = static_cast<float>(p.lm(k)[0] / kW);
      slot.y = static_cast<float>(p.lm(k)[1] / kH);
      slot.visibility = static_cast<float>(p.lm_score(k));
    }
    res.pose_landmarks.push_back(lm);
    res.pose_world_landmarks.push_back(world);
  }
  return res;
}

TEST(RtmwDetection, ChoosesTheSameControllingPersonAsThePosePathOnTheSameKeypoints) {
  ojson cfg = rtmw_cfg();
  // Asking the person detector on every cycle keeps the tracking box out of the comparison.
  cfg["det_interval_frames"] = 1;
  Rig rig(cfg);
  ASSERT_TRUE(rig.det->initialize());
  // The script hands the pose path one prepared result per cycle, so each cycle must push exactly
  // one before its update.
  auto script = std::make_shared<vision::tasks::PoseLandmarkerScript>();
  BodyDetector pose_path(rtmw_testing::body_cfg(),
                         vision::tasks::fake_pose_landmarker_factory(script));
  ASSERT_TRUE(pose_path.initialize("scripted.task"));

  // Two people: one steps in from the side while the other stands centred,
  // then the centred one leaves and the other walks to the centre.
  std::vector<std::vector<WbPerson>> cycles;
  for (int i = 0; i < 10; ++i)
    cycles.push_back({standing(620, 100, 520), standing(1000 - 10 * i, 120, 480)});
  // The second person goes on alone from x = 900 to 606, crossing the centre line, so the choice
  // has to move from the one who left.
  for (int i = 0; i < 50; ++i) cycles.push_back({standing(900 - 6 * i, 120, 480)});
  std::int64_t ts = 5000;
  int compared = 0;
  for (const auto& people : cycles) {
    // Both detectors get the same people and the same stamp, because the choice depends on the
    // earlier cycles as well as on the current one.
    rig.model->last = pose_of(people);
    script->push_result(pose_path_result(people));
    const BodyResult a = rig.det->update(frame(), ts);
    const BodyResult b = pose_path.update(frame(), ts);
    ts += 33;
    // Comparing the JSON text checks every published candidate field at once, including rounding
    // and order.
    EXPECT_EQ(to_json(*a.candidates).dump(), to_json(*b.candidates).dump()) << ts;
    EXPECT_EQ(a.controls_cursor, b.controls_cursor) << ts;
    EXPECT_EQ(a.person_present, b.person_present) << ts;
    EXPECT_EQ(a.detected_this_frame, b.detected_this_frame) << ts;
    // Stops the test on unequal sizes, since the loop below indexes both lists.
    ASSERT_EQ(a.keypoints_px.size(), b.keypoints_px.size());
    for (std::size_t k = 0; k < a.keypoints_px.size(); ++k) {
      EXPECT_NEAR(a.keypoints_px[k][0], b.keypoints_px[k][0], 1e-3) << ts << " " << k;
      EXPECT_NEAR(a.keypoints_px[k][1], b.keypoints_px[k][1], 1e-3) << ts << " " << k;
    }
    ++compared;
  }
  // 10 cycles with two people and 50 with one; guards against a loop that compared nothing.
  EXPECT_EQ(compared, 60);
  // The model still returns the last pose, so the person who walked to the centre must count as
  // present.
  const BodyResult last = rig.det->update(frame(), ts);
  EXPECT_TRUE(last.person_present);
}

}  // namespace
}  // namespace edge
