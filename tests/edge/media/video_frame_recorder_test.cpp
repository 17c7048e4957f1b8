// The video frame recorder: a real 10 s take from a recorded video written to
// MP4 and read back, the queue's overflow with the writer thread held up, the
// stop that finishes the file, and the errors of start.
#include "edge/media/video_frame_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <thread>

#include "edge/core/errors.h"
#include "tests/testing/camera_fixtures.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kVideos = fs::path(QM_SHARED_DIR) / "testdata" / "videos";

// Frames in a video file, counted by decoding every one.
long count_frames(const std::string& path, cv::Size* size = nullptr) {
  // Returns -1 for a file that does not open, which keeps it apart from one that opens but holds
  // no frames (0). `size` ends as the size of the last frame read and stays untouched when nothing
  // decodes.
  cv::VideoCapture back(path);
  if (!back.isOpened()) return -1;
  long n = 0;
  for (cv::Mat f; back.read(f); ++n) {
    if (size) *size = f.size();
  }
  return n;
}

// A frame writer that holds the writer thread inside its first write until
// released.
class Gate {
 public:
  // The returned function keeps a pointer to this gate, so the gate must outlive the writer
  // thread's last call to it. `_open` is not set back, so after open() the frames still to come
  // pass straight through.
  VideoFrameRecorder::FrameWriter writer() {
    return [this](cv::VideoWriter& w, const cv::Mat& frame) {
      {
        std::unique_lock<std::mutex> lock(_mutex);
        _entered = true;
        // Wakes wait_entered(). The wait that follows gives the mutex back while it sleeps, so
        // open() can take it, and the lock's scope ends before the real write.
        _cv.notify_all();
        _cv.wait(lock, [&] { return _open; });
      }
      w.write(frame);
    };
  }
  void wait_entered() {
    std::unique_lock<std::mutex> lock(_mutex);
    // The flag makes this return at once when the writer got inside before the call; a bare
    // notification would be missed.
    _cv.wait(lock, [&] { return _entered; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(_mutex);
    _open = true;
    _cv.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _entered = false;
  bool _open = false;
};

// cv::Mat takes rows before columns, hence h before w. The first channel wraps at 256, so frame
// 301 gets 45.
cv::Mat frame(int i, int w = 160, int h = 120) {
  return cv::Mat(h, w, CV_8UC3, cv::Scalar(i % 256, 80, 160));
}

TEST(VideoFrameRecorder, TenSecondTakeFromAVideoReadsBackFrameForFrame) {
  const fs::path video = kVideos / "person_raises_hand_thumbs_up_720p.mp4";
  if (!fs::exists(video)) GTEST_SKIP() << "needs " << kVideos;
  cv::VideoCapture source(video.string());
  ASSERT_TRUE(source.isOpened());
  const double fps = source.get(cv::CAP_PROP_FPS);
  const int w = static_cast<int>(source.get(cv::CAP_PROP_FRAME_WIDTH));
  const int h = static_cast<int>(source.get(cv::CAP_PROP_FRAME_HEIGHT));
  // The rest counts on this rate: 10 * 25 = 250 frames make the take, and the expected log line
  // says 25fps.
  ASSERT_EQ(fps, 25.0);

  testing::TempDir dir;
  // Neither `takes` nor `wave` is created here, so start has to make the missing folders.
  const std::string path = (dir.path() / "takes" / "wave" / "take_1.mp4").string();
  testing::ColonLogCapture log("edge.video_frame_recorder");
  VideoFrameRecorder recorder;
  EXPECT_FALSE(recorder.is_recording());
  recorder.start(path, fps, w, h);
  EXPECT_TRUE(recorder.is_recording());

  // Ten seconds of the source at its own rate, looping at its end (7.8 s).
  const long take_frames = static_cast<long>(10 * fps);
  long accepted = 0;
  cv::Mat f;
  for (long i = 0; i < take_frames; ++i) {
    // A failed read is taken as the end of the source: 7.8 s at 25 fps is about 195 frames, so the
    // take rewinds once and reads some 55 more.
    if (!source.read(f)) {
      source.set(cv::CAP_PROP_POS_FRAMES, 0);
      ASSERT_TRUE(source.read(f));
    }
    // How many frames get through depends on how fast the encoder drains the queue, so the test
    // counts the accepted ones instead of demanding all 250.
    if (recorder.write_frame(f)) ++accepted;
  }
  EXPECT_EQ(recorder.stop(), path);
  EXPECT_FALSE(recorder.is_recording());
  EXPECT_EQ(recorder.frame_count(), accepted);
  EXPECT_EQ(recorder.frame_count() + recorder.dropped_count(), take_frames);

  cv::Size size;
  EXPECT_EQ(count_frames(path, &size), take_frames - recorder.dropped_count());
  EXPECT_EQ(size, cv::Size(w, h));
  cv::VideoCapture back(path);
  EXPECT_EQ(back.get(cv::CAP_PROP_FPS), 25.0);

  const std::string stopped = recorder.dropped_count() == 0
                                  ? "INFO: Stopped: " + std::to_string(accepted) + " frames written"
                                  : "INFO: Stopped: " + std::to_string(accepted) +
                                        " frames written, " +
                                        std::to_string(recorder.dropped_count()) + " dropped";
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO: Started: " + path + " (1280x720 @ 25fps)", stopped}));
}

TEST(VideoFrameRecorder, AFullQueueDropsAndCountsWithoutWaiting) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "held.mp4").string();
  testing::ColonLogCapture log("edge.video_frame_recorder");
  Gate gate;
  VideoFrameRecorder recorder(gate.writer());
  recorder.start(path, 29.97, 160, 120);
  ASSERT_TRUE(recorder.write_frame(frame(0)));
  // Without this wait frame 0 could still take one of the queue's 300 places, and the last frame
  // of the loop below would be refused.
  gate.wait_entered();  // the writer thread holds frame 0
  long accepted = 1;
  for (int i = 1; i <= 300; ++i) accepted += recorder.write_frame(frame(i));
  EXPECT_EQ(accepted, 301);  // the frame in the writer's hands and 300 queued
  EXPECT_FALSE(recorder.write_frame(frame(301)));
  EXPECT_FALSE(recorder.write_frame(frame(302)));
  // The writer is still inside frame 0, so this counts frames accepted, not frames written.
  EXPECT_EQ(recorder.frame_count(), 301);
  EXPECT_EQ(recorder.dropped_count(), 2);

  // Opened before stop, since stop waits for the writer thread and that thread cannot move while
  // the gate is shut.
  gate.open();
  EXPECT_EQ(recorder.stop(), path);
  EXPECT_EQ(count_frames(path), 301);  // every accepted frame is in the file
  EXPECT_FALSE(recorder.write_frame(frame(0)));
  EXPECT_EQ(recorder.frame_count(), 301);  // the counts stay until the next start
  EXPECT_EQ(recorder.dropped_count(), 2);
  // 29.97 is logged as 29: the rate is cut, not rounded.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO: Started: " + path + " (160x120 @ 29fps)",
                                      "INFO: Stopped: 301 frames written, 2 dropped"}));
}

