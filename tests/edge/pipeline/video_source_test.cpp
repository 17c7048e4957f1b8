// The video-file capture source the pipeline runs on in tests and without a
// camera: the file's own mode, its pacing on an injected clock, the start
// over at the end, and the developer variable that chooses it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <set>

#include "edge/camera/capture_device_video.h"
#include "edge/core/errors.h"

namespace edge {
namespace {

namespace fs = std::filesystem;

const fs::path kClip =
    fs::path(QM_SHARED_DIR) / "testdata/videos/person_raises_hand_thumbs_up_720p.mp4";

// Seconds that move only when the source sleeps (or the test says so).
struct Clock {
  double now = 100.0;
  std::vector<double> sleeps;
  VideoFileCapture open() {
    return VideoFileCapture(
        kClip.string(), [this] { return now; },
        [this](double s) {
          sleeps.push_back(s);
          now += s;
        });
  }
};

TEST(VideoSource, ReportsTheFilesModeAndRefusesChanges) {
  if (!fs::exists(kClip)) GTEST_SKIP() << "missing " << kClip.parent_path();
  Clock clock;
  VideoFileCapture cap = clock.open();
  ASSERT_TRUE(cap.is_opened());
  EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_WIDTH), 1280.0);
  EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_HEIGHT), 720.0);
  EXPECT_EQ(cap.get(cv::CAP_PROP_FPS), 25.0);
  EXPECT_FALSE(cap.set(cv::CAP_PROP_FRAME_WIDTH, 1920));
  EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_WIDTH), 1280.0);
  EXPECT_EQ(cap.get(cv::CAP_PROP_BUFFERSIZE), 0.0);
  EXPECT_THROW(cap.get(cv::CAP_PROP_PAN), RuntimeError);  // no gimbal to read
  cap.release();
  EXPECT_FALSE(cap.is_opened());
  cv::Mat frame;
  EXPECT_FALSE(cap.read(frame));

  VideoFileCapture missing("/no/such/clip.mp4");
  EXPECT_FALSE(missing.is_opened());
}

TEST(VideoSource, FramesComeAtTheFilesRateWithoutBursts) {
  if (!fs::exists(kClip)) GTEST_SKIP() << "missing " << kClip.parent_path();
  Clock clock;
  VideoFileCapture cap = clock.open();
  cv::Mat a, b, c;
  ASSERT_TRUE(cap.read(a));  // the first is due at once
  ASSERT_TRUE(cap.read(b));
  ASSERT_TRUE(cap.read(c));
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_NEAR(clock.sleeps[0], 0.04, 1e-9);
  EXPECT_NEAR(clock.sleeps[1], 0.04, 1e-9);
  // Each read fills a buffer of its own: frames handed out are never reused.
  EXPECT_NE(a.data, b.data);
  EXPECT_NE(b.data, c.data);
  EXPECT_EQ(a.cols, 1280);

  clock.now += 0.5;  // a reader that fell behind
  cv::Mat d, e;
  ASSERT_TRUE(cap.read(d));
  EXPECT_EQ(clock.sleeps.size(), 2u);  // late: delivered at once
  ASSERT_TRUE(cap.read(e));
  ASSERT_EQ(clock.sleeps.size(), 3u);  // then a full period, not a catch-up burst
  EXPECT_NEAR(clock.sleeps[2], 0.04, 1e-9);
}

// A consumer still holding a frame keeps its pixels while later frames are
// read, and the frames nobody holds any more are read into again rather than
// each read taking a new buffer.
TEST(VideoSource, AHeldFrameKeepsItsPixelsAndTheOthersAreReused) {
  if (!fs::exists(kClip)) GTEST_SKIP() << "missing " << kClip.parent_path();
  Clock clock;
  VideoFileCapture cap = clock.open();
  cv::Mat held;
  ASSERT_TRUE(cap.read(held));
  const cv::Mat pixels = held.clone();
  std::set<const uchar*> buffers;
  cv::Mat frame;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(cap.read(frame)) << i;
    EXPECT_NE(frame.data, held.data) << i;
    buffers.insert(frame.data);
  }
  EXPECT_GT(cv::norm(frame, pixels, cv::NORM_INF), 0.0);  // the picture moved on
  EXPECT_EQ(cv::norm(held, pixels, cv::NORM_INF), 0.0);
  EXPECT_LE(buffers.size(), 2u);
}

TEST(VideoSource, StartsOverAtTheEnd) {
  if (!fs::exists(kClip)) GTEST_SKIP() << "missing " << kClip.parent_path();
  Clock clock;
  VideoFileCapture cap = clock.open();
  cv::Mat first;
  ASSERT_TRUE(cap.read(first));
  first = first.clone();
  cv::Mat frame;
  for (int i = 1; i < 195; ++i) ASSERT_TRUE(cap.read(frame)) << i;
  ASSERT_TRUE(cap.read(frame));  // frame 196: the first again
  EXPECT_EQ(cap.frames_read(), 196);
  EXPECT_EQ(cv::norm(first, frame, cv::NORM_INF), 0.0);
}

TEST(VideoSource, ChosenByTheDeveloperVariable) {
  unsetenv(kCameraFileVariable);
  EXPECT_FALSE(camera_file_from_env());
  setenv(kCameraFileVariable, "", 1);
  EXPECT_FALSE(camera_file_from_env());
  setenv(kCameraFileVariable, kClip.string().c_str(), 1);
  EXPECT_EQ(camera_file_from_env(), kClip.string());
  unsetenv(kCameraFileVariable);

  if (!fs::exists(kClip)) GTEST_SKIP() << "missing " << kClip.parent_path();
  const auto rows = video_file_cameras(kClip.string());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (CameraRow{"0000", "0000", "Video file " + kClip.filename().string(), 0,
                                std::nullopt}));
  EXPECT_TRUE(video_file_cameras("/no/such/clip.mp4").empty());
  EXPECT_TRUE(video_file_opener(kClip.string())(3, cv::CAP_V4L2)->is_opened());
}

}  // namespace
}  // namespace edge
