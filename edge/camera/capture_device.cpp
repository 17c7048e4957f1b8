#include "edge/camera/capture_device.h"

#include <algorithm>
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
  bool read(cv::Mat& frame) override { return _cap.read(frame); }
  double get(int prop) override { return _cap.get(prop); }
  bool set(int prop, double value) override { return _cap.set(prop, value); }
  void release() override { _cap.release(); }

 private:
  cv::VideoCapture _cap;
};

}  // namespace

const std::vector<std::pair<std::string, int>>& capture_backends() {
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
