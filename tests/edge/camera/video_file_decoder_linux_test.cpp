// The decoder of a video file used as the camera gives OpenCV's reader's
// pictures byte for byte (so the models see the same input either way), its
// mode, the start over, and a picture still held elsewhere left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "edge/camera/video_file_decoder.h"

namespace edge {
namespace {

namespace fs = std::filesystem;

const fs::path kVideos = fs::path(QM_SHARED_DIR) / "testdata/videos";

// Every clip of the test data: 4:2:0 and 4:4:4, landscape, portrait, square, 5-30 fps.
TEST(VideoFileDecoder, SamePicturesAndModeAsOpenCvsReader) {
  if (!fs::exists(kVideos)) GTEST_SKIP() << "missing " << kVideos;
  const struct {
    const char* file;
    int frames;  // compared from the start (0: the whole clip)
  } kCases[] = {
      {"person_raises_hand_thumbs_up_720p.mp4", 60},
      {"hand_presented_open_palm_360p.mp4", 0},
      {"raised_hand_signs_pointing_up.mp4", 60},
      {"fullbody_arms_raised_short.mp4", 0},
      {"fullbody_squats.mp4", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string path = (kVideos / c.file).string();
    cv::VideoCapture reference(path, cv::CAP_FFMPEG);
    ASSERT_TRUE(reference.isOpened());
    auto decoder = open_video_file_decoder(path);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->width(), reference.get(cv::CAP_PROP_FRAME_WIDTH));
    EXPECT_EQ(decoder->height(), reference.get(cv::CAP_PROP_FRAME_HEIGHT));
    EXPECT_DOUBLE_EQ(decoder->fps(), reference.get(cv::CAP_PROP_FPS));
    EXPECT_EQ(decoder->fourcc(), reference.get(cv::CAP_PROP_FOURCC));
    cv::Mat want, got;
    int n = 0;
    while (c.frames == 0 || n < c.frames) {
      const bool more = reference.read(want);
      ASSERT_EQ(decoder->read(got), more) << "frame " << n;
      if (!more) break;
      ASSERT_EQ(got.type(), CV_8UC3);
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << "frame " << n;
      ++n;
    }
    EXPECT_GT(n, 0);
  }
}

TEST(VideoFileDecoder, StartsOverAndLeavesAHeldPictureAlone) {
  if (!fs::exists(kVideos)) GTEST_SKIP() << "missing " << kVideos;
  auto decoder = open_video_file_decoder((kVideos / "hand_presented_open_palm_360p.mp4").string());
  ASSERT_NE(decoder, nullptr);
  cv::Mat frame;
  ASSERT_TRUE(decoder->read(frame));
  const cv::Mat first = frame.clone();
  // A consumer still shows the first picture: the next read must not write into it.
  const cv::Mat held = frame;
  ASSERT_TRUE(decoder->read(frame));
  EXPECT_NE(frame.data, held.data);
  EXPECT_EQ(cv::norm(held, first, cv::NORM_INF), 0.0);
  // Nobody else holds the second picture's buffer: the third reuses it.
  const uchar* buffer = frame.data;
  ASSERT_TRUE(decoder->read(frame));
  EXPECT_EQ(frame.data, buffer);
  // To the end, then back to the first picture.
  int n = 3;
  while (decoder->read(frame)) ++n;
  EXPECT_EQ(n, 202);
  EXPECT_FALSE(decoder->read(frame));
  ASSERT_TRUE(decoder->rewind());
  ASSERT_TRUE(decoder->read(frame));
  EXPECT_EQ(cv::norm(frame, first, cv::NORM_INF), 0.0);
}

TEST(VideoFileDecoder, NoDecoderForWhatIsNoVideo) {
  const fs::path dir = fs::temp_directory_path() / "qm-video-decoder-test";
  fs::create_directories(dir);
  const fs::path text = dir / "notes.mp4";
  std::ofstream(text) << "not a video\n";
  EXPECT_EQ(open_video_file_decoder(text.string()), nullptr);
  EXPECT_EQ(open_video_file_decoder((dir / "missing.mp4").string()), nullptr);
  EXPECT_EQ(open_video_file_decoder(dir.string()), nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace edge
