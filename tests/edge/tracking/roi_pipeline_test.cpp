#include "edge/tracking/roi_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/tracking/hand_crop.h"
#include "edge/tracking/hand_tracker.h"
#include "tests/edge/tracking/hand_test_support.h"
#include "tests/testing/camera_fixtures.h"

namespace edge {
namespace {

using hand_testing::body_with;
using hand_testing::palm;
using testing::ColonLogCapture;

constexpr int kW = 1280;
constexpr int kH = 720;
// Shoulders 100 px apart at y 200: a wrist `d` px below its shoulder sits at
// depth d / 100 shoulder widths.
constexpr double kShoulderY = 200.0;
constexpr double kLeftX = 700.0;  // the person's left is on the image's right
constexpr double kRightX = 600.0;

// Sweet depth 0 and waist depth 1: the score is 1 - depth, exact in binary for
// the quarter steps used here.
ojson settings() {
  auto cfg = hand_testing::crop_settings();
  cfg["present_sweet_below_sw"] = 0.0;
  cfg["present_waist_below_sw"] = 1.0;
  cfg["present_enter"] = 0.75;
  cfg["present_exit"] = 0.25;
  cfg["hand_switch_margin"] = 0.25;
  cfg["hand_switch_duration_ms"] = 300;
  return cfg;
}

// A body whose wrists score `left` and `right` (none: the wrist at the waist).
BodyResult scored_body(std::int64_t ts, double left, double right, bool controls = true) {
  return body_with(ts,
                   {{LEFT_SHOULDER, kLeftX, kShoulderY},
                    {RIGHT_SHOULDER, kRightX, kShoulderY},
                    {LEFT_WRIST, kLeftX, kShoulderY + (1.0 - left) * 100.0},
                    {RIGHT_WRIST, kRightX, kShoulderY + (1.0 - right) * 100.0}},
                   controls);
}

class RoiPipelineTest : public ::testing::Test {
 protected:
  // One frame whose body record is stamped with the frame.
  std::optional<RoiResult> frame(std::int64_t ts, double left, double right) {
    return roi.update(scored_body(ts, left, right), ts, kW, kH);
  }

