// Pan, tilt and zoom of a motorised camera through the capture handle the
// pipeline already holds (the camera-terminal controls the back end exposes as
// CAP_PROP_PAN, CAP_PROP_TILT and CAP_PROP_ZOOM).
//
// Callers work in degrees for pan and tilt; only these operations convert to
// the back end's units, and they refuse a back end whose units are not known.
// Zoom is the back end's raw value everywhere (100 is 1x on the reference
// camera).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "edge/camera/capture_device.h"
#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/core/snapshot_cell.h"

namespace edge {

// Pan or tilt asked of a back end that cannot deliver it.
class PTZUnavailable : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

constexpr double ARCSEC_PER_DEG = 3600.0;

// One complete gimbal reading. A reading is whole or absent, never zeros.
struct GimbalState {
  double pan_deg = 0.0;
  double tilt_deg = 0.0;
  double zoom = 0.0;  // raw back-end units

  bool operator==(const GimbalState&) const = default;
  // {'pan_deg': 1.0, 'tilt_deg': -2.5, 'zoom': 100.0}
  std::string repr() const;
};

// True for "dshow" and "v4l2"; false for every name the scale refuses.
bool is_available(const std::string& backend_name);
// Back-end units per degree: "dshow" 1.0, "v4l2" 3600.0 (arc-seconds);
// PTZUnavailable for "msmf" and every other name.
double _scale_for_backend(const std::string& backend_name);

// Reads pan, tilt, zoom (in that order), passing on whatever the handle
// reports. PTZUnavailable before anything else; ValueError without a handle.
GimbalState read_state(CaptureDevice* cap, const std::string& backend_name);
// Writes pan then tilt (both always); true only when both were accepted. A
// refusal is logged. Returns once accepted, while the gimbal still travels.
bool set_pan_tilt(CaptureDevice* cap, const std::string& backend_name, double pan_deg,
                  double tilt_deg);
// Writes the zoom; no back-end check. A refusal is logged.
bool set_zoom(CaptureDevice* cap, double zoom);
// Pan 0, tilt 0; zoom left alone.
bool center(CaptureDevice* cap, const std::string& backend_name);

// What the live message shows of the gimbal.
struct PtzTelemetry {
  double pan_deg = 0.0;
  double tilt_deg = 0.0;
  double zoom = 0.0;
  std::string reason;  // the follower's last reason
};

// The pipeline's side of pan, tilt and zoom: the homing sequence, the
// follower's pending commands and the throttled read-back. `apply_ptz` and
// `sample_ptz` run on the capture thread (the only user of the handle), after
// every delivered frame; commands come from the frame loop through two
// one-slot fields; `request_home` comes from the event loop.
// The homing and read-back keys of the `ptz` tuning section.
struct PtzHomeTuning {
  double position_sample_ms = 0.0;
  bool center_on_start = false;
  double home_pan_deg = 0.0;
  double home_tilt_deg = 0.0;

  static PtzHomeTuning from(const SettingsReader& ptz);
};

class PtzControl {
 public:
  // `ptz_cfg`: the `ptz` tuning section (read here, once); `backend_name`: the
  // capture back end; `raw`: the live settings (`ptz_follow_enabled`,
  // `ptz_default_zoom`); `hooks`: the follower's side (either may be empty).
  struct FollowHooks {
    // Told of every home command: pan and tilt in degrees, zoom raw.
    std::function<void(double pan_deg, double tilt_deg, double zoom)> on_home;
    // The follower's last reason, shown with the gimbal reading.
    std::function<std::string()> last_reason;
  };
  PtzControl(const ojson& ptz_cfg, std::string backend_name, std::function<RawSnapshot()> raw,
             FollowHooks hooks, std::function<double()> monotonic = monotonic_seconds);
  PtzControl(const PtzHomeTuning& tuning, std::string backend_name,
             std::function<RawSnapshot()> raw, FollowHooks hooks,
             std::function<double()> monotonic = monotonic_seconds);

  // Capture thread: one homing step, then the pending zoom and pan/tilt.
  void apply_ptz(CaptureDevice* cap);
  // Capture thread: the throttled reading into the published state.
  void sample_ptz(CaptureDevice* cap);

  // Frame loop: parks a follow command, replacing one not yet taken.
  void put_pan_tilt(double pan_deg, double tilt_deg);
  void put_zoom(double zoom);
  // Frame loop: the gimbal block of the live message, absent without a reading.
  std::optional<PtzTelemetry> ptz_telemetry() const;

  // Event loop: starts the homing sequence afresh on the next capture cycle.
  void request_home();

  // The newest reading (absent when there is none); any thread.
  std::shared_ptr<const GimbalState> state() const { return _ptz_state.load(); }
  // Readings that failed in a row (0 while readings succeed).
  int read_failures() const { return _read_failures.load(); }

 private:
  void restart_homing();
  void home_step(CaptureDevice* cap);
  // The live operator settings, read through the settings reader.
  SettingsReader live() const;

  std::string _cam_backend;
  std::function<RawSnapshot()> _cfg_raw;
  FollowHooks _follow;
  std::function<double()> _monotonic;

  SnapshotCell<GimbalState> _ptz_state;
  double _ptz_last_sample = 0.0;
  double _ptz_sample_interval_s;
  // One-slot hand-offs from the frame loop: the newest command wins, and the
  // capture thread takes it whole (exchange with an empty record).
  SnapshotCell<std::pair<double, double>> _ptz_pending;
  SnapshotCell<double> _ptz_zoom_pending;

  bool _ptz_center_on_start;
  double _ptz_home_pan;
  double _ptz_home_tilt;
  // The homing fields belong to the capture thread; a request from another
  // thread arrives as one flag consumed at the start of the next step.
  std::atomic<bool> _home_requested{false};
  bool _ptz_home_wanted;
  bool _ptz_homed = false;
  int _ptz_home_attempts = 0;
  double _ptz_home_last_issue_t = 0.0;
  bool _ptz_follow_was_on;

  // Repeating failures are logged when they start or change, and once more
  // with their count when they end.
  struct FailureLog {
    std::string current;
    int count = 0;
  };
  void failed(FailureLog& log, const std::string& format, const std::string& error);
  void succeeded(FailureLog& log, const std::string& what);
  FailureLog _read_log, _move_log, _zoom_log;
  std::atomic<int> _read_failures{0};
};

}  // namespace edge
