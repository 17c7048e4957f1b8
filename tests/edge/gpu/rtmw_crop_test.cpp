/*
 * Checks the crop-box arithmetic with hand-worked boxes: shrinking a box by the padding the
 * wrapper adds back, growing it to an aspect ratio, moving it into the frame, and building one
 * from scored keypoints. The keypoint box is expected to come out already fitted and clamped.
 */
#include "edge/gpu/rtmw_crop.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"

namespace edge::rtmw_crop {
namespace {

void expect_box(const Box& got, const Box& want, double tol = 1e-9) {
  EXPECT_NEAR(got.x1, want.x1, tol);
  EXPECT_NEAR(got.y1, want.y1, tol);
  EXPECT_NEAR(got.x2, want.x2, tol);
  EXPECT_NEAR(got.y2, want.y2, tol);
}

TEST(RtmwCrop, DeflateIsUndoneByTheWrappersPadding) {
  const Box in{100, 100, 225, 350};
  // 125 x 250 divided by 1.25 is 100 x 200 about the same centre, (162.5, 225).
  const Box out = deflate(in);
  expect_box(out, {112.5, 125, 212.5, 325});
  const double cx = (out.x1 + out.x2) / 2, cy = (out.y1 + out.y2) / 2;
  const double hw = (out.x2 - out.x1) * RTMLIB_PADDING / 2, hh = (out.y2 - out.y1) * 1.25 / 2;
  expect_box({cx - hw, cy - hh, cx + hw, cy + hh}, in);
  EXPECT_THROW(deflate(in, 0.0), ZeroDivisionError);
}

TEST(RtmwCrop, FitAspectGrowsOnlyTheShortSide) {
  struct Case {
    Box in;
    Box want;
  };
  // At 0.75, 100 x 400 needs a width of 300 and grows 100 px on each side, while 400 x 100 needs a
  // height of 533.3. A box already at the ratio and an empty box stay as they are.
  const Case cases[] = {
      {{0, 0, 100, 400}, {-100, 0, 200, 400}},
      {{0, 0, 400, 100}, {0, -216.66666666666666, 400, 316.66666666666666}},
      {{0, 0, 300, 400}, {0, 0, 300, 400}},
      {{50, 50, 50, 50}, {50, 50, 50, 50}},
  };
  for (const Case& c : cases) expect_box(fit_aspect(c.in, 0.75), c.want);
  EXPECT_THROW(fit_aspect({0, 0, 10, 10}, 0.0), ZeroDivisionError);
}

TEST(RtmwCrop, ClampShiftsFirstAndCutsOnlyAnAxisThatCannotFit) {
  struct Case {
    Box in;
    Box want;
  };
  // The second box lies 260 px past the right edge and 220 px past the bottom, so it moves by that
  // much and keeps its 300 x 400. The third is 900 wide, more than 640, so only its width is cut.
  const Case cases[] = {
      {{-50, 10, 250, 410}, {0, 10, 300, 410}},
      {{600, 300, 900, 700}, {340, 80, 640, 480}},
      {{-100, 0, 800, 400}, {0, 0, 640, 400}},
      {{200, 0, 840, 100}, {0, 0, 640, 100}},    // exactly the frame width
      {{-900, 0, -260, 100}, {0, 0, 640, 100}},  // exactly the frame width, outside
      {{-500, -500, -400, -400}, {0, 0, 100, 100}},
  };
  for (const Case& c : cases) expect_box(clamp_to_frame(c.in, 640, 480), c.want);
}

TEST(RtmwCrop, BodyBoxCountsPointsAtTheCutAndNeedsMinPoints) {
  const std::vector<std::array<double, 2>> px = {{100, 100}, {200, 300}, {150, 200}, {900, 900}};
  const std::vector<double> sc = {0.5, 0.9, 0.3, 0.1};
  // Three points pass, as a score of 0.3 equals the cut, which is one short of the 4 required.
  EXPECT_FALSE(body_box_from_keypoints(px, sc, 0.3, 1.0, 4, 0.75, 1280, 720));
  const auto box = body_box_from_keypoints(px, sc, 0.3, 1.2, 3, 0.75, 1280, 720);
  ASSERT_TRUE(box);
  // Span 100 x 200 grown by 1.2 -> 120 x 240 about (150, 200); already at 0.75
  // after the width grows to 180.
  expect_box(*box, {60, 80, 240, 320});
  // Pairing stops at the shorter sequence: the fourth point has no score.
  const std::vector<double> three = {0.9, 0.9, 0.9};
  const auto short_scores = body_box_from_keypoints(px, three, 0.5, 1.0, 1, 0.75, 1280, 720);
  ASSERT_TRUE(short_scores);
  // The first three points span 100 x 200, widened to 150 about x = 150, so x2 is 225. Including
  // (900, 900) would push it far past 300.
  EXPECT_LE(short_scores->x2, 300.0);
}

TEST(RtmwCrop, BodyBoxOfOnePointIsAZeroBoxMovedInside) {
  const auto box = body_box_from_keypoints({{-20, 50}}, {1.0}, 0.5, 1.5, 1, 0.75, 640, 480);
  ASSERT_TRUE(box);
  expect_box(*box, {0, 50, 0, 50});
  // A minimum of 0 lets an empty selection past the count check, and no box can be made from no
  // points.
  EXPECT_THROW(body_box_from_keypoints({{1, 1}}, {0.0}, 0.5, 1.0, 0, 0.75, 640, 480), ValueError);
}

}  // namespace
}  // namespace edge::rtmw_crop
