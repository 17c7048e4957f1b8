/*
 * Checks the pixel, screen-fraction, camera and avatar coordinate conversions against values
 * worked by hand. Conversions that come in pairs are also run forth and back, so a changed sign or
 * centre in one half shows up against the other. EXPECT_EQ is used where the arithmetic is exact
 * in doubles, EXPECT_NEAR where rounding may remain. Points of varying length are passed in to fix
 * which components are read and which may be absent.
 */
#include "edge/core/coords.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

using edge::Point;

namespace {

using Pair = std::pair<double, double>;
using Triple = std::array<double, 3>;

TEST(CoordsTest, MirrorIsItsOwnInverseAndCarriesExtraComponents) {
  EXPECT_EQ(edge::mirror_x_px(0, 640), 640.0);
  EXPECT_EQ(edge::mirror_x_px(640, 640), 0.0);
  EXPECT_EQ(edge::mirror_x_px(100.5, 640), 539.5);
  EXPECT_EQ(edge::mirror_x_px(edge::mirror_x_px(123.25, 640), 640), 123.25);

  // The third component, 0.9, must come through unchanged while x becomes 640 - 10 = 630. The
  // input is compared again afterwards because the function returns a new list and must not alter
  // its argument.
  const std::vector<Point> in = {{10, 20, 0.9}};
  auto out = edge::mirror_points_px(in, 640);
  EXPECT_EQ(out, (std::vector<Point>{{630.0, 20, 0.9}}));
  EXPECT_EQ(in, (std::vector<Point>{{10, 20, 0.9}}));
  EXPECT_TRUE(edge::mirror_points_px({}, 640).empty());
  // One empty point fails the whole call, even though the point before it is valid.
  EXPECT_THROW(edge::mirror_points_px({{1, 2}, {}}, 640), edge::IndexError);
}

// The x fraction is mirrored, 1 - x / w, while y / h is not. For (-10, 500) in 640 by 480 that
// gives 1 + 0.015625 and 500 / 480, both beyond 1 and both kept, so callers must expect values
// outside 0 to 1.
TEST(CoordsTest, ScreenFractionsAreNotClamped) {
  struct Case {
    double x, y;
    int w, h;
    Pair frac;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 640, 480, {1.0, 0.0}},
                                         {640, 480, 640, 480, {0.0, 1.0}},
                                         {-10, 500, 640, 480, {1.015625, 1.0416666666666667}}}) {
    EXPECT_EQ(edge::raw_px_to_screen_frac(c.x, c.y, c.w, c.h), c.frac) << c.x << "," << c.y;
  }
  EXPECT_EQ(edge::screen_frac_to_raw_px(1.0, 0.0, 640, 480), Pair(0.0, 0.0));
  for (double x : {0.0, 1.0, 317.3, 639.99}) {
    auto f = edge::raw_px_to_screen_frac(x, 211.7, 640, 480);
    auto back = edge::screen_frac_to_raw_px(f.first, f.second, 640, 480);
    EXPECT_NEAR(back.first, x, 1e-9);
    EXPECT_NEAR(back.second, 211.7, 1e-9);
  }
}

TEST(CoordsTest, PinholeWithThePrincipalPointAtTheExactCentre) {
  EXPECT_EQ(edge::px_to_ray(320, 240, 640, 480, 600, 600), (Triple{0.0, 0.0, 1.0}));
  EXPECT_EQ(edge::cam_to_px({0, 0, 2}, 640, 480, 600, 600), Pair(320.0, 240.0));
  // A point behind the camera is still projected: 600 * 0.1 / -1 + 320 = 260.
  EXPECT_EQ(edge::cam_to_px({0.1, 0, -1}, 640, 480, 600, 600), Pair(260.0, 240.0));
  EXPECT_EQ(edge::cam_to_px({0.1, 0, -1, 99}, 640, 480, 600, 600), Pair(260.0, 240.0));

  // Scaling the ray by any nonzero depth must land on the same pixel, since the division by z
  // cancels it. The two focal lengths differ so that swapping them would show.
  auto ray = edge::px_to_ray(100.25, 400.5, 640, 480, 612.0, 598.0);
  auto px = edge::cam_to_px({ray[0] * 2.5, ray[1] * 2.5, 2.5}, 640, 480, 612.0, 598.0);
  EXPECT_NEAR(px.first, 100.25, 1e-9);
  EXPECT_NEAR(px.second, 400.5, 1e-9);
}