  ColonLogCapture log{"edge.roi_pipeline"};
  RoiPipeline roi{settings()};
};

TEST(RoiPipelineScore, HeightScoreAgainstTheShoulder) {
  auto cfg = settings();
  cfg["present_sweet_below_sw"] = 0.5;
  cfg["present_waist_below_sw"] = 2.0;
  const RoiPipeline roi(cfg);
  using P = std::optional<RoiPipeline::Point>;
  struct Case {
    P wrist, shoulder;
    double sw, want;
  };
  const P shoulder = RoiPipeline::Point{0.0, 100.0};
  const Case cases[] = {
      {RoiPipeline::Point{0.0, 150.0}, shoulder, 100.0, 1.0},  // exactly the sweet depth
      {RoiPipeline::Point{0.0, 300.0}, shoulder, 100.0, 0.0},  // exactly the waist depth
      {RoiPipeline::Point{0.0, 225.0}, shoulder, 100.0, 0.5},
      {RoiPipeline::Point{0.0, 0.0}, shoulder, 100.0, 1.0},  // above the shoulder
      {RoiPipeline::Point{0.0, 900.0}, shoulder, 100.0, 0.0},
      {std::nullopt, shoulder, 100.0, 0.0},
      {RoiPipeline::Point{0.0, 150.0}, std::nullopt, 100.0, 0.0},
      {RoiPipeline::Point{0.0, 150.0}, shoulder, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(roi._height_score(c.wrist, c.shoulder, c.sw), c.want);
  }

  // A waist depth not below the sweet depth makes the score a step.
  cfg["present_waist_below_sw"] = 0.5;
  const RoiPipeline step(cfg);
  EXPECT_EQ(step._height_score(RoiPipeline::Point{0.0, 150.0}, shoulder, 100.0), 1.0);
  EXPECT_EQ(step._height_score(RoiPipeline::Point{0.0, 150.1}, shoulder, 100.0), 0.0);

  EXPECT_EQ(RoiPipeline::_shoulder_width_raw(RoiPipeline::Point{1, 2}, RoiPipeline::Point{4, 6}),
            5.0);
  EXPECT_EQ(RoiPipeline::_shoulder_width_raw(std::nullopt, RoiPipeline::Point{4, 6}), 0.0);
}

TEST_F(RoiPipelineTest, NoScoresNoChoiceNoCropNoLog) {
  EXPECT_EQ(frame(1000, 0.0, 0.0), std::nullopt);
  EXPECT_FALSE(roi.hand_presented());
  EXPECT_EQ(to_text(roi.state()), "no_hand");
  // The first positive score chooses at once, even below the enter threshold.
  EXPECT_EQ(frame(1033, 0.5, 0.0), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RoiPipelineTest, PresentsAcquiringSquareOnTheWristAndLogsOnce) {
  const auto r = frame(1000, 0.75, 0.75);  // a tie goes to the left
  ASSERT_TRUE(r);
  EXPECT_EQ(lower_text(r->active_hand), "left");
  EXPECT_EQ(to_text(r->mode), "acquiring");
  EXPECT_EQ(r->left_score, 0.75);
  EXPECT_EQ(r->right_score, 0.75);
  // Left wrist at (700, 225): the 300 px net around it.
  EXPECT_EQ(r->crop_bounds(), (std::array<int, 4>{550, 75, 300, 300}));
  EXPECT_TRUE(roi.hand_presented());
  EXPECT_EQ(to_text(roi.state()), "acquiring");
  frame(1033, 0.75, 0.75);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO: ROI: NO_HAND -> presented (hand=left score=0.75)"});
}

TEST_F(RoiPipelineTest, EnterAndExitThresholds) {
  EXPECT_EQ(frame(1000, 0.5, 0.0), std::nullopt);  // below enter
  EXPECT_TRUE(frame(1033, 0.75, 0.0));             // exactly enter
  EXPECT_TRUE(frame(1066, 0.25, 0.0));             // exactly exit: stays
  EXPECT_EQ(frame(1100, 0.24, 0.0), std::nullopt);
  EXPECT_EQ(to_text(roi.state()), "no_hand");
  EXPECT_EQ(frame(1133, 0.5, 0.0), std::nullopt);  // in no_hand the enter threshold again
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO: ROI: NO_HAND -> presented (hand=left score=0.75)",
                             "INFO: ROI: acquiring -> NO_HAND",
                         }));
}

TEST_F(RoiPipelineTest, SwitchTiming) {
  // Each step: stamp, left and right scores, then the active hand expected.
  struct Step {
    std::int64_t ts;
    double left, right;
    const char* want;
  };
  struct Case {
    const char* name;
    double duration_ms;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"zero delay: second leading frame",
       0,
       {{1000, 1.0, 0.5, "left"}, {1033, 0.5, 1.0, "left"}, {1066, 0.5, 1.0, "right"}}},
      {"fires at exactly the delay",
       300,
       {{1000, 1.0, 0.5, "left"},
        {1100, 0.5, 1.0, "left"},
        {1399, 0.5, 1.0, "left"},
        {1400, 0.5, 1.0, "right"}}},
      {"a lead of exactly the margin clears the candidate",
       300,
       {{1000, 1.0, 0.5, "left"},
        {1100, 0.5, 1.0, "left"},
        {1200, 0.75, 1.0, "left"},
        {1400, 0.5, 1.0, "left"},
        {1699, 0.5, 1.0, "left"},
        {1700, 0.5, 1.0, "right"}}},
  };
  for (const auto& c : cases) {
    auto cfg = settings();
    cfg["hand_switch_duration_ms"] = c.duration_ms;
    RoiPipeline p(cfg);
    for (const auto& s : c.steps) {
      const auto r = p.update(scored_body(s.ts, s.left, s.right), s.ts, kW, kH);
      ASSERT_TRUE(r) << c.name << " @" << s.ts;
      EXPECT_EQ(lower_text(r->active_hand), s.want) << c.name << " @" << s.ts;
    }
  }
}

