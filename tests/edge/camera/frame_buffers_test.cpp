// The capture's frame buffers: a buffer comes back for the next read only
// once every other holder has let go of it, whole or through a view.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "edge/camera/capture_device.h"

namespace edge {
namespace {

// What a read does with the buffer it is given.
void read_into(cv::Mat& buffer, int value) {
  buffer.create(4, 6, CV_8UC3);
  buffer.setTo(cv::Scalar::all(value));
}

TEST(FrameBuffers, ABufferReturnsOnlyOnceNoOneElseHoldsIt) {
  FrameBuffers buffers(2);
  cv::Mat& first = buffers.next();
  read_into(first, 1);
  cv::Mat whole = first;  // a consumer holds the frame
  cv::Mat& second = buffers.next();
  ASSERT_NE(second.data, whole.data);
  read_into(second, 2);
  cv::Mat view = second(cv::Rect(1, 1, 2, 2));  // another holds a corner of it
  const uchar* const second_pixels = second.data;

  // Both held: a new buffer, and the held pixels stay as they were.
  cv::Mat& third = buffers.next();
  EXPECT_TRUE(third.empty());
  read_into(third, 3);
  EXPECT_EQ(cv::norm(whole, cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(1)), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(view, cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(2)), cv::NORM_INF), 0.0);
  cv::Mat held_third = third;

  // The view let go: its buffer is read into again, not a new one.
  view.release();
  cv::Mat& again = buffers.next();
  EXPECT_EQ(again.data, second_pixels);
  read_into(again, 4);
  cv::Mat held_again = again;
  // The buffer that replaced a held one is in the pool like the others.
  const uchar* const third_pixels = held_third.data;
  held_third.release();
  EXPECT_EQ(buffers.next().data, third_pixels);
  EXPECT_EQ(cv::norm(whole, cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(1)), cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace edge
