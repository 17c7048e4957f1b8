// Which USB cameras are attached, in the order the capture back end numbers
// them, and which one is "the" camera with the capture state the pipeline runs
// on it. Identity is whatever the system reports; nothing is cached, so every
// call enumerates afresh.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edge/camera/usb_link.h"
#include "edge/core/json_io.h"

namespace edge {

// One attached camera.
struct CameraRow {
  std::string vid;   // 4 lower-case hex digits
  std::string pid;   // 4 lower-case hex digits
  std::string name;  // as the system reports it
  int device_index = 0;
  std::optional<std::string> usb_port;  // Linux: the sysfs USB device name

  bool operator==(const CameraRow&) const = default;
};

// Identity and live capture state of the connected camera.
struct CameraProfile {
  std::string name;
  std::string vid;
  std::string pid;
  int capture_width = 0;
  int capture_height = 0;
  int fps = 0;
  std::optional<ojson> usb;  // the USB link record, held unchanged

  ojson to_dict() const;
};

// Whether a camera was found; texts "detected", "none".
enum class DetectionStatus { none, detected };
std::string_view to_text(DetectionStatus status);

struct DetectionResult {
  DetectionStatus status = DetectionStatus::none;
  std::optional<std::string> vid;
  std::optional<std::string> pid;
  std::optional<std::string> raw_name;
  std::optional<int> device_index;
  std::optional<CameraProfile> profile;
  std::optional<std::string> error;

  // Every key present (absent as null), "error" before "profile".
  ojson to_dict() const;
};

// A capture value as the caller passed it: an integer or a real, so the error
// text can show it in its own form (30, 29.97, 30.0).
class CaptureValue {
 public:
  CaptureValue(int v) : _value(v), _integer(true) {}
  CaptureValue(long long v) : _value(static_cast<double>(v)), _integer(true) {}
  CaptureValue(double v) : _value(v), _integer(false) {}
  double value() const { return _value; }
  std::string text() const;
  // Cut toward zero.
  int truncated() const;

 private:
  double _value;
  bool _integer;
};

// The camera rows of this platform, possibly empty.
std::vector<CameraRow> enumerate_cameras();

// Picks the camera (the preferred index if listed, else the first row),
// measures its USB link and returns the detection with the live capture
// settings. Throws ValueError when a capture value is 0 or less.
DetectionResult detect_camera(std::optional<int> preferred_index, CaptureValue capture_width,
                              CaptureValue capture_height, CaptureValue capture_fps);

// What detection uses of the system, replaceable in tests.
struct DetectSources {
  std::function<std::vector<CameraRow>()> enumerate = enumerate_cameras;
  std::function<ojson(const std::string&, const std::string&, const std::optional<std::string>&)>
      usb_link = edge::usb_link;
};
DetectionResult detect_camera(std::optional<int> preferred_index, CaptureValue capture_width,
                              CaptureValue capture_height, CaptureValue capture_fps,
                              const DetectSources& sources);

// --- Linux: /dev/videoN from sysfs ---

inline const std::filesystem::path kVideo4LinuxRoot = "/sys/class/video4linux";

std::vector<CameraRow> _enumerate_linux(const std::filesystem::path& root = kVideo4LinuxRoot);

// --- Windows: DirectShow order with a PowerShell fallback ---

// One DirectShow video input device, at its enumeration position.
struct DirectShowRow {
  int index = 0;
  std::string name;
  std::optional<std::string> vid;
  std::optional<std::string> pid;
};

// The row of the device at `index` from its properties: the name falls back
// to "Camera <index>", the identity comes from the device path.
DirectShowRow _directshow_row(int index, const std::optional<std::string>& friendly_name,
                              const std::optional<std::string>& device_path);

// Turns the DirectShow rows into camera rows (only those with a USB identity,
// keeping their index); falls back to `pnp` when none are left.
std::vector<CameraRow> _windows_rows(const std::vector<DirectShowRow>& directshow,
                                     const std::function<std::vector<CameraRow>()>& pnp);

// The fallback's command line: program and arguments.
std::vector<std::string> _pnp_command();

// What the fallback's child process gave back.
struct ProcessOutput {
  int exit_status = 0;
  std::string out;
  std::string err;
};
// Rows from the fallback's output (numbered by matching line); an exit status
// other than 0 is logged and gives no rows.
std::vector<CameraRow> _pnp_rows(const ProcessOutput& result);

#ifdef _WIN32
std::vector<CameraRow> _enumerate_windows();
std::vector<DirectShowRow> _directshow_devices();
std::vector<CameraRow> _enumerate_windows_pnp();
#endif

}  // namespace edge
