// The mask encoder thread: its one slot, its drops and repeats, the delivered
// size, the two modes, stop and failure. The worker is held in the middle of
// an encode (its mode function waits on a gate) wherever a test needs to
// know what the slot holds.
#include "edge/media/mask_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/camera_fixtures.h"

namespace edge {
namespace {

using namespace std::chrono_literals;

// What reached the sink, in order.
class Sink {
 public:
  struct Frame {
    cv::Mat image;
    std::vector<unsigned char> png;
    std::int64_t ts_ms;
  };

  // The returned function runs on the worker's thread and captures this, so the Sink must outlive
  // the worker. The throw comes before the lock, which means a refused frame leaves no record
  // behind.
  MaskWorker::FrameSink fn() {
    return [this](const std::vector<unsigned char>& png, std::int64_t ts) {
      if (throw_next) throw std::runtime_error("sink is gone");
      std::lock_guard<std::mutex> lock(_mutex);
      _frames.push_back({cv::imdecode(png, cv::IMREAD_UNCHANGED), png, ts});
      _cv.notify_all();
    };
  }
  // Waits until `n` frames arrived (true) or a second passed (false).
  bool wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, 2s, [&] { return _frames.size() >= n; });
  }
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _frames;
  }
  // Atomic because the test thread sets it while the worker's thread reads it outside the mutex.
  std::atomic<bool> throw_next{false};

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<Frame> _frames;
};

// The mode function: answers `mode`, and while `hold` is set waits inside the
// encode until `release`.
class Mode {
 public:
  // The call is counted before the wait, so wait_calls can return while the worker is still held
  // at the gate. The answer is read after the wait, so a set() made during a hold applies to the
  // held encode as well.
  MaskWorker::ModeFn fn() {
    return [this] {
      std::unique_lock<std::mutex> lock(_mutex);
      ++_calls;
      _cv.notify_all();
      _cv.wait(lock, [&] { return !_hold; });
      return _mode;
    };
  }
  void set(std::string mode) {
    std::lock_guard<std::mutex> lock(_mutex);
    _mode = std::move(mode);
  }
  // Stops the next call at the gate; a call that has already answered is not affected. Release
  // before the Rig goes out of scope, because destroying the worker joins its thread.
  void hold() {
    std::lock_guard<std::mutex> lock(_mutex);
    _hold = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _hold = false;
    }
    _cv.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
  }
  // Waits until the worker is inside its `n`th encode.
  bool wait_calls(int n) {
    // The count is never reset, so `n` counts from the construction of this Mode, not from the
    // last hold.
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, 2s, [&] { return _calls >= n; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  std::string _mode = "clean";
  bool _hold = false;
  int _calls = 0;
};

// Polls worker state that has no condition variable to wait on, such as repeats() or alive(). The
// predicate is tried before the deadline, so a condition that already holds returns without
// sleeping.
template <typename Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A centred rectangle of half the width and height over a 0.05 background: 640 x 480 gives 320 x
// 240 at (160, 120). Tests vary `inside` so that successive masks encode to different bytes and
// are not taken for repeats.
std::shared_ptr<const cv::Mat> conf(int w, int h, float inside = 0.9f) {
  cv::Mat m(h, w, CV_32FC1, cv::Scalar(0.05f));
  m(cv::Rect(w / 4, h / 4, w / 2, h / 2)).setTo(inside);
  return std::make_shared<const cv::Mat>(m);
}

// Member order matters: members are destroyed in reverse, so the worker goes first and joins while
// the sink, the mode and the filter it uses still exist.
struct Rig {
  explicit Rig(double scale = 0.5)
      : filter(std::make_shared<MaskFilter>()), worker(sink.fn(), filter, mode.fn(), scale) {}
  Sink sink;
  Mode mode;
  std::shared_ptr<MaskFilter> filter;
  MaskWorker worker;
};

TEST(MaskWorker, NewestMaskWinsTheSlotAndReplacementsAreCounted) {
  Rig rig;
  EXPECT_EQ(rig.worker.last_ms(), 0.0);
  rig.mode.hold();
  rig.worker.submit(conf(640, 480), std::nullopt, 1);
  ASSERT_TRUE(rig.mode.wait_calls(1));  // the worker holds mask 1
  rig.worker.submit(conf(640, 480, 0.7f), std::nullopt, 2);
  // Mask 1 has already left the slot, so mask 2 landed in an empty one and only mask 3 replaces
  // anything: one drop.
  rig.worker.submit(conf(640, 480, 0.8f), std::nullopt, 3);
  EXPECT_EQ(rig.worker.dropped(), 1);
  rig.mode.release();
  ASSERT_TRUE(rig.sink.wait_for(2));
  const auto frames = rig.sink.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].ts_ms, 1);
  EXPECT_EQ(frames[1].ts_ms, 3);
  EXPECT_GT(rig.worker.last_ms(), 0.0);
  EXPECT_TRUE(rig.worker.alive());
}