TEST(VideoFrameRecorder, IdleRecorderRefusesFramesAndStopsSilently) {
  testing::ColonLogCapture log("edge.video_frame_recorder");
  VideoFrameRecorder recorder;
  EXPECT_FALSE(recorder.write_frame(frame(0)));
  EXPECT_EQ(recorder.frame_count(), 0);
  // A frame refused while idle does not count as dropped.
  EXPECT_EQ(recorder.dropped_count(), 0);
  EXPECT_EQ(recorder.stop(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST(VideoFrameRecorder, StartErrorsLeaveItIdle) {
  testing::TempDir dir;
  VideoFrameRecorder recorder;
  const std::string first = (dir.path() / "a.mp4").string();
  recorder.start(first, 25.0, 160, 120);
  try {
    recorder.start((dir.path() / "b.mp4").string(), 25.0, 160, 120);
    ADD_FAILURE() << "second start";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "VideoFrameRecorder already recording");
  }
  EXPECT_TRUE(recorder.write_frame(frame(1)));  // the take being written goes on
  EXPECT_EQ(recorder.stop(), first);
  EXPECT_EQ(count_frames(first), 1);

  // A plain file stands where the parent folder should be, so the folder cannot be made.
  testing::write_file(dir.path() / "not_a_folder", "x");
  EXPECT_THROW(recorder.start((dir.path() / "not_a_folder" / "c.mp4").string(), 25.0, 160, 120),
               FileError);
  EXPECT_FALSE(recorder.is_recording());

  // The folder is usable this time; the extension names no container, so it is the VideoWriter
  // that fails to open.
  const std::string odd = (dir.path() / "d.nocontainer").string();
  try {
    recorder.start(odd, 25.0, 160, 120);
    ADD_FAILURE() << "opened " << odd;
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open VideoWriter: " + odd);
  }
  EXPECT_FALSE(recorder.is_recording());
  EXPECT_FALSE(recorder.write_frame(frame(0)));

  // Started again after stop: a new file, counting from 0.
  const std::string again = (dir.path() / "e.mp4").string();
  recorder.start(again, 25.0, 160, 120);
  EXPECT_EQ(recorder.frame_count(), 0);
  for (int i = 0; i < 3; ++i) recorder.write_frame(frame(i));
  EXPECT_EQ(recorder.stop(), again);
  EXPECT_EQ(recorder.frame_count(), 3);
  EXPECT_EQ(count_frames(again), 3);
}

TEST(VideoFrameRecorder, AWriterThatDoesNotEndInTimeFinishesTheFileItself) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "slow.mp4").string();
  testing::ColonLogCapture log("edge.video_frame_recorder");
  Gate gate;
  // Held by pointer so that the test can destroy the recorder while its thread is still stuck in
  // the gate. The 50 ms is how long stop waits for that thread.
  auto recorder = std::make_unique<VideoFrameRecorder>(gate.writer(), 50ms);
  recorder->start(path, 25.0, 160, 120);
  for (int i = 0; i < 5; ++i) recorder->write_frame(frame(i));
  gate.wait_entered();
  EXPECT_EQ(recorder->stop(), path);  // gives up after 50 ms
  EXPECT_FALSE(recorder->is_recording());
  EXPECT_EQ(log.lines().at(1), "ERROR: Writer thread did not end within 0.05 s; it finishes " +
                                   path + " when it does");
  recorder.reset();  // the thread keeps what it needs
  gate.open();
  long frames = -1;
  // Polls for about 2 s (200 * 10 ms, plus the decoding). A file that is not finished may not open
  // and then counts as -1, which keeps the loop going.
  for (int i = 0; i < 200 && frames != 5; ++i) {
    std::this_thread::sleep_for(10ms);
    frames = count_frames(path);
  }
  EXPECT_EQ(frames, 5);
}

