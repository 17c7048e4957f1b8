// The media outputs' thread hand-offs under load: the mask encoder's one slot
// between the body thread, the encoder thread, the thread that stops it and
// readers of its counters, with the pipeline's one cleaner shared by a worker
// being replaced and its successor; and the video recorder's frame queue
// between the frame loop, its writer thread, the thread that ends the take
// and readers of its counts (the file's frames are checked by the recorder's
// own tests: FFmpeg's decoder threads are not instrumented). Run under
// ThreadSanitizer by scripts/tsan; in the plain build it still checks the
// counts add up.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <opencv2/core/utility.hpp>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include "edge/media/mask_worker.h"
#include "edge/media/video_frame_recorder.h"
#include "tests/testing/temp_folder.h"

namespace {

std::shared_ptr<const cv::Mat> mask(int i) {
  cv::Mat m(120, 160, CV_32FC1, cv::Scalar(0.05f));
  m(cv::Rect(40 + i % 20, 30, 60, 60)).setTo(0.9f);
  return std::make_shared<const cv::Mat>(m);
}

// OpenCV hands big image operations to TBB's worker threads, whose own
// synchronisation ThreadSanitizer cannot see (TBB is not instrumented); run
// them on the calling thread so that what is checked is our hand-offs.
class OpenCvOnCallingThreads : public ::testing::Environment {
 public:
  void SetUp() override { cv::setNumThreads(0); }
};
const auto* const kOpenCvEnvironment =
    ::testing::AddGlobalTestEnvironment(new OpenCvOnCallingThreads);

TEST(MediaHandoff, MaskSlotBetweenBodyThreadEncoderAndReaders) {
  auto filter = std::make_shared<edge::MaskFilter>();
  std::atomic<int> sent{0};
  std::atomic<bool> raw{false};
  auto sink = [&](const std::vector<unsigned char>& png, std::int64_t) {
    EXPECT_FALSE(png.empty());
    sent.fetch_add(1);
  };
  auto mode = [&] { return std::string(raw.load() ? "raw" : "clean"); };

  auto worker = std::make_unique<edge::MaskWorker>(sink, filter, mode, 0.5);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)worker->last_ms();
      (void)worker->dropped();
      (void)worker->repeats();
      (void)worker->alive();
    }
  });
  constexpr int kMasks = 400;
  std::thread body([&] {
    for (int i = 0; i < kMasks; ++i) {
      worker->submit(mask(i), i % 3 ? std::optional<double>(5.0 * i) : std::nullopt, i);
      if (i % 50 == 0) raw.store(!raw.load());
    }
  });
  body.join();
  // The pipeline rewiring the stream: the old worker stops without waiting
  // and a new one starts on the same cleaner while the old may still encode.
  auto next = std::make_unique<edge::MaskWorker>(sink, filter, mode, 0.5);
  std::thread stopper([&] { worker->stop(); });
  for (int i = 0; i < 100; ++i) next->submit(mask(i), std::nullopt, i);
  stopper.join();
  done.store(true);
  reader.join();
  EXPECT_LE(worker->dropped() + worker->repeats(), kMasks);
  EXPECT_TRUE(next->alive());
  next->stop();
  worker.reset();
  next.reset();
  EXPECT_GT(sent.load(), 0);
}

TEST(MediaHandoff, RecorderQueueBetweenFrameLoopWriterAndStop) {
  edge::testing::TempFolder dir;
  const std::string path = (dir.path() / "take.mp4").string();
  edge::VideoFrameRecorder recorder;
  recorder.start(path, 25.0, 160, 120);
  std::atomic<bool> done{false};
  std::atomic<long> accepted{0};
  std::thread frame_loop([&] {
    cv::Mat frame(120, 160, CV_8UC3);
    for (int i = 0; !done.load(); ++i) {
      frame.setTo(cv::Scalar(i % 256, 64, 128));
      (void)recorder.is_recording();
      if (recorder.write_frame(frame)) accepted.fetch_add(1);
    }
  });
  std::thread status([&] {
    while (!done.load()) {
      (void)recorder.frame_count();
      (void)recorder.dropped_count();
    }
  });
  while (accepted.load() < 200) std::this_thread::yield();
  std::optional<std::string> written;
  std::thread ender([&] { written = recorder.stop(); });
  ender.join();
  done.store(true);
  frame_loop.join();
  status.join();
  ASSERT_EQ(written, path);
  EXPECT_EQ(recorder.frame_count(), accepted.load());
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
