/*
 * Drives a camera's pan, tilt and zoom through its capture handle, and keeps that work from
 * interrupting the frames. The free functions convert degrees to back-end units and do the raw
 * reads and writes. In PtzControl, `apply_ptz` first works through homing and then sends the
 * newest parked commands, while `sample_ptz` publishes the readings that homing uses to judge
 * arrival; both therefore have to be called repeatedly on the capture thread. Other threads reach
 * it only through the one-slot cells and atomics. Exceptions from the handle are caught and logged
 * inside these two steps.
 */
#include "edge/camera/ptz.h"

#include <cmath>
#include <limits>
#include <opencv2/videoio.hpp>

#include "edge/camera/capture_device_video.h"
#include "edge/core/logging.h"
#include "edge/core/text.h"

namespace edge {

namespace {

auto ptz_log() { return get_logger("edge.ptz"); }
auto pipeline_log() { return get_logger("edge.pipeline"); }

constexpr double kHomePanTiltToleranceDeg = 1.5;
constexpr double kHomeZoomTolerance = 5.0;
// With at least a second between commands, the fifteenth goes out no sooner than 14 s after the
// first.
constexpr int kHomeMaxCommands = 15;
constexpr double kHomeRetryS = 1.0;

// A recorded video played as the camera has no gimbal, whatever back end the
// settings name: nothing is commanded of it or read from it.
bool without_gimbal(CaptureDevice* cap) { return dynamic_cast<VideoFileCapture*>(cap) != nullptr; }

}  // namespace

std::string GimbalState::repr() const {
  return "{'pan_deg': " + py_float(pan_deg) + ", 'tilt_deg': " + py_float(tilt_deg) +
         ", 'zoom': " + py_float(zoom) + "}";
}

// Multiply by the result to write, divide by it to read: 2.5 degrees is 2.5 on dshow and 9000 on
// v4l2.
double _scale_for_backend(const std::string& backend_name) {
  if (backend_name == "dshow") return 1.0;
  if (backend_name == "v4l2") return ARCSEC_PER_DEG;
  if (backend_name == "msmf") {
    throw PTZUnavailable(
        "PTZ is not available on the MSMF backend: it reports pan and tilt as 0.0 regardless "
        "of gimbal position. Set camera.backend to 'dshow' in edge_settings.json to use PTZ on "
        "Windows.");
  }
  throw PTZUnavailable("Unknown capture backend " + py_repr(backend_name) + " for PTZ.");
}

// Asks the scale function itself, so the list of supported names exists in one place.
bool is_available(const std::string& backend_name) {
  try {
    _scale_for_backend(backend_name);
    return true;
  } catch (const PTZUnavailable&) {
    return false;
  }
}

GimbalState read_state(CaptureDevice* cap, const std::string& backend_name) {
  const double scale = _scale_for_backend(backend_name);
  if (!cap) throw ValueError("read_state called with no capture handle");
  GimbalState s;
  // An exception from any of the three reads leaves the caller without a state, so a half-filled
  // one never gets out. Zoom is not divided, being in raw units.
  s.pan_deg = cap->get(cv::CAP_PROP_PAN) / scale;
  s.tilt_deg = cap->get(cv::CAP_PROP_TILT) / scale;
  s.zoom = cap->get(cv::CAP_PROP_ZOOM);
  return s;
}

bool set_pan_tilt(CaptureDevice* cap, const std::string& backend_name, double pan_deg,
                  double tilt_deg) {
  const double scale = _scale_for_backend(backend_name);
  if (!cap) throw ValueError("set_pan_tilt called with no capture handle");
  const bool pan_ok = cap->set(cv::CAP_PROP_PAN, pan_deg * scale);
  // Both answers are stored before they are combined; joining the calls with && would skip the
  // tilt write after a refused pan. An exception from the pan write does skip it.
  const bool tilt_ok = cap->set(cv::CAP_PROP_TILT, tilt_deg * scale);
  if (!pan_ok || !tilt_ok) {
    // A refusal most often means a value outside the device's range.
    ptz_log()->warn("PTZ write rejected: pan={} accepted={}, tilt={} accepted={}",
                    fixed(pan_deg, 1), py_bool(pan_ok), fixed(tilt_deg, 1), py_bool(tilt_ok));
  }
  return pan_ok && tilt_ok;
}

bool set_zoom(CaptureDevice* cap, double zoom) {
  if (!cap) throw ValueError("set_zoom called with no capture handle");
  const bool ok = cap->set(cv::CAP_PROP_ZOOM, zoom);
  if (!ok) ptz_log()->warn("Zoom write rejected: {}", fixed(zoom, 0));
  return ok;
}

bool center(CaptureDevice* cap, const std::string& backend_name) {
  return set_pan_tilt(cap, backend_name, 0.0, 0.0);
}

PtzHomeTuning PtzHomeTuning::from(const SettingsReader& ptz) {
  PtzHomeTuning t;
  t.position_sample_ms = ptz.number("position_sample_ms");
  t.center_on_start = ptz.truth("center_on_start");
  t.home_pan_deg = ptz.number("home_pan_deg");
  t.home_tilt_deg = ptz.number("home_tilt_deg");
  return t;
}

PtzControl::PtzControl(const ojson& ptz_cfg, std::string backend_name,
                       std::function<RawSnapshot()> raw, FollowHooks hooks,
                       std::function<double()> monotonic)
    : PtzControl(PtzHomeTuning::from(SettingsReader(ptz_cfg, "ptz")), std::move(backend_name),
                 std::move(raw), std::move(hooks), std::move(monotonic)) {}

// The initialisers rely on the declaration order of the members: `live()` needs `_cfg_raw`, and
// the homing flag copies `_ptz_center_on_start`. `raw` is called here already, so it must be
// callable at construction. Starting from the live follow setting keeps a start with following off
// from looking like a switch-off.
PtzControl::PtzControl(const PtzHomeTuning& tuning, std::string backend_name,
                       std::function<RawSnapshot()> raw, FollowHooks hooks,
                       std::function<double()> monotonic)
    : _cam_backend(std::move(backend_name)),
      _cfg_raw(std::move(raw)),
      _follow(std::move(hooks)),
      _monotonic(std::move(monotonic)),
      _ptz_sample_interval_s(tuning.position_sample_ms / 1000.0),
      _ptz_center_on_start(tuning.center_on_start),
      _ptz_home_pan(tuning.home_pan_deg),
      _ptz_home_tilt(tuning.home_tilt_deg),
      _ptz_home_wanted(_ptz_center_on_start),
      _ptz_follow_was_on(live().truth("ptz_follow_enabled")) {}

SettingsReader PtzControl::live() const { return SettingsReader(_cfg_raw(), ""); }

// Gives homing a full budget of commands and clears the wait between them. It touches plain
// fields, so it belongs on the capture thread; other threads go through `request_home`.
void PtzControl::restart_homing() {
  _ptz_home_wanted = true;
  _ptz_homed = false;
  _ptz_home_attempts = 0;
  _ptz_home_last_issue_t = 0.0;
}

// Several requests made before the next capture cycle merge into one restart.
void PtzControl::request_home() { _home_requested.store(true); }

void PtzControl::put_pan_tilt(double pan_deg, double tilt_deg) {
  // Pan and tilt travel as one record, so the capture thread cannot pair the pan of one command
  // with the tilt of another.
  _ptz_pending.emplace(pan_deg, tilt_deg);
}

void PtzControl::put_zoom(double zoom) { _ptz_zoom_pending.emplace(zoom); }

// `format` needs one placeholder for the error text. Errors A, A, B in a row log A once and B once
// and leave the count at 3, which `succeeded` reports.
void PtzControl::failed(FailureLog& log, const std::string& format, const std::string& error) {
  if (log.count == 0 || error != log.current) {
    pipeline_log()->warn(fmt::runtime(format), error);
    log.current = error;
  }
  ++log.count;
}

void PtzControl::succeeded(FailureLog& log, const std::string& what) {
  if (log.count > 1) {
    pipeline_log()->info("{} recovered after {} failed attempt(s)", what, log.count);
  } else if (log.count == 1) {
    pipeline_log()->info("{} recovered", what);
  }
  // Clearing the text as well as the count makes the same error count as new, and be logged, the
  // next time it appears.
  log = FailureLog{};
}

void PtzControl::home_step(CaptureDevice* cap) {
  // A default zoom that is not a number can never be arrived at; the command
  // below reports the conversion error, and frames keep flowing.
  double zoom_target = std::numeric_limits<double>::quiet_NaN();
  try {
    zoom_target = live().number("ptz_default_zoom");
  } catch (const std::exception&) {
  }
  // This reading comes from an earlier `sample_ptz`. A camera already at home is confirmed with 0
  // commands, and without a reading the attempts run on to the limit.
  std::shared_ptr<const GimbalState> st = _ptz_state.load();
  if (st && std::fabs(st->pan_deg - _ptz_home_pan) <= kHomePanTiltToleranceDeg &&
      std::fabs(st->tilt_deg - _ptz_home_tilt) <= kHomePanTiltToleranceDeg &&
      std::fabs(st->zoom - zoom_target) <= kHomeZoomTolerance) {
    _ptz_homed = true;
    pipeline_log()->info("PTZ home confirmed: pan {} tilt {} zoom {} ({} command(s))",
                         fixed(st->pan_deg, 0), fixed(st->tilt_deg, 0), fixed(st->zoom, 0),
                         _ptz_home_attempts);
  } else if (_ptz_home_attempts >= kHomeMaxCommands) {
    // Giving up also counts as homed; otherwise follow commands would be discarded forever.
    _ptz_homed = true;
    pipeline_log()->warn(
        "PTZ home NOT reached after {} commands - gimbal reads {}, wanted pan {} tilt {} zoom {}. "
        "Continuing from where it is.",
        _ptz_home_attempts, st ? st->repr() : "None", fixed(_ptz_home_pan, 0),
        fixed(_ptz_home_tilt, 0), fixed(zoom_target, 0));
  } else {
    const double now = _monotonic();
    if (now - _ptz_home_last_issue_t >= kHomeRetryS) {
      // Time and count are updated before the writes, so a command that throws still uses up an
      // attempt and waits its turn.
      _ptz_home_last_issue_t = now;
      ++_ptz_home_attempts;
      try {
        // The writes' answers are not consulted: arrival is judged from the
        // read-back alone.
        set_pan_tilt(cap, _cam_backend, _ptz_home_pan, _ptz_home_tilt);
        // Read again after the pan and tilt write, so an unusable zoom setting still lets the
        // gimbal turn home. In that case the exception skips `on_home`.
        const double zoom = live().number("ptz_default_zoom");
        set_zoom(cap, zoom);
        if (_follow.on_home) _follow.on_home(_ptz_home_pan, _ptz_home_tilt, zoom);
        if (_ptz_home_attempts == 1) {
          pipeline_log()->info("PTZ homing: pan {} tilt {} zoom {}", fixed(_ptz_home_pan, 0),
                               fixed(_ptz_home_tilt, 0), fixed(zoom, 0));
        }
      } catch (const std::exception& e) {
        pipeline_log()->warn("PTZ home command failed: {}", e.what());
      }
    }
  }
}

void PtzControl::apply_ptz(CaptureDevice* cap) {
  // The exchange reads and clears the flag in one step, so a request arriving meanwhile is kept
  // for the next cycle.
  if (_home_requested.exchange(false)) restart_homing();
  if (!is_available(_cam_backend) || without_gimbal(cap)) return;

  const bool follow_on = live().truth("ptz_follow_enabled");
  // Only the change from on to off counts, and it homes the camera even when `center_on_start` is
  // false.
  if (_ptz_follow_was_on && !follow_on) restart_homing();  // following was just switched off
  _ptz_follow_was_on = follow_on;

  if (_ptz_home_wanted && !_ptz_homed) {
    home_step(cap);
    // When this very step ends the homing, control falls through and the parked commands are sent
    // in the same cycle.
    if (!_ptz_homed) {
      // Follow commands made during homing are discarded, never deferred.
      _ptz_pending.exchange(nullptr);
      _ptz_zoom_pending.exchange(nullptr);
      return;
    }
  }

  // The command leaves its slot before the write, so a failing one is not retried. Zoom and move
  // have separate try blocks, so an exception in one does not cost the other. A refused write does
  // not throw and is not counted as a failure here.
  if (auto zoom = _ptz_zoom_pending.exchange(nullptr)) {
    try {
      set_zoom(cap, *zoom);
      succeeded(_zoom_log, "PTZ zoom");
    } catch (const std::exception& e) {
      failed(_zoom_log, "PTZ zoom failed: {}", e.what());
    }
  }
  auto move = _ptz_pending.exchange(nullptr);
  if (!move) return;
  try {
    set_pan_tilt(cap, _cam_backend, move->first, move->second);
    succeeded(_move_log, "PTZ move");
  } catch (const std::exception& e) {
    failed(_move_log, "PTZ move failed: {}", e.what());
  }
}

void PtzControl::sample_ptz(CaptureDevice* cap) {
  const double now = _monotonic();
  if (now - _ptz_last_sample < _ptz_sample_interval_s) return;
  // Stamped before the read, so a failing gimbal is also asked only once per interval; 250 ms in
  // the settings means 0.25 s here.
  _ptz_last_sample = now;
  if (!is_available(_cam_backend) || without_gimbal(cap)) {
    _ptz_state.store(nullptr);
    return;
  }
  try {
    _ptz_state.emplace(read_state(cap, _cam_backend));
    succeeded(_read_log, "PTZ read");
    _read_failures.store(0);
  } catch (const std::exception& e) {
    // An unreadable gimbal is no reason to stop delivering frames.
    _ptz_state.store(nullptr);
    failed(_read_log, "PTZ read failed: {}", e.what());
    // The failure log is private to the capture thread; this atomic copy is what other threads can
    // read.
    _read_failures.store(_read_log.count);
  }
}

std::optional<PtzTelemetry> PtzControl::ptz_telemetry() const {
  // One load keeps the three values from the same reading, even if the capture thread publishes a
  // new one meanwhile.
  std::shared_ptr<const GimbalState> st = _ptz_state.load();
  if (!st) return std::nullopt;
  return PtzTelemetry{st->pan_deg, st->tilt_deg, st->zoom,
                      _follow.last_reason ? _follow.last_reason() : std::string()};
}

}  // namespace edge