TEST(VideoFrameRecorder, AWriteErrorEndsTheWriterAndFramesCollectUntilStop) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "broken.mp4").string();
  testing::ColonLogCapture log("edge.video_frame_recorder");
  std::atomic<int> writes{0};
  VideoFrameRecorder recorder([&](cv::VideoWriter& w, const cv::Mat& f) {
    // fetch_add returns the old value, so just the first call throws and later ones write.
    if (writes.fetch_add(1) == 0) throw RuntimeError("disk full");
    w.write(f);
  });
  recorder.start(path, 25.0, 160, 120);
  ASSERT_TRUE(recorder.write_frame(frame(0)));
  // Waits up to about a second for the error line, so that the thread has stopped taking frames
  // before the queue is filled.
  for (int i = 0; i < 200 && log.lines().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log.lines().at(1), "ERROR: Writer thread stopped writing: disk full");
  long accepted = 0;
  for (int i = 1; i <= 305; ++i) accepted += recorder.write_frame(frame(i));
  // No thread holds a frame now, so the limit shows as 300 and not as the 301 of the held writer;
  // 305 - 300 = 5 are dropped.
  EXPECT_EQ(accepted, 300);
  EXPECT_EQ(recorder.dropped_count(), 5);
  EXPECT_EQ(recorder.stop(), path);
  // Frame 0 went with the failed write, but the 300 queued after it are in the file once stop has
  // returned.
  EXPECT_EQ(count_frames(path), 300);
}

}  // namespace
}  // namespace edge
