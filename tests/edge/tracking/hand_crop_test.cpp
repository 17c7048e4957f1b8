/*
 * Checks how a hand's crop window is placed, from the rounding of a single box up to a follower
 * that moves the window over time. The follower starts with a fixed-size net on the wrist and
 * turns to the palm once a usable detection has been fed. Its window and last detection carry over
 * between calls, so the order of feed and crop and their timestamps decide the expected boxes.
 * Palm centres are given mirrored and normalised, so 0.45 means raw x 0.55 * 1280 = 704.
 */
#include "edge/tracking/hand_crop.h"

#include <gtest/gtest.h>

#include <cmath>

#include "edge/core/errors.h"
#include "edge/tracking/hand_tracker.h"
#include "tests/edge/tracking/hand_test_support.h"

namespace edge {
namespace {

using hand_testing::body_with;
using hand_testing::crop_settings;
using hand_testing::palm;

constexpr int kW = 1280;
constexpr int kH = 720;

// A box that would cross an edge is moved inward at full size: centre (1275, 710) gives corner
// (1175, 610), pulled back to (1080, 520). An axis shorter than the box is covered whole from 0.
TEST(BoxAround, ShiftsInsideRoundsHalvesToEvenAndCoversShortAxes) {
  struct Case {
    double wx, wy;
    int size, fw, fh;
    Box want;
  };
  const Case cases[] = {
      {100.0, 50.0, 200, kW, kH, {0, 0, 200, 200}},
      {1275.0, 710.0, 200, kW, kH, {1080, 520, 200, 200}},
      {100.5, 300.0, 200, kW, kH, {0, 200, 200, 200}},    // corner 0.5 -> 0
      {101.5, 300.0, 200, kW, kH, {2, 200, 200, 200}},    // corner 1.5 -> 2
      {102.5, 300.0, 200, kW, kH, {2, 200, 200, 200}},    // corner 2.5 -> 2
      {103.5, 300.0, 200, kW, kH, {4, 200, 200, 200}},    // corner 3.5 -> 4
      {640.0, 360.0, 800, kW, kH, {240, 0, 800, 720}},    // taller than the frame
      {-500.0, 9000.0, 200, kW, kH, {0, 520, 200, 200}},  // centre outside the frame
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_box_around(c.wx, c.wy, c.size, c.fw, c.fh), c.want) << c.wx << "," << c.wy;
  }
}

// The side is 1.25 times the shoulder distance, so 200 px gives 250 and the corner (400 - 125, 500
// - 125). The shoulders' visibility of 0.1 does not matter, but a distance of 1 px is too small to
// give a size.
TEST(WristCrop, SizedFromShoulderWidth) {
  struct Case {
    double shoulder_dx;
    std::optional<Box> want;
  };
  const Case cases[] = {
      {200.0, Box{275, 375, 250, 250}},
      {100.0, Box{320, 420, 160, 160}},  // raised to MIN_CROP_PX
      {700.0, Box{0, 0, 800, 720}},      // capped at MAX_CROP_PX, then the frame height
      {201.3, Box{274, 374, 251, 251}},  // 251.625 truncated to 251
      {1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto body = body_with(1, {{LEFT_SHOULDER, 300.0, 300.0, 0.1},
                                    {RIGHT_SHOULDER, 300.0 + c.shoulder_dx, 300.0, 0.1},
                                    {LEFT_WRIST, 400.0, 500.0, 0.9}});
    EXPECT_EQ(wrist_crop(body, HandSide::Left, kW, kH), c.want) << c.shoulder_dx;
  }
}

// The wrist gate is inclusive: 0.5 passes and 0.49 does not. Each side looks at its own wrist, so
// the left window exists while the right one is refused.
TEST(WristCrop, VisibilityGateSideAndEmptyBody) {
  auto body = body_with(1, {{LEFT_SHOULDER, 300.0, 300.0},
                            {RIGHT_SHOULDER, 500.0, 300.0},
                            {LEFT_WRIST, 400.0, 500.0, 0.5},
                            {RIGHT_WRIST, 800.0, 500.0, 0.49}});
  EXPECT_EQ(wrist_crop(body, HandSide::Left, kW, kH), (Box{275, 375, 250, 250}));
  EXPECT_EQ(wrist_crop(body, HandSide::Right, kW, kH), std::nullopt);
  body.keypoints_raw_px.at(RIGHT_WRIST)[2] = 0.5;
  EXPECT_EQ(wrist_crop(body, HandSide::Right, kW, kH), (Box{675, 375, 250, 250}));
  EXPECT_EQ(wrist_crop(BodyResult{}, HandSide::Left, kW, kH), std::nullopt);
}

BodyResult left_wrist_at(double x, double y, double vis = 0.9) {
  return body_with(1, {{LEFT_WRIST, x, y, vis}});
}

// The first call has no window to smooth from and snaps to the net, 640 - 150 = 490. The palm then
// pulls the centre by a = 0.281 of the way: 640 + 0.281 * 64 = 657.99, less 150 gives 508.
TEST(CropFollower, WorkedExampleSnapThenSmoothTowardPalm) {
  CropFollower f(crop_settings());
  EXPECT_EQ(f.crop(left_wrist_at(640, 400), HandSide::Left, kW, kH, 1000),
            (Box{490, 250, 300, 300}));
  f.feed(palm(0.45, 0.5, 60.0), 1000);
  // Target (704, 360), side 300; a = 1 - e^-0.33; centre (657.99, 388.76).
  EXPECT_EQ(f.crop(left_wrist_at(640, 400), HandSide::Left, kW, kH, 1033),
            (Box{508, 239, 300, 300}));
}

// The centre may stray from the wrist by half the side, here 150 px, so a palm detected elsewhere
// cannot carry the window off this hand.
TEST(CropFollower, PalmTargetIsClampedToTheWristAndExpiresAfterTheCacheTime) {
  struct Case {
    double palm_x_norm;
    std::int64_t crop_ts;
    Box want;  // a fresh follower snaps onto the target
  };
  const Case cases[] = {
      {0.21875, 1000, {640, 210, 300, 300}},  // palm raw x 1000, centre clamped to 790
      {0.45, 1500, {554, 210, 300, 300}},     // 500 ms old: still steers
      {0.45, 1501, {490, 250, 300, 300}},     // 501 ms: back to the net on the wrist
      {0.45, 900, {554, 210, 300, 300}},      // fed later than the frame: fresh
  };
  for (const auto& c : cases) {
    CropFollower f(crop_settings());
    f.feed(palm(c.palm_x_norm, 0.5, 60.0), 1000);
    EXPECT_EQ(f.crop(left_wrist_at(640, 400), HandSide::Left, kW, kH, c.crop_ts), c.want)
        << c.palm_x_norm << " @" << c.crop_ts;
  }
}

TEST(CropFollower, TrackingSideFollowsPalmWidthWithinLimits) {
  struct Case {
    double width;
    int side;
  };
  // Sides of 5 palm widths, kept within 224..720.
  const Case cases[] = {{60.0, 300}, {20.0, 224}, {200.0, 720}};
  for (const auto& c : cases) {
    CropFollower f(crop_settings());
    f.feed(palm(0.5, 0.5, c.width), 1000);
    const auto box = f.crop(left_wrist_at(640, 360), HandSide::Left, kW, kH, 1000);
    ASSERT_TRUE(box);
    EXPECT_EQ((*box)[2], c.side) << c.width;
  }
  // With contradictory limits the minimum wins: 5 * 60 = 300 is raised to 400 although the maximum
  // is 300.
  auto cfg = crop_settings();
  cfg["min_size_px"] = 400;
  cfg["max_size_px"] = 300;
  CropFollower f(cfg);
  f.feed(palm(0.5, 0.5, 60.0), 1000);
  EXPECT_EQ((*f.crop(left_wrist_at(640, 360), HandSide::Left, kW, kH, 1000))[2], 400);
}

TEST(CropFollower, JumpOfMoreThanANetSnapsAndStoresTheStamp) {
  // Exactly 300 px: smoothed (a = 1 - e^-1 = 0.632 after 100 ms).
  CropFollower f(crop_settings());
  f.crop(left_wrist_at(300, 360), HandSide::Left, kW, kH, 1000);
  EXPECT_EQ(f.crop(left_wrist_at(600, 360), HandSide::Left, kW, kH, 1100),
            (Box{340, 210, 300, 300}));  // centre 300 + 189.6

  // 300.01 px: snapped; the next step measures from the snap's stamp.
  CropFollower g(crop_settings());
  // The limit is the net's side and must be exceeded, so a hundredth of a pixel decides between
  // smoothing and snapping. Without the stored stamp the last step would count as 200 ms and
  // overshoot 513.
  g.crop(left_wrist_at(300, 360), HandSide::Left, kW, kH, 1000);
  EXPECT_EQ(g.crop(left_wrist_at(600.01, 360), HandSide::Left, kW, kH, 1100),
            (Box{450, 210, 300, 300}));
  EXPECT_EQ(g.crop(left_wrist_at(700.01, 360), HandSide::Left, kW, kH, 1200),
            (Box{513, 210, 300, 300}));  // 600.01 + 0.632 * 100
}

// A step without positive elapsed time has factor 0, so the window stays put even though the wrist
// moved 60 px. Had the reference remained at 1000, the last call would not move it either.
TEST(CropFollower, RepeatedOrEarlierStampsLeaveTheWindow) {
  CropFollower f(crop_settings());
  f.crop(left_wrist_at(640, 400), HandSide::Left, kW, kH, 1000);
  EXPECT_EQ(f.crop(left_wrist_at(700, 400), HandSide::Left, kW, kH, 1000),
            (Box{490, 250, 300, 300}));
  // An earlier stamp: factor 0, and the reference moves back to 900.
  EXPECT_EQ(f.crop(left_wrist_at(700, 400), HandSide::Left, kW, kH, 900),
            (Box{490, 250, 300, 300}));
  // 100 ms after 900: 640 + 0.632 * 60 = 677.9.
  EXPECT_EQ(f.crop(left_wrist_at(700, 400), HandSide::Left, kW, kH, 1000),
            (Box{528, 250, 300, 300}));
}

TEST(CropFollower, UnusableFeedsKeepTheLastDetection) {
  HandResult no_centre = palm(0.1, 0.5, 60.0);
  no_centre.palm_center_norm.reset();
  // Flag false, zero width and a missing centre. A palm at 0.1 would be held at centre 790 and
  // give corner 640; the expected 554 = 704 - 150 shows that the earlier palm still steers.
  const HandResult unusable[] = {palm(0.1, 0.5, 60.0, false), palm(0.1, 0.5, 0.0), no_centre};
  for (const auto& h : unusable) {
    CropFollower f(crop_settings());
    f.feed(palm(0.45, 0.5, 60.0), 1000);
    f.feed(h, 1010);
    EXPECT_EQ(f.crop(left_wrist_at(640, 400), HandSide::Left, kW, kH, 1020),
              (Box{554, 210, 300, 300}));
  }
}

TEST(CropFollower, UnseenWristResetsWindowAndDetection) {
  CropFollower f(crop_settings());
  f.feed(palm(0.45, 0.5, 60.0), 1000);
  f.crop(left_wrist_at(640, 400), HandSide::Left, kW, kH, 1000);
  // Just below the gate. The palm is 10 ms old and would otherwise stay valid for the next call.
  EXPECT_EQ(f.crop(left_wrist_at(640, 400, 0.49), HandSide::Left, kW, kH, 1010), std::nullopt);
  // Detection and window are gone: a net snapped on the wrist.
  EXPECT_EQ(f.crop(left_wrist_at(100, 100, 0.5), HandSide::Left, kW, kH, 1020),
            (Box{0, 0, 300, 300}));
  EXPECT_EQ(f.crop(BodyResult{}, HandSide::Left, kW, kH, 1030), std::nullopt);

  f.feed(palm(0.45, 0.5, 60.0), 1040);
  // Without the reset the palm fed 10 ms before the crop would put the corner at (554, 210)
  // instead of the wrist's (490, 250).
  f.reset();
  EXPECT_EQ(f.crop(left_wrist_at(640, 400), HandSide::Left, kW, kH, 1050),
            (Box{490, 250, 300, 300}));
}

TEST(CropFollower, MissingKeyFailsConstructionNamingIt) {
  hand_testing::expect_missing_keys_fail<CropFollower>(
      hand_testing::crop_settings(), "roi", {"acquiring_size_px", "hand_result_cache_ms"});
}

TEST(CropFollower, ZeroTimeConstantFollowsTheTarget) {
  auto cfg = crop_settings();
  // A zero constant cannot be a divisor in the smoothing exponent; it means no smoothing. The 60
  // px move is far below the 300 px snap limit, so reaching 700 - 150 = 550 in one step comes from
  // this setting.
  cfg["smoothing_tau_ms"] = 0;
  CropFollower f(cfg);
  f.crop(left_wrist_at(640, 400), HandSide::Left, kW, kH, 1000);
  EXPECT_EQ(f.crop(left_wrist_at(700, 400), HandSide::Left, kW, kH, 1033),
            (Box{550, 250, 300, 300}));
}

}  // namespace
}  // namespace edge