TEST(MaskWorker, DeliversAtTheScaleAsOneChannelPng) {
  struct Case {
    int w, h;
    double scale;
    int out_w, out_h;
  };
  // Halves go to the even neighbour, and it takes both odd heights to show it: rounding up would
  // turn 540.5 into 541, and truncating would turn 541.5 into 541.
  for (const Case& c : std::vector<Case>{{1920, 1080, 0.5, 960, 540},
                                         {1920, 1081, 0.5, 960, 540},  // 540.5 -> 540
                                         {1920, 1083, 0.5, 960, 542},  // 541.5 -> 542
                                         {640, 360, 1.0, 640, 360}}) {
    Rig rig(c.scale);
    rig.worker.submit(conf(c.w, c.h), std::nullopt, 7);
    ASSERT_TRUE(rig.sink.wait_for(1));
    const cv::Mat img = rig.sink.frames().at(0).image;
    EXPECT_EQ(img.size(), cv::Size(c.out_w, c.out_h)) << c.w << "x" << c.h << " at " << c.scale;
    EXPECT_EQ(img.type(), CV_8UC1);
    EXPECT_EQ(img.at<uchar>(c.out_h / 2, c.out_w / 2), 230);
    EXPECT_LE(img.at<uchar>(1, 1), 127);
  }
}

TEST(MaskWorker, TrailingAxisOfOneIsAcceptedThreeChannelsAreSkipped) {
  Rig rig(1.0);
  // Rows, columns, one channel axis; cv::Size puts the width first, hence 60 x 40 below.
  const int sizes[] = {40, 60, 1};
  cv::Mat three_axes(3, sizes, CV_32F, cv::Scalar(0.9f));
  rig.worker.submit(std::make_shared<const cv::Mat>(three_axes), std::nullopt, 1);
  ASSERT_TRUE(rig.sink.wait_for(1));
  EXPECT_EQ(rig.sink.frames()[0].image.size(), cv::Size(60, 40));

  rig.worker.submit(std::make_shared<const cv::Mat>(40, 60, CV_32FC3, cv::Scalar::all(0.9)),
                    std::nullopt, 2);
  // Gives the worker time to take mask 2. If it still sat in the slot, mask 3 would replace it and
  // the skip would go untested.
  std::this_thread::sleep_for(50ms);
  rig.worker.submit(conf(60, 40), std::nullopt, 3);
  ASSERT_TRUE(rig.sink.wait_for(2));
  const auto frames = rig.sink.frames();
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].ts_ms, 3);
  EXPECT_EQ(rig.mode.calls(), 2);  // the three-channel mask never got to encoding
  EXPECT_TRUE(rig.worker.alive());
}

TEST(MaskWorker, RawModeSendsTheConfidenceAndLeavesTheCleanerAlone) {
  Rig rig(0.5);
  // Reproduces the half-size mask, so the expected images can be computed without the worker.
  auto scaled = [](const cv::Mat& m) {
    cv::Mat s;
    cv::resize(m, s, cv::Size(m.cols / 2, m.rows / 2), 0, 0, cv::INTER_AREA);
    return s;
  };
  const auto clean = conf(320, 240);
  auto with_patch = std::make_shared<cv::Mat>(clean->clone());
  (*with_patch)(cv::Rect(16, 16, 42, 42)).setTo(0.9f);  // new: an anomaly to a full history
  // Another size: had the cleaner seen it, its history would start afresh.
  const cv::Mat raw_mask(100, 200, CV_32FC1, cv::Scalar(0.6f));

  // Identical frames reach the sink once, so the mode calls pace this loop instead. Each mask must
  // leave the slot before the next submit, or it would be replaced and the cleaner's history would
  // come out short.
  for (int i = 0; i < 3; ++i) {
    rig.worker.submit(clean, std::nullopt, i);
    ASSERT_TRUE(
        eventually([&] { return rig.worker.last_ms() > 0.0 && rig.mode.calls() == i + 1; }));
  }
  ASSERT_TRUE(rig.sink.wait_for(1));  // the three clean frames are the same bytes
  // Count and answer share one lock and the gate is open, so a count of 3 means the third clean
  // mask already has its mode; the switch touches later masks only.
  rig.mode.set("raw");
  rig.worker.submit(std::make_shared<const cv::Mat>(raw_mask), std::nullopt, 10);
  ASSERT_TRUE(rig.sink.wait_for(2));
  rig.mode.set("clean");
  rig.worker.submit(with_patch, std::nullopt, 11);
  ASSERT_TRUE(rig.sink.wait_for(3));
  const auto frames = rig.sink.frames();
  EXPECT_EQ(cv::countNonZero(frames[1].image != MaskFilter::to_u8(scaled(raw_mask))), 0);

  MaskFilter untouched, disturbed;
  for (int i = 0; i < 3; ++i) {
    untouched.process(scaled(*clean));
    disturbed.process(scaled(*clean));
  }
  disturbed.process(scaled(raw_mask));
  const cv::Mat want = untouched.process(scaled(*with_patch));
  // Proves that the patch tells the two histories apart; without this, the final comparison could
  // pass even if the raw mask had reached the cleaner.
  ASSERT_NE(cv::countNonZero(want != disturbed.process(scaled(*with_patch))), 0);
  EXPECT_EQ(cv::countNonZero(frames[2].image != want), 0);
}

