// A scripted capture handle for tests of everything that drives a camera: it
// answers property writes and reads, delivers frames or not, fails where told,
// and records every call in order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "edge/camera/capture_device.h"

namespace edge {

struct FakeCaptureCall {
  enum Kind { kRead, kGet, kSet, kRelease };
  Kind kind;
  int prop = -1;       // kGet, kSet
  double value = 0.0;  // kSet: the value asked for
  bool operator==(const FakeCaptureCall&) const = default;
};

using FakeCaptureLog = std::vector<FakeCaptureCall>;
using FakeProps = std::map<int, double>;

struct FakeCaptureScript {
  bool opens = true;
  // Property values at open (width 640, height 480, fps 30 unless changed).
  FakeProps props;
  // A write: changes the properties as the device would and says whether it
  // was accepted. Default: stores the value and accepts.
  std::function<bool(int prop, double value, FakeProps& props)> on_set;
  // Whether a read delivers a frame, given the properties now. Default: yes.
  std::function<bool(const FakeProps& props)> delivers;
  // Reads or writes of these properties throw RuntimeError with the text.
  std::map<int, std::string> get_throws;
  std::map<int, std::string> set_throws;
  // Called before every read (a test clock can advance here).
  std::function<void()> on_read;
};

class FakeCaptureDevice : public CaptureDevice {
 public:
  explicit FakeCaptureDevice(FakeCaptureScript script = {},
                             std::shared_ptr<FakeCaptureLog> log = nullptr);
  bool is_opened() const override { return _opened; }
  // A frame of the current width x height (black), when the script delivers.
  bool read(cv::Mat& frame) override;
  // A property never set or scripted reads 0.0.
  double get(int prop) override;
  bool set(int prop, double value) override;
  void release() override;

  const FakeProps& props() const { return _props; }
  const FakeCaptureLog& log() const { return *_log; }

 private:
  FakeCaptureScript _script;
  std::shared_ptr<FakeCaptureLog> _log;
  FakeProps _props;
  bool _opened;
};

// A camera seen through repeated opens: every open makes a fresh handle from
// the script of that open and records (index, api); all handles share a log.
class FakeCamera {
 public:
  explicit FakeCamera(FakeCaptureScript script);
  // Scripts chosen per open (0 for the first).
  explicit FakeCamera(std::function<FakeCaptureScript(int open_number)> script_for);
  CaptureOpener opener();

  std::shared_ptr<FakeCaptureLog> log = std::make_shared<FakeCaptureLog>();
  std::vector<std::pair<int, int>> opens;

 private:
  std::function<FakeCaptureScript(int)> _script_for;
};

}  // namespace edge
