// Writes the raw camera frames of one recording take into an MP4 file
// without ever holding up the frame loop: the frame loop's frames are copied
// into a bounded queue without waiting, and a writer thread of the recorder's
// own ("VideoFrameRecorder") drains it into the video file. A frame that
// finds the queue full is dropped and counted instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <thread>

namespace edge {

class VideoFrameRecorder {
 public:
  // Frames the queue holds at most: 1,866,240,000 bytes at 1920 x 1080.
  static constexpr std::size_t MAX_QUEUE_SIZE = 300;

  // How a frame goes into the open file (tests hold the writer up with it).
  using FrameWriter = std::function<void(cv::VideoWriter& writer, const cv::Mat& frame)>;

  // Opens nothing and starts no thread.
  VideoFrameRecorder();
  // `join_timeout`: how long `stop` waits for the writer thread.
  explicit VideoFrameRecorder(FrameWriter write,
                              std::chrono::milliseconds join_timeout = std::chrono::seconds(5));
  // Finishes a take still being written.
  ~VideoFrameRecorder();
  VideoFrameRecorder(const VideoFrameRecorder&) = delete;
  VideoFrameRecorder& operator=(const VideoFrameRecorder&) = delete;

  // A file is open and no stop has begun.
  bool is_recording() const;
  // Frames accepted since the last start; once `stop` returned, every one of
  // them is in the file.
  long long frame_count() const { return _frame_count.load(); }
  // Frames refused since the last start because the queue was full.
  long long dropped_count() const { return _dropped_count.load(); }

  // Creates the file's folder (with parents), opens an "mp4v" MP4 writer at
  // `fps` and `width` x `height` and starts the writer thread; both counts go
  // to 0. RuntimeError "VideoFrameRecorder already recording" while a file is
  // open (also during a stop), "Failed to open VideoWriter: <path>" when the
  // writer does not open; FileError when the folder cannot be made. A failed
  // start leaves the recorder idle.
  void start(const std::string& path, double fps, int width, int height);
  // Queues a copy of `frame` without waiting: true when queued; false when
  // the queue is full (counted as dropped) or no take is being written (not
  // counted). Called on the frame-loop thread only.
  bool write_frame(const cv::Mat& frame);
  // Ends the take: waits for the writer thread (at most 5 s), writes the
  // frames still queued, finishes the file and returns its path; none when no
  // file was open. The counts keep their values until the next start. A
  // writer thread that does not end in time is left to finish the file
  // itself, since it may still be inside a write (logged at error level).
  std::optional<std::string> stop();

 private:
  struct Take;

  static void _write_loop(const std::shared_ptr<Take>& take);

  FrameWriter _write;
  std::chrono::milliseconds _join_timeout;
  // Serialises whole stops, so two threads ending the same take (the studio's
  // stop and its duration cap) never both finish the file.
  std::mutex _stop_mutex;
  // Guards `_take`, `_path` and `_thread` for short sections only: the frame
  // loop takes it in `write_frame`.
  mutable std::mutex _mutex;
  std::shared_ptr<Take> _take;
  std::optional<std::string> _path;
  std::thread _thread;
  std::atomic<bool> _writer_open{false};
  std::atomic<bool> _stop_event{false};
  std::atomic<long long> _frame_count{0};
  std::atomic<long long> _dropped_count{0};
};

}  // namespace edge
