// The capture handle every camera user goes through: the capture thread, the
// capture-mode probe and pan/tilt/zoom. The real one is OpenCV's
// cv::VideoCapture on a named back end; tests use FakeCaptureDevice.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace edge {

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual bool is_opened() const = 0;
  // Grabs and decodes the next frame; false when none came.
  virtual bool read(cv::Mat& frame) = 0;
  // A property as the back end reports it (cv::CAP_PROP_*).
  virtual double get(int prop) = 0;
  // Asks for a property value; false when the back end refused it.
  virtual bool set(int prop, double value) = 0;
  virtual void release() = 0;
};

// True when `m` is the only holder of its pixels (or holds none): a read may
// write into them, every other holder, on any thread, having let go.
bool sole_holder(const cv::Mat& m);

// The few frame buffers a capture reads into in turn, so that a frame costs
// no new allocation. A buffer is read into again only once no one else holds
// it (the pool's own reference is its last one): a frame handed to other
// threads is never written while any of them still has it. When every
// buffer is held, one of them in turn is left to its holders and a new
// buffer takes its place.
class FrameBuffers {
 public:
  explicit FrameBuffers(std::size_t count = 8);
  // A copy would share the buffers with a second reader.
  FrameBuffers(const FrameBuffers&) = delete;
  FrameBuffers& operator=(const FrameBuffers&) = delete;
  FrameBuffers(FrameBuffers&&) = default;
  FrameBuffers& operator=(FrameBuffers&&) = default;
  // A buffer no one else holds, to read the next frame into (its old
  // pixels, or nothing); it stays valid until the next call.
  cv::Mat& next();

 private:
  std::vector<cv::Mat> _buffers;
  std::size_t _replace = 0;
};

// Opens a handle on (device index, OpenCV back-end id). The handle may come
// back not opened; it is never null.
using CaptureOpener = std::function<std::unique_ptr<CaptureDevice>(int index, int api)>;

// The capture back ends by the names settings and reports use, in this order:
// "msmf" Media Foundation, "dshow" DirectShow, "v4l2" Video4Linux2.
const std::vector<std::pair<std::string, int>>& capture_backends();
// The OpenCV back-end id of a name, or nothing for a name outside the table.
std::optional<int> backend_api(const std::string& name);
// The names sorted for people: ['dshow', 'msmf', 'v4l2'].
std::vector<std::string> sorted_backend_names();
// The OpenCV back-end id of a name; ValueError "backend 'x' is not a valid
// backend. Must be one of ['dshow', 'msmf', 'v4l2']." for any other name, so a
// caller can refuse it before a handle exists.
int require_backend(const std::string& name);

// The monotonic clock in seconds, the time base of capture-thread pacing.
double monotonic_seconds();

// A real cv::VideoCapture on `index` with back end `api`.
std::unique_ptr<CaptureDevice> open_capture(int index, int api);

}  // namespace edge
