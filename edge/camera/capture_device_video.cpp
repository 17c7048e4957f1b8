/*
 * Plays a video file through the camera interface at the file's own pace. The constructor settles
 * on one of two readers, the separate decoder or OpenCV's, and later calls follow that choice. A
 * read waits for its slot in the schedule, then takes the next frame into a pooled buffer, looping
 * at the end of the file. The free functions turn an environment variable and a path into the
 * opener and camera list that stand in for real hardware.
 */
#include "edge/camera/capture_device_video.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "edge/core/errors.h"

namespace edge {

namespace {

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace

VideoFileCapture::VideoFileCapture(std::string path, std::function<double()> monotonic,
                                   std::function<void(double)> sleep_s)
    : _path(std::move(path)),
      _monotonic(std::move(monotonic)),
      _sleep(sleep_s ? std::move(sleep_s) : std::function<void(double)>(sleep_seconds)) {
  _decoder = open_video_file_decoder(_path);
  if (!_decoder) _cap.open(_path, cv::CAP_FFMPEG);
  if (is_opened()) {
    // Without an open file both rate fields stay 0; `read` then returns before it uses the period.
    // A file at 25 frames a second gets a period of 0.04 s.
    _fps = get(cv::CAP_PROP_FPS);
    // A file without a usable rate plays at 30 frames a second.
    _period_s = _fps > 0.0 ? 1.0 / _fps : 1.0 / 30.0;
  }
}

bool VideoFileCapture::is_opened() const { return _decoder || _cap.isOpened(); }

// Leaves `frame` untouched on failure. On success `frame` shares the buffer's pixels, because
// assigning a cv::Mat copies only its header.
bool VideoFileCapture::read_next(cv::Mat& frame) {
  cv::Mat& buffer = _buffers.next();
  if (_decoder) {
    if (_decoder->read(buffer)) {
      frame = buffer;
      return true;
    }
    // End of the file: start over, reopening when the file cannot seek.
    if (!_decoder->rewind() || !_decoder->read(buffer)) {
      // If this yields no decoder, neither reader is left: `is_opened` turns false and later reads
      // fail at once.
      _decoder = open_video_file_decoder(_path);
      if (!_decoder || !_decoder->read(buffer)) return false;
    }
    frame = buffer;
    return true;
  }
  if (_cap.read(buffer) && !buffer.empty()) {
    frame = buffer;
    return true;
  }
  // End of the file: start over, reopening when the reader cannot seek.
  if (!_cap.set(cv::CAP_PROP_POS_FRAMES, 0) || !_cap.read(buffer) || buffer.empty()) {
    _cap.release();
    if (!_cap.open(_path, cv::CAP_FFMPEG) || !_cap.read(buffer) || buffer.empty()) return false;
  }
  frame = buffer;
  return true;
}

bool VideoFileCapture::read(cv::Mat& frame) {
  if (!is_opened()) return false;
  const double now = _monotonic();
  if (!_next_due) _next_due = now;
  if (*_next_due > now) _sleep(*_next_due - now);
  // A reader that fell more than a frame behind starts a new schedule rather
  // than catching up with a burst, as a camera drops what nobody read.
  const double after = _monotonic();
  // With a 0.04 s period and a frame due at 10.00, reading at 10.01 makes the next one due at
  // 10.04, so small delays do not add up; reading at 10.10 makes it 10.14. The slot is used up
  // even if decoding then fails.
  _next_due = after - *_next_due > _period_s ? after + _period_s : *_next_due + _period_s;
  if (!read_next(frame)) return false;
  ++_frames_read;
  return true;
}

double VideoFileCapture::get(int prop) {
  switch (prop) {
    case cv::CAP_PROP_FRAME_WIDTH:
    case cv::CAP_PROP_FRAME_HEIGHT:
    case cv::CAP_PROP_FPS:
    case cv::CAP_PROP_FOURCC:
      if (_decoder) {
        return prop == cv::CAP_PROP_FRAME_WIDTH    ? _decoder->width()
               : prop == cv::CAP_PROP_FRAME_HEIGHT ? _decoder->height()
               : prop == cv::CAP_PROP_FPS          ? _decoder->fps()
                                                   : _decoder->fourcc();
      }
      return _cap.isOpened() ? _cap.get(prop) : 0.0;
    case cv::CAP_PROP_PAN:
    case cv::CAP_PROP_TILT:
    case cv::CAP_PROP_ZOOM:
      throw RuntimeError("a video file has no pan, tilt or zoom");
    default:
      return 0.0;
  }
}

bool VideoFileCapture::set(int /*prop*/, double /*value*/) { return false; }

void VideoFileCapture::release() {
  _decoder.reset();
  _cap.release();
}

std::optional<std::string> camera_file_from_env() {
  const char* value = std::getenv(kCameraFileVariable);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

CaptureOpener video_file_opener(const std::string& path) {
  // The path is captured by value, so the opener outlives its argument. An unreadable file still
  // yields a handle, and `is_opened` has to be asked.
  return [path](int, int) -> std::unique_ptr<CaptureDevice> {
    return std::make_unique<VideoFileCapture>(path);
  };
}

std::vector<CameraRow> video_file_cameras(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  CameraRow row;
  row.vid = "0000";
  row.pid = "0000";
  row.name = "Video file " + std::filesystem::path(path).filename().string();
  row.device_index = 0;
  return {row};
}

}  // namespace edge
