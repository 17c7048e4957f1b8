/*
 * Stands in for a camera by following a script and recording the calls it gets. FakeCamera's
 * opener asks for a script per open, and the devices it makes write to one shared log, so a test
 * can check call order across handles. Properties live in a map that set changes and that read
 * uses for the frame size.
 */
#include "edge/camera/capture_device_fake.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "edge/core/errors.h"

namespace edge {

FakeCaptureDevice::FakeCaptureDevice(FakeCaptureScript script, std::shared_ptr<FakeCaptureLog> log)
    : _script(std::move(script)),
      _log(log ? std::move(log) : std::make_shared<FakeCaptureLog>()),
      _props({{cv::CAP_PROP_FRAME_WIDTH, 640},
              {cv::CAP_PROP_FRAME_HEIGHT, 480},
              {cv::CAP_PROP_FPS, 30}}),
      _opened(_script.opens) {
  // Scripted values replace the defaults of 640x480 at 30 or add further properties.
  for (const auto& [prop, value] : _script.props) _props[prop] = value;
}

bool FakeCaptureDevice::read(cv::Mat& frame) {
  _log->push_back({FakeCaptureCall::kRead});
  // Runs before the delivery check, so a hook can advance a fake clock even when no frame comes.
  if (_script.on_read) _script.on_read();
  if (!_opened || (_script.delivers && !_script.delivers(_props))) {
    frame.release();
    return false;
  }
  // At least one pixel each way, so a scripted width of 0 still gives a frame that is not empty.
  int w = std::max(1, static_cast<int>(_props[cv::CAP_PROP_FRAME_WIDTH]));
  int h = std::max(1, static_cast<int>(_props[cv::CAP_PROP_FRAME_HEIGHT]));
  frame = cv::Mat::zeros(h, w, CV_8UC3);
  return true;
}

double FakeCaptureDevice::get(int prop) {
  _log->push_back({FakeCaptureCall::kGet, prop});
  if (auto it = _script.get_throws.find(prop); it != _script.get_throws.end()) {
    throw RuntimeError(it->second);
  }
  auto it = _props.find(prop);
  return it == _props.end() ? 0.0 : it->second;
}

bool FakeCaptureDevice::set(int prop, double value) {
  // Logged before a scripted throw, so failed calls appear too.
  _log->push_back({FakeCaptureCall::kSet, prop, value});
  if (auto it = _script.set_throws.find(prop); it != _script.set_throws.end()) {
    throw RuntimeError(it->second);
  }
  // The hook alone decides whether the map changes and what is returned.
  if (_script.on_set) return _script.on_set(prop, value, _props);
  _props[prop] = value;
  return true;
}

void FakeCaptureDevice::release() {
  _log->push_back({FakeCaptureCall::kRelease});
  _opened = false;
}

FakeCamera::FakeCamera(FakeCaptureScript script) : _script_for([script](int) { return script; }) {}

FakeCamera::FakeCamera(std::function<FakeCaptureScript(int)> script_for)
    : _script_for(std::move(script_for)) {}

CaptureOpener FakeCamera::opener() {
  // Captures this, so the FakeCamera must outlive the opener.
  return [this](int index, int api) -> std::unique_ptr<CaptureDevice> {
    // Taken before the entry is added, so the first open is number 0.
    int number = static_cast<int>(opens.size());
    opens.emplace_back(index, api);
    return std::make_unique<FakeCaptureDevice>(_script_for(number), log);
  };
}

}  // namespace edge
