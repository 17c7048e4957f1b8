#include "edge/pipeline/camera_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/edge/pipeline/pipeline_fixture.h"

namespace edge {
namespace {

using testing::eventually;

// What the sink received, and a gate the sink can be held at.
struct Sink {
  std::mutex mutex;
  std::vector<std::pair<cv::Mat, std::int64_t>> pictures;
  std::shared_future<void> hold;
  bool throws = false;

  FrameSink fn() {
    return [this](const std::vector<unsigned char>& jpeg, std::int64_t ts) {
      if (hold.valid()) hold.wait();
      if (throws) throw std::runtime_error("viewer went away");
      std::lock_guard<std::mutex> lock(mutex);
      pictures.emplace_back(cv::imdecode(jpeg, cv::IMREAD_COLOR), ts);
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return pictures.size();
  }
};

cv::Mat frame(int w, int h) { return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(50)); }

// Each channel its own ramp or pattern, none symmetric about the middle
// column: a picture left unmirrored, or with red and blue swapped, is far
// from the expected one, while JPEG's own loss stays small.
cv::Mat asymmetric_picture(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(
          static_cast<unsigned char>(255 * x / w), static_cast<unsigned char>(255 * y / h),
          static_cast<unsigned char>(40 + 100 * x / w + ((x / 64 + y / 64) % 2) * 60));
    }
  }
  return m;
}

// Mean difference per channel value at quality 90 (mostly 4:2:0's blur of
// the red squares' edges); a wrong picture is more than 30 off.
constexpr double kJpegLoss = 5.0;

double mean_abs_error(const cv::Mat& a, const cv::Mat& b) {
  const cv::Scalar per_channel = cv::mean(cv::abs(a - b) + cv::abs(b - a));
  return (per_channel[0] + per_channel[1] + per_channel[2]) / 3.0;
}

cv::Mat flipped(const cv::Mat& m) {
  cv::Mat out;
  cv::flip(m, out, 1);
  return out;
}

TEST(CameraStreamWorker, SizesNeverEnlargeAndRoundTheHeight) {
  struct Case {
    int w, h, width, want_w, want_h;
  };
  for (const Case& c : {Case{1920, 1080, 1280, 1280, 720}, Case{640, 480, 1280, 640, 480},
                        Case{1920, 1080, 0, 1920, 1080}, Case{1920, 1080, -1, 1920, 1080},
                        Case{1920, 1080, 854, 854, 480}}) {
    EXPECT_EQ(stream_picture_size(cv::Size(c.w, c.h), c.width), cv::Size(c.want_w, c.want_h))
        << c.width;
    // What the worker delivers has that size.
    Sink sink;
    CameraStreamWorker worker(sink.fn(), c.width, 80);
    worker.submit(frame(c.w, c.h), 1);
    ASSERT_TRUE(eventually([&] { return sink.count() == 1; })) << c.width;
    EXPECT_EQ(sink.pictures[0].first.size(), cv::Size(c.want_w, c.want_h)) << c.width;
  }
}

TEST(CameraStreamWorker, DeliversTheMirrorImage) {
  Sink sink;
  CameraStreamWorker worker(sink.fn(), 0, 95);
  EXPECT_EQ(worker.last_ms(), 0.0);
  EXPECT_EQ(worker.dropped(), 0);
  cv::Mat f = frame(320, 240);
  f(cv::Rect(0, 100, 20, 40)).setTo(cv::Scalar::all(255));  // a bright spot on the left edge
  worker.submit(f, 1234);
  ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));
  const cv::Mat& got = sink.pictures[0].first;
  EXPECT_EQ(sink.pictures[0].second, 1234);
  EXPECT_GT(got.at<cv::Vec3b>(120, 310)[0], 200);
  EXPECT_LT(got.at<cv::Vec3b>(120, 10)[0], 100);
  EXPECT_EQ(f.at<cv::Vec3b>(120, 10)[0], 255);  // the submitted frame is never written
  EXPECT_GT(worker.last_ms(), 0.0);
}

