// The follower that keeps the controlling person in frame on a pan, tilt and
// zoom camera. Once per processed frame it is given the latest body result;
// at most once per tick it answers with an absolute command.
//
// The control law is incremental and closed through the image alone: each
// tick the commanded angle moves by the error measured in the latest frame
// times the gain, clamped to a maximum step, unless the error is inside the
// dead-band. The aim point is the shoulder midpoint in raw (unmirrored)
// pixels. The gimbal's reading only seeds the command state once: it echoes
// the setpoint while the camera still travels, so it is no feedback. Zoom
// frames the shoulder width in one step; every pixel-to-angle conversion
// scales the focal lengths by the commanded zoom, a digital crop.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "edge/camera/ptz.h"
#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/tracking/body_result.h"

namespace edge {

// Focal-length multiplier of a zoom setting: zoom / 100, or 1.0 when absent
// or not above zero.
double zoom_factor(std::optional<double> zoom);

// The tracking keys of the `ptz` section and the focal lengths of the
// `camera_intrinsics` section the follower aims with.
struct PtzFollowTuning {
  bool tracking_enabled = false;
  double update_ms = 0.0;
  double deadband_deg = 0.0;
  double gain = 0.0;
  double max_step_deg = 0.0;
  double min_visibility = 0.0;
  double pan_limit_deg = 0.0;
  double tilt_limit_deg = 0.0;
  double pan_sign = 0.0;
  double tilt_sign = 0.0;
  bool hold_while_hand_present = false;
  double zoom_tolerance_frac = 0.0;
  double zoom_min = 0.0;
  double zoom_max = 0.0;
  double fx_px = 0.0;
  double fy_px = 0.0;
  double reference_height_px = 0.0;  // greater than 0

  // The settings reader's errors, and ValueError for a reference height that
  // is not above zero.
  static PtzFollowTuning from(const SettingsReader& ptz, const SettingsReader& intrinsics);
};

class PtzFollower {
 public:
  static constexpr std::size_t L_SHOULDER = 5;
  static constexpr std::size_t R_SHOULDER = 6;

  struct Command {
    double pan_deg;
    double tilt_deg;
    std::optional<double> zoom;  // absent: the zoom stays
    bool operator==(const Command&) const = default;
  };

  // The aim point in raw pixels; `width_px` only with both shoulders usable.
  struct Aim {
    double x;
    double y;
    std::optional<double> width_px;
  };

  // `cfg`: the `ptz` section, `intrinsics_cfg`: the `camera_intrinsics`
  // section (both read once, here); `cfg_raw`: the live settings, read on
  // every tick. The settings reader's errors, and ValueError for a reference
  // height that is not above zero.
  PtzFollower(const ojson& cfg, const ojson& intrinsics_cfg, std::function<RawSnapshot()> cfg_raw);
  PtzFollower(const PtzFollowTuning& tuning, std::function<RawSnapshot()> cfg_raw);

  // One tick. `state` is the latest gimbal reading or null; `now` monotonic
  // seconds (the clock when absent). Absent: leave the gimbal alone.
  std::optional<Command> update(const BodyResult& body, bool hand_presented, int frame_w,
                                int frame_h, const GimbalState* state,
                                std::optional<double> now = std::nullopt);

  // The gimbal was moved by someone else (homing): adopt that position.
  void notify_moved(double pan_deg, double tilt_deg, std::optional<double> zoom = std::nullopt);

  bool enabled() const { return _enabled; }
  bool zoom_enabled() const;
  std::string last_reason() const;
  std::pair<double, double> last_error() const;
  std::pair<double, double> last_sent() const;
  double last_shoulder_px() const;

  std::optional<Aim> _shoulders(const BodyResult& body) const;

 private:
  double _nudge(double err) const;
  bool live_switch(const std::string& key) const;
  double live_number(const std::string& key) const;

  bool _enabled;
  double _update_s;
  double _deadband_deg;
  double _gain;
  double _max_step_deg;
  double _min_visibility;
  double _pan_limit_deg;
  double _tilt_limit_deg;
  double _pan_sign;
  double _tilt_sign;
  bool _hold_while_hand_present;
  std::function<RawSnapshot()> _cfg_raw;
  double _zoom_tolerance;
  double _zoom_min;
  double _zoom_max;
  double _fx;
  double _fy;
  double _ref_h;

  // A tick (frame loop), a homing notice (capture thread) and the accessors
  // (any thread) meet here; the lock keeps a notice from landing inside a
  // tick and being overwritten by it.
  mutable std::mutex _mu;
  std::optional<std::pair<double, double>> _cmd;
  std::optional<double> _cmd_zoom;
  double _last_tick_t = 0.0;
  std::string _last_reason = "idle";
  std::pair<double, double> _last_err{0.0, 0.0};
  double _last_shoulder_px = 0.0;
};

}  // namespace edge