TEST(CoordsTest, DivisionsByZeroAndShortPointsAreErrors) {
  EXPECT_THROW(edge::raw_px_to_screen_frac(1, 1, 0, 480), edge::ZeroDivisionError);
  EXPECT_THROW(edge::raw_px_to_screen_frac(1, 1, 640, 0), edge::ZeroDivisionError);
  EXPECT_THROW(edge::px_to_ray(1, 1, 640, 480, 0.0, 600), edge::ZeroDivisionError);
  EXPECT_THROW(edge::px_to_ray(1, 1, 640, 480, 600, -0.0), edge::ZeroDivisionError);
  EXPECT_THROW(edge::cam_to_px({0, 0, 0}, 640, 480, 600, 600), edge::ZeroDivisionError);
  EXPECT_THROW(edge::cam_to_px({0, 0}, 640, 480, 600, 600), edge::IndexError);
  EXPECT_THROW(edge::camera_to_unity(Point{1, 2}), edge::IndexError);
  EXPECT_THROW(edge::shoulder_width(Point{1}, Point{1, 2}), edge::IndexError);
  // Seventeen points end at index 16, one short of the index 17 that palm_width reads.
  std::vector<Point> hand(17, Point{0, 0});
  EXPECT_THROW(edge::palm_width(hand), edge::IndexError);
}

TEST(CoordsTest, FractionsToPixelsRoundHalfToEven) {
  struct Case {
    double frac;
    int size;
    long long px;
  };
  // Ties go to the even neighbour: 0.5 * 5 = 2.5 gives 2, 0.5 * 7 = 3.5 gives 4, and -2.5 gives
  // -2.
  for (const Case& c : std::vector<Case>{{0.5, 5, 2},
                                         {0.5, 7, 4},
                                         {0.0025, 1000, 2},
                                         {0.0075, 1000, 8},
                                         {0.15, 1080, 162},
                                         {-0.5, 5, -2}}) {
    EXPECT_EQ(edge::frac_of_height_px(c.frac, c.size), c.px) << c.frac << " x " << c.size;
    EXPECT_EQ(edge::frac_of_width_px(c.frac, c.size), c.px) << c.frac << " x " << c.size;
  }
  EXPECT_EQ(edge::frac_of_height_px_f(0.0025, 1000), 2.5);
  // 1e300 is finite, but its product with 1080 does not fit a long long, so it is refused like NaN
  // and infinity.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
    EXPECT_THROW(edge::frac_of_height_px(bad, 1080), edge::ValueError) << bad;
  }
}

TEST(CoordsTest, RulersUseXAndYOnly) {
  std::vector<Point> flat(21, Point{0, 0});
  std::vector<Point> deep(21, Point{0, 0, 0});
  flat[5] = {1, 1};
  flat[17] = {4, 5};
  // Same x and y as above, but z differs by 10. The width stays sqrt(3 * 3 + 4 * 4) = 5; counting
  // z would give about 11.2.
  deep[5] = {1, 1, 7};
  deep[17] = {4, 5, -3};
  EXPECT_EQ(edge::palm_width(flat), 5.0);
  EXPECT_EQ(edge::palm_width(deep), 5.0);
  std::vector<std::array<float, 3>> arr(21);
  arr[5] = {1, 1, 7};
  arr[17] = {4, 5, -3};
  EXPECT_EQ(edge::palm_width(arr), 5.0);

  EXPECT_EQ(edge::shoulder_width(Point{0, 0}, Point{3, 4}), 5.0);
  EXPECT_EQ(edge::shoulder_width(Point{3, 4, 0.9}, Point{0, 0}), 5.0);
}

TEST(CoordsTest, AvatarFrameNegatesAllAxes) {
  EXPECT_EQ(edge::camera_to_unity(Point{1, 2, 3}), (Triple{-1, -2, -3}));
  EXPECT_EQ(edge::camera_to_unity(edge::camera_to_unity(Triple{1, 2, 3})), (Triple{1, 2, 3}));
}

}  // namespace