// The whole picture, at the camera's size and scaled, through frames that
// follow one another on the same worker (its buffers are reused), and a
// frame that is a view into a wider one.
TEST(CameraStreamWorker, ThePictureIsTheMirroredFrameWithinJpegLoss) {
  const cv::Mat big = asymmetric_picture(1280, 720);
  const cv::Mat small = asymmetric_picture(333, 201);  // odd sizes: partial blocks
  cv::Mat wide(201, 400, CV_8UC3, cv::Scalar(0, 0, 255));
  small.copyTo(wide(cv::Rect(30, 0, 333, 201)));
  const cv::Mat view = wide(cv::Rect(30, 0, 333, 201));

  Sink sink;
  CameraStreamWorker worker(sink.fn(), 0, 90);
  for (const cv::Mat* f : {&big, &small, &big, &view}) {
    const std::size_t before = sink.count();
    worker.submit(*f, 1);
    ASSERT_TRUE(eventually([&] { return sink.count() == before + 1; }));
  }
  const cv::Mat* want[] = {&big, &small, &big, &small};
  for (std::size_t i = 0; i < 4; ++i) {
    const cv::Mat& got = sink.pictures[i].first;
    ASSERT_EQ(got.size(), want[i]->size()) << i;
    EXPECT_LT(mean_abs_error(got, flipped(*want[i])), kJpegLoss) << i;
    EXPECT_GT(mean_abs_error(got, *want[i]), 30.0) << i;  // not the unmirrored frame
    cv::Mat swapped;
    cv::cvtColor(flipped(*want[i]), swapped, cv::COLOR_BGR2RGB);
    EXPECT_GT(mean_abs_error(got, swapped), 30.0) << i;  // nor red and blue exchanged
  }
  // The settings are OpenCV's encoder's (quality, 4:2:0, baseline, the
  // standard tables): it gives the same picture.
  std::vector<unsigned char> opencv;
  ASSERT_TRUE(cv::imencode(".jpg", flipped(big), opencv, {cv::IMWRITE_JPEG_QUALITY, 90}));
  EXPECT_EQ(cv::norm(sink.pictures[0].first, cv::imdecode(opencv, cv::IMREAD_COLOR), cv::NORM_INF),
            0.0);

  Sink scaled_sink;
  CameraStreamWorker scaled(scaled_sink.fn(), 854, 90);
  scaled.submit(asymmetric_picture(1920, 1080), 2);
  ASSERT_TRUE(eventually([&] { return scaled_sink.count() == 1; }));
  cv::Mat want_scaled;
  cv::resize(asymmetric_picture(1920, 1080), want_scaled, cv::Size(854, 480), 0, 0, cv::INTER_AREA);
  EXPECT_LT(mean_abs_error(scaled_sink.pictures[0].first, flipped(want_scaled)), kJpegLoss);
}

TEST(CameraStreamWorker, OneSlotNewestWins) {
  Sink sink;
  auto gate = std::make_shared<std::promise<void>>();
  sink.hold = gate->get_future().share();
  CameraStreamWorker worker(sink.fn(), 0, 80);
  worker.submit(frame(64, 48), 1);
  // Wait until the worker took the first frame (the slot is free again).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  worker.submit(frame(64, 48), 2);
  worker.submit(frame(64, 48), 3);
  worker.submit(frame(64, 48), 4);
  EXPECT_EQ(worker.dropped(), 2);
  gate->set_value();
  ASSERT_TRUE(eventually([&] { return sink.count() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink.count(), 2u);
  EXPECT_EQ(sink.pictures[1].second, 4);
}

TEST(CameraStreamWorker, StopDeliversTheFrameInHandOnly) {
  Sink sink;
  auto gate = std::make_shared<std::promise<void>>();
  sink.hold = gate->get_future().share();
  CameraStreamWorker worker(sink.fn(), 0, 80);
  worker.submit(frame(64, 48), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  worker.submit(frame(64, 48), 2);  // waits in the slot
  worker.stop();
  EXPECT_FALSE(worker.alive());
  gate->set_value();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink.count(), 1u);
  EXPECT_EQ(sink.pictures[0].second, 1);

  CameraStreamWorker idle(sink.fn(), 0, 80);
  idle.stop();
  EXPECT_FALSE(idle.alive());
}

// A sink that throws, and a picture the encoder refuses (libjpeg's limit is
// 65500 pixels a side, reported in its own words): either ends the worker.
TEST(CameraStreamWorker, AFailingSinkOrEncoderEndsTheWorkerForGood) {
  struct Case {
    bool sink_throws;
    cv::Size size;
    const char* error;
  };
  for (const Case& c :
       {Case{true, {64, 48}, "viewer went away"},
        Case{false,
             {70000, 2},
             "cv2.imencode failed on the camera frame (Maximum supported image dimension is "
             "65500 pixels)"}}) {
    Sink sink;
    sink.throws = c.sink_throws;
    testing::ColonLogCapture log("edge.camera_stream");
    CameraStreamWorker worker(sink.fn(), 0, 80);
    worker.submit(frame(c.size.width, c.size.height), 1);
    ASSERT_TRUE(eventually([&] { return !worker.alive() && !log.lines().empty(); })) << c.error;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(std::string("ERROR: Camera stream worker stopped: ") + c.error +
                                 ". The camera stream will deliver no more frames until the app "
                                 "restarts.",
                             0),
              0u)
        << lines[0];
    worker.submit(frame(64, 48), 2);
    worker.submit(frame(64, 48), 3);
    EXPECT_EQ(worker.dropped(), 0);
    EXPECT_EQ(sink.count(), 0u);
  }
}

}  // namespace
}  // namespace edge