TEST_F(RoiPipelineTest, SwitchLogsAndSnapsTheWindowToTheNewWrist) {
  frame(1000, 1.0, 0.5);
  frame(1100, 0.5, 1.0);
  const auto r = frame(1400, 0.5, 1.0);
  ASSERT_TRUE(r);
  // Right wrist at (600, 200): snapped, not slid.
  EXPECT_EQ(r->crop_bounds(), (std::array<int, 4>{450, 50, 300, 300}));
  EXPECT_EQ(log.lines().back(), "INFO: ROI: hand switch left -> right  L=0.50 R=1.00");
  EXPECT_EQ(to_text(roi.state()), "acquiring");
}

TEST_F(RoiPipelineTest, InNoHandTheOtherWristTakesOverOnlyAfterTheDelay) {
  EXPECT_EQ(frame(1000, 0.5, 0.0), std::nullopt);  // left chosen, not presented
  EXPECT_EQ(frame(1100, 0.0, 1.0), std::nullopt);  // right leads: candidate
  EXPECT_EQ(frame(1399, 0.0, 1.0), std::nullopt);
  const auto r = frame(1400, 0.0, 1.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(lower_text(r->active_hand), "right");
}

TEST_F(RoiPipelineTest, SameBodyStampKeepsScoresAndSwitchProgressButReadsTheWristAnew) {
  frame(1000, 1.0, 0.5);
  roi.update(scored_body(2000, 0.5, 1.0), 1100, kW, kH);  // candidate set at 1100
  // The body record is unchanged in stamp but now says the left is raised:
  // no rescore, so the switch still completes.
  auto body = scored_body(2000, 1.0, 0.0);
  const auto r = roi.update(body, 1400, kW, kH);
  ASSERT_TRUE(r);
  EXPECT_EQ(lower_text(r->active_hand), "right");
  EXPECT_EQ(r->right_score, 1.0);
  // The window sits on the right wrist of the current record (600, 300).
  EXPECT_EQ(r->crop_bounds(), (std::array<int, 4>{450, 150, 300, 300}));
}

TEST_F(RoiPipelineTest, LosingTheControllingPersonGoesToNoHand) {
  roi.feed_detection(palm(0.5, 0.2, 60.0), 1000);
  ASSERT_TRUE(frame(1000, 1.0, 0.0));
  EXPECT_EQ(to_text(roi.state()), "tracking");
  EXPECT_EQ(roi.update(scored_body(1033, 1.0, 0.0, false), 1033, kW, kH), std::nullopt);
  EXPECT_EQ(to_text(roi.state()), "no_hand");
  EXPECT_EQ(log.lines().back(), "INFO: ROI: tracking -> NO_HAND");
  // The palm record went with it: the next presentation acquires.
  const auto r = frame(1066, 1.0, 0.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_text(r->mode), "acquiring");
}

TEST_F(RoiPipelineTest, ResetClearsEverythingAndLogsOnlyOutOfNoHand) {
  frame(1000, 0.5, 0.0);  // left chosen in no_hand
  roi.feed_detection(palm(0.5, 0.2, 60.0), 1000);
  roi.reset();
  EXPECT_TRUE(log.lines().empty());
  // The choice and the palm are gone: the right wrist is chosen afresh and
  // presents at once, acquiring.
  const auto r = frame(1033, 0.0, 1.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(lower_text(r->active_hand), "right");
  EXPECT_EQ(to_text(r->mode), "acquiring");
  roi.reset();
  EXPECT_EQ(log.lines().back(), "INFO: ROI: acquiring -> NO_HAND");
  EXPECT_FALSE(roi.hand_presented());
}

TEST_F(RoiPipelineTest, WindowSnapsThenLandsThenSmooths) {
  // Left wrist at (700, 200) with score 1; the wrist then moves right.
  auto at = [&](std::int64_t ts, double x) {
    return roi.update(body_with(ts, {{LEFT_SHOULDER, kLeftX, kShoulderY},
                                     {RIGHT_SHOULDER, kRightX, kShoulderY},
                                     {LEFT_WRIST, x, kShoulderY},
                                     {RIGHT_WRIST, kRightX, 900.0}}),
                      ts, kW, kH);
  };
  EXPECT_EQ(at(1000, 700)->crop_bounds(), (std::array<int, 4>{550, 50, 300, 300}));  // snap
  EXPECT_EQ(at(1033, 720)->crop_bounds(), (std::array<int, 4>{570, 50, 300, 300}));  // lands
  // 720 + (1 - e^-0.33) * 20 = 725.6
  EXPECT_EQ(at(1066, 740)->crop_bounds(), (std::array<int, 4>{575, 50, 300, 300}));
  EXPECT_EQ(at(1066, 900)->crop_bounds(), (std::array<int, 4>{575, 50, 300, 300}));  // same stamp
}

TEST_F(RoiPipelineTest, JumpOfMoreThanTheNetSnaps) {
  auto at = [&](std::int64_t ts, double x) {
    return roi
        .update(body_with(ts, {{LEFT_SHOULDER, kLeftX, kShoulderY},
                               {RIGHT_SHOULDER, kRightX, kShoulderY},
                               {LEFT_WRIST, x, kShoulderY},
                               {RIGHT_WRIST, kRightX, 900.0}}),
                ts, kW, kH)
        ->crop_x1;
  };
  at(1000, 200);
  at(1033, 200);
  // Exactly 300 px: slides to 200 + (1 - e^-1) * 300 = 389.6.
  EXPECT_EQ(at(1133, 500), 239);
  // 310 px: snaps onto the target.
  EXPECT_EQ(at(1233, 700), 550);
}

TEST_F(RoiPipelineTest, TrackingFollowsTheFreshPalmWithinHalfASideOfTheWrist) {
  struct Case {
    std::int64_t ts;
    double palm_x_norm, palm_y_norm;
    const char* mode;
    std::array<int, 4> want;
  };
  // Left wrist at (700, 200); palm width 60 gives a 300 px side.
  const Case cases[] = {
      {1500, 0.5, 0.25, "tracking", {490, 30, 300, 300}},   // palm at raw (640, 180)
      {1501, 0.5, 0.25, "acquiring", {550, 50, 300, 300}},  // 501 ms old
      {1100, 0.1, 0.25, "tracking", {700, 30, 300, 300}},   // raw x 1152: centre 850
      {1100, 0.5, 0.9, "tracking", {490, 200, 300, 300}},   // raw y 648: centre 350
  };
  for (const auto& c : cases) {
    RoiPipeline p(settings());
    p.feed_detection(palm(c.palm_x_norm, c.palm_y_norm, 60.0), 1000);
    const auto r = p.update(scored_body(c.ts, 1.0, 0.0), c.ts, kW, kH);
    ASSERT_TRUE(r);
    EXPECT_EQ(to_text(r->mode), c.mode) << c.ts;
    EXPECT_EQ(r->crop_bounds(), c.want) << c.palm_x_norm << "," << c.palm_y_norm;
    EXPECT_EQ(to_text(p.state()), c.mode);
  }
}

TEST_F(RoiPipelineTest, TrackingSideAndUnusableDetections) {
  auto cfg = settings();
  cfg["min_size_px"] = 400;
  cfg["max_size_px"] = 300;
  RoiPipeline p(cfg);
  p.feed_detection(palm(0.5, 0.25, 60.0), 1000);
  EXPECT_EQ(p.update(scored_body(1000, 1.0, 0.0), 1000, kW, kH)->crop_w, 400);

  HandResult no_centre = palm(0.5, 0.25, 60.0);
  no_centre.palm_center_norm.reset();
  for (const auto& h : {palm(0.5, 0.25, 60.0, false), palm(0.5, 0.25, 0.0), no_centre}) {
    RoiPipeline q(settings());
    q.feed_detection(h, 1000);
    EXPECT_EQ(to_text(q.update(scored_body(1000, 1.0, 0.0), 1000, kW, kH)->mode), "acquiring");
  }
}

TEST_F(RoiPipelineTest, SwitchWhileTrackingSnapsToTheOldPalmClampedToTheNewWrist) {
  roi.feed_detection(palm(0.45, 0.25, 60.0), 1000);  // raw (704, 180), on the left hand
  frame(1000, 1.0, 0.5);
  frame(1100, 0.5, 1.0);
  roi.feed_detection(palm(0.45, 0.25, 60.0), 1100);
  const auto r = frame(1400, 0.5, 1.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_text(r->mode), "tracking");
  EXPECT_EQ(lower_text(r->active_hand), "right");
  // Right wrist at (600, 200): the centre is clamped to x 704 (within 750).
  EXPECT_EQ(r->crop_bounds(), (std::array<int, 4>{554, 30, 300, 300}));
}

TEST(RoiPipelineMakeRoi, ShiftsIntoTheFrameThenTruncates) {
  struct Case {
    double cx, cy, size;
    int fw, fh;
    std::array<int, 4> want;
  };
  const Case cases[] = {
      {1250, 400, 300, kW, kH, {980, 250, 300, 300}},    // across the right edge
      {640, 700, 300, kW, kH, {490, 420, 300, 300}},     // across the bottom
      {20, 100, 300, kW, kH, {0, 0, 300, 300}},          // across the left and top
      {100, 100, 300, 200, kH, {0, 0, 200, 300}},        // wider than the frame
      {101.05, 100.35, 50.5, kW, kH, {75, 75, 51, 50}},  // corners truncated apart
      {640, 360, 300, 0, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto r = RoiPipeline::_make_roi(c.cx, c.cy, c.size, c.fw, c.fh, RoiMode::acquiring);
    EXPECT_EQ(r.crop_bounds(), c.want) << c.cx << "," << c.cy;
    EXPECT_EQ(to_text(r.mode), "acquiring");
    EXPECT_EQ(lower_text(r.active_hand), "none");
  }
}

TEST(RoiPipelineConfig, MissingKeyFailsNamingIt) {
  hand_testing::expect_missing_keys_fail<RoiPipeline>(
      settings(), "roi", {"acquiring_size_px", "present_enter", "hand_switch_duration_ms"});
}

TEST(RoiPipelineConfig, FrameSizeLeftAtZeroGivesAnEmptyCrop) {
  RoiPipeline p(settings());
  const auto r = p.update(scored_body(1000, 1.0, 0.0), 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->crop_bounds(), (std::array<int, 4>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace edge

namespace edge {
namespace {

TEST(RoiShippedSettings, TheShippedRoiSectionBuildsBothCropObjects) {
  const auto roi_cfg = hand_testing::shipped_roi_settings(720);
  EXPECT_NO_THROW(RoiPipeline{roi_cfg});
  EXPECT_NO_THROW(CropFollower{roi_cfg});
  EXPECT_GT(roi_cfg.at("smoothing_tau_ms").get<double>(), 0.0);
  EXPECT_GE(roi_cfg.at("present_enter").get<double>(), roi_cfg.at("present_exit").get<double>());
  EXPECT_TRUE(hand_testing::shipped_tuning().at("hand_follow").contains("fresh_max_ms"));
}

}  // namespace
}  // namespace edge