TEST(MaskWorker, MotionReachesTheCleanerInDeliveredPixels) {
  // 960 x 540 delivered at 480 x 270: moving above 0.06 x 270 = 16.2 px/s.
  auto speckled = std::make_shared<cv::Mat>(conf(960, 540)->clone());
  (*speckled)(cv::Rect(40, 40, 8, 8)).setTo(0.9f);  // removed while still
  struct Case {
    std::optional<double> motion;
    bool moving;
  };
  // Motion is given in source pixels and halves with the mask: 30 becomes 15, still, and 34
  // becomes 17, moving. Passed on unscaled, 30 would already exceed 16.2 and fail the second case.
  for (const Case& c : std::vector<Case>{{std::nullopt, false}, {30.0, false}, {34.0, true}}) {
    Rig rig(0.5);
    rig.worker.submit(speckled, c.motion, 1);
    ASSERT_TRUE(rig.sink.wait_for(1));
    // The 8 x 8 patch at (40, 40) lands on 20 to 23 after halving, so (22, 22) lies inside it.
    EXPECT_EQ(rig.sink.frames()[0].image.at<uchar>(22, 22), c.moving ? 230 : 127)
        << c.motion.value_or(-1);
  }
}

TEST(MaskWorker, TheSameBytesAreNotSentTwice) {
  Rig rig;
  // Raw output does not depend on the cleaner's history, so the same mask gives the same bytes
  // each time.
  rig.mode.set("raw");
  const auto m = conf(640, 480);
  rig.worker.submit(m, std::nullopt, 1);
  ASSERT_TRUE(rig.sink.wait_for(1));
  rig.worker.submit(m, std::nullopt, 2);
  ASSERT_TRUE(eventually([&] { return rig.worker.repeats() == 1; }));
  rig.worker.submit(conf(640, 480, 0.5f), std::nullopt, 3);
  ASSERT_TRUE(rig.sink.wait_for(2));
  EXPECT_EQ(rig.sink.frames()[1].ts_ms, 3);
}

TEST(MaskWorker, StopFinishesTheFrameInHandAndDiscardsTheWaitingOne) {
  Rig rig;
  rig.mode.hold();
  rig.worker.submit(conf(640, 480), std::nullopt, 1);
  ASSERT_TRUE(rig.mode.wait_calls(1));
  rig.worker.submit(conf(640, 480, 0.7f), std::nullopt, 2);
  // Returns although the worker is still held at the gate, so stop() does not wait for the thread,
  // and alive() turns false before the frame in hand is finished.
  rig.worker.stop();
  EXPECT_FALSE(rig.worker.alive());
  rig.mode.release();
  ASSERT_TRUE(rig.sink.wait_for(1));
  rig.worker.submit(conf(640, 480, 0.8f), std::nullopt, 3);  // stored, never encoded
  EXPECT_EQ(rig.worker.dropped(), 1);                        // mask 2 still sat in the slot
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(rig.sink.frames().size(), 1u);
  EXPECT_EQ(rig.sink.frames()[0].ts_ms, 1);
}

TEST(MaskWorker, StopWhileWaitingEndsTheThreadAtOnce) {
  // Taken outside the block so that the measured time includes the join in the Rig's destructor.
  const auto t0 = std::chrono::steady_clock::now();
  {
    Rig rig;
    rig.worker.stop();
    EXPECT_FALSE(rig.worker.alive());
  }  // joins
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(MaskWorker, ASinkThatThrowsStopsTheWorkerForGood) {
  testing::ColonLogCapture log("edge.mask_worker");
  Rig rig;
  rig.sink.throw_next = true;
  rig.worker.submit(conf(640, 480), std::nullopt, 1);
  ASSERT_TRUE(eventually([&] { return !rig.worker.alive(); }));
  // The sink accepts frames again, so its staying empty shows that the worker does not recover.
  rig.sink.throw_next = false;
  rig.worker.submit(conf(640, 480, 0.7f), std::nullopt, 2);
  rig.worker.submit(conf(640, 480, 0.8f), std::nullopt, 3);
  // Unlike after stop(), a submit to a failed worker stores nothing: had mask 2 been kept, mask 3
  // would have counted as a drop.
  EXPECT_EQ(rig.worker.dropped(), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.sink.frames().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "ERROR: Mask worker stopped: sink is gone. The mask stream will "
                             "deliver no more frames until the app restarts."});
}

}  // namespace
}  // namespace edge
