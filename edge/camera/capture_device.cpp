/*
 * Wraps cv::VideoCapture as a CaptureDevice and maps back-end names to OpenCV ids. Each read takes
 * a buffer from FrameBuffers, decodes into it and hands the caller a Mat sharing those pixels; the
 * buffer is reused once OpenCV's reference counts show that the pool alone still holds it. Callers
 * resolve a name with require_backend, then pass the id to open_capture.
 */
#include "edge/camera/capture_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <opencv2/videoio.hpp>

#include "edge/core/errors.h"
#include "edge/core/text.h"

namespace edge {

namespace {

class OpenCvCapture : public CaptureDevice {
 public:
  OpenCvCapture(int index, int api) : _cap(index, api) {}
  bool is_opened() const override { return _cap.isOpened(); }
  bool read(cv::Mat& frame) override {
    cv::Mat& buffer = _buffers.next();
    // On failure the caller's frame is left untouched, so the return value must be checked before
    // using it.
    if (!_cap.read(buffer)) return false;
    frame = buffer;
    return true;
  }
  double get(int prop) override { return _cap.get(prop); }
  bool set(int prop, double value) override { return _cap.set(prop, value); }
  void release() override { _cap.release(); }

 private:
  cv::VideoCapture _cap;
  FrameBuffers _buffers;
};

}  // namespace

// The holders on other threads let go with an atomic decrement (OpenCV's
// own), which the acquiring load pairs with: their last reads come before the
// next write into it.
bool sole_holder(const cv::Mat& m) {
  // A Mat without a count block is either empty or a view of memory it does not own; the latter is
  // never reported as free.
  if (!m.u) return m.empty();
  return std::atomic_ref<int>(m.u->refcount).load(std::memory_order_acquire) == 1 &&
         std::atomic_ref<int>(m.u->urefcount).load(std::memory_order_acquire) == 0;
}

// At least one buffer is kept, since next() indexes the list and divides by its size.
FrameBuffers::FrameBuffers(std::size_t count) : _buffers(count > 0 ? count : 1) {}

cv::Mat& FrameBuffers::next() {
  for (cv::Mat& m : _buffers) {
    if (sole_holder(m)) return m;
  }
  cv::Mat& taken = _buffers[_replace];
  _replace = (_replace + 1) % _buffers.size();
  // Drops the pool's reference alone; the holders keep their pixels.
  taken = cv::Mat();
  return taken;
}

const std::vector<std::pair<std::string, int>>& capture_backends() {
  // Built on first call, so initialisers in other source files can already use it.
  static const std::vector<std::pair<std::string, int>> table = {
      {"msmf", cv::CAP_MSMF}, {"dshow", cv::CAP_DSHOW}, {"v4l2", cv::CAP_V4L2}};
  return table;
}

std::optional<int> backend_api(const std::string& name) {
  for (const auto& [n, api] : capture_backends()) {
    if (n == name) return api;
  }
  return std::nullopt;
}

std::vector<std::string> sorted_backend_names() {
  std::vector<std::string> names;
  for (const auto& entry : capture_backends()) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

int require_backend(const std::string& name) {
  if (auto api = backend_api(name)) return *api;
  std::string names;
  for (const auto& n : sorted_backend_names()) names += (names.empty() ? "" : ", ") + py_repr(n);
  throw ValueError("backend " + py_repr(name) + " is not a valid backend. Must be one of [" +
                   names + "].");
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<CaptureDevice> open_capture(int index, int api) {
  return std::make_unique<OpenCvCapture>(index, api);
}

}  // namespace edge
