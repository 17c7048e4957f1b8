#include "edge/media/mirror.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace {

void expect_same_as_flip(const cv::Mat& src) {
  cv::Mat want;
  cv::flip(src, want, 1);
  const cv::Mat got = edge::mirror_horizontal(src);
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got.type(), want.type());
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << src.cols << "x" << src.rows;
}

// Widths around the five-pixel step and the row's last 16 bytes, where the
// vector path hands over to the pixel loop.
TEST(Mirror, MatchesFlipForEveryWidthAroundTheStep) {
  cv::RNG rng(7);
  for (int w : {1, 2, 4, 5, 6, 7, 9, 10, 11, 12, 15, 16, 17, 31, 640, 1279, 1280, 1281}) {
    for (int h : {1, 3}) {
      cv::Mat src(h, w, CV_8UC3);
      rng.fill(src, cv::RNG::UNIFORM, 0, 256);
      expect_same_as_flip(src);
    }
  }
}

// A view into a wider picture: rows are not back to back, and the bytes
// beside the view must not be read into the result.
TEST(Mirror, ViewIntoAWiderPictureAndOtherTypes) {
  cv::RNG rng(11);
  cv::Mat wide(40, 300, CV_8UC3);
  rng.fill(wide, cv::RNG::UNIFORM, 0, 256);
  expect_same_as_flip(wide(cv::Rect(13, 5, 251, 30)));
  for (int type : {CV_8UC1, CV_8UC4, CV_32FC3}) {
    cv::Mat src(9, 23, type);
    rng.fill(src, cv::RNG::UNIFORM, 0, 200);
    expect_same_as_flip(src);
  }
}

}  // namespace
