#include "edge/pipeline/camera_stream.h"

#include <chrono>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/named_thread.h"
#include "edge/core/text.h"
#include "edge/media/mirror.h"
#include "edge/media/thread_priority.h"

namespace edge {

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

cv::Mat scale_and_mirror(const cv::Mat& frame, int width) {
  const int w = frame.cols;
  const int h = frame.rows;
  cv::Mat scaled = frame;
  if (width > 0 && width < w) {
    const auto out_h = static_cast<int>(
        round_half_even_int(static_cast<double>(h) * width / static_cast<double>(w)));
    cv::resize(frame, scaled, cv::Size(width, out_h), 0, 0, cv::INTER_AREA);
  }
  return mirror_horizontal(scaled);
}

CameraStreamWorker::CameraStreamWorker(FrameSink on_frame, int stream_width, int quality)
    : _on_frame(std::move(on_frame)), _width(stream_width), _quality(quality) {
  _thread = start_named_thread("CameraStreamEncode", [this] { run(); });
}

CameraStreamWorker::~CameraStreamWorker() {
  stop();
  if (_thread.joinable()) _thread.join();
}

void CameraStreamWorker::submit(const cv::Mat& frame, std::int64_t ts_ms) {
  if (_failed.load()) return;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_pending) _dropped.fetch_add(1);
    _pending.emplace(frame, ts_ms);
  }
  _cv.notify_one();
}

void CameraStreamWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _running.store(false);
  }
  _cv.notify_all();
}

std::vector<unsigned char> CameraStreamWorker::encode(const cv::Mat& frame) const {
  const cv::Mat picture = scale_and_mirror(frame, _width);
  std::vector<unsigned char> jpeg;
  if (!cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, _quality})) {
    throw RuntimeError("cv2.imencode failed on the camera frame");
  }
  return jpeg;
}

void CameraStreamWorker::run() {
  run_this_thread_below_normal();
  while (true) {
    std::pair<cv::Mat, std::int64_t> item;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _cv.wait(lock, [this] { return _pending.has_value() || !_running.load(); });
      if (!_running.load()) return;
      item = std::move(*_pending);
      _pending.reset();
    }
    try {
      const double t0 = now_s();
      std::vector<unsigned char> jpeg = encode(item.first);
      _last_ms.store((now_s() - t0) * 1000.0);
      _on_frame(jpeg, item.second);
    } catch (...) {
      _failed.store(true);
      _running.store(false);
      get_logger("edge.camera_stream")
          ->error(
              "Camera stream worker stopped: {}. The camera stream will deliver no more frames "
              "until the app restarts.\n{}",
              exception_message(std::current_exception()),
              describe_exception(std::current_exception()));
      return;
    }
  }
}

}  // namespace edge
