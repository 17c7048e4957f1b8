// The content camera picture: every camera frame, mirrored like a mirror,
// scaled to the stream width and JPEG-encoded on a worker thread of its own
// ("CameraStreamEncode"), so neither the capture thread nor the frame loop
// pays for it. The encoder takes the BGR rows as they are, each mirrored into
// one row buffer as it is fed, and writes into a buffer kept between frames.
// One slot, no queue: a frame that arrives while another is encoded replaces
// the waiting one (counted as dropped), so the stream never falls behind. An
// error ends the worker for good, loudly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace edge {

// A stream's sink: the encoded picture and its wall-clock stamp in ms.
using FrameSink = std::function<void(const std::vector<unsigned char>& bytes, std::int64_t ts_ms)>;

class CameraStreamWorker {
 public:
  // `stream_width` <= 0 delivers the camera's own size; `quality` 1..100.
  // The worker thread starts here.
  CameraStreamWorker(FrameSink on_frame, int stream_width, int quality);
  // Stops the worker and waits for its thread (an encoding in progress ends
  // first).
  ~CameraStreamWorker();
  CameraStreamWorker(const CameraStreamWorker&) = delete;
  CameraStreamWorker& operator=(const CameraStreamWorker&) = delete;

  // Hands over the newest frame (shared, never written); returns at once.
  void submit(const cv::Mat& frame, std::int64_t ts_ms);
  // Asks the worker to end; returns at once.
  void stop();

  double last_ms() const { return _last_ms.load(); }
  long long dropped() const { return _dropped.load(); }
  bool alive() const { return _running.load() && !_failed.load(); }

 private:
  void run();

  FrameSink _on_frame;
  int _width;
  int _quality;
  std::mutex _mutex;
  std::condition_variable _cv;
  std::optional<std::pair<cv::Mat, std::int64_t>> _pending;
  std::atomic<bool> _running{true};
  std::atomic<bool> _failed{false};
  std::atomic<double> _last_ms{0.0};
  std::atomic<long long> _dropped{0};
  std::thread _thread;
};

// The size of a frame's picture in the content camera stream: scaled down
// (never up) to `width`, the height rounded half to even. `width` <= 0
// keeps the size.
cv::Size stream_picture_size(cv::Size frame, int width);

}  // namespace edge
