#include "edge/pipeline/camera_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <opencv2/imgcodecs.hpp>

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

TEST(CameraStreamWorker, SizesNeverEnlargeAndRoundTheHeight) {
  struct Case {
    int w, h, width, want_w, want_h;
  };
  for (const Case& c : {Case{1920, 1080, 1280, 1280, 720}, Case{640, 480, 1280, 640, 480},
                        Case{1920, 1080, 0, 1920, 1080}, Case{1920, 1080, -1, 1920, 1080},
                        Case{1920, 1080, 854, 854, 480}}) {
    const cv::Mat out = scale_and_mirror(frame(c.w, c.h), c.width);
    EXPECT_EQ(out.cols, c.want_w) << c.width;
    EXPECT_EQ(out.rows, c.want_h) << c.width;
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

TEST(CameraStreamWorker, AFailingSinkEndsTheWorkerForGood) {
  Sink sink;
  sink.throws = true;
  testing::ColonLogCapture log("edge.camera_stream");
  CameraStreamWorker worker(sink.fn(), 0, 80);
  worker.submit(frame(64, 48), 1);
  ASSERT_TRUE(eventually([&] { return !worker.alive() && !log.lines().empty(); }));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR: Camera stream worker stopped: viewer went away. The camera "
                           "stream will deliver no more frames until the app restarts.",
                           0),
            0u);
  worker.submit(frame(64, 48), 2);
  worker.submit(frame(64, 48), 3);
  EXPECT_EQ(worker.dropped(), 0);
}

}  // namespace
}  // namespace edge
