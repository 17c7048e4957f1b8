/*
 * Steers a camera so that the shoulders sit at a chosen place and size in the frame. update()
 * passes a series of gates, turns the pixel offset into angular errors, and adds limited steps to
 * _cmd and _cmd_zoom, the last commanded pose. That pose is seeded from a gimbal reading while
 * unset, and notify_moved() can replace it from outside. _mu guards this state and the values the
 * last_ accessors return. Framing settings are fetched through _cfg_raw on use, so they can change
 * between calls.
 */
#include "edge/tracking/ptz_tracker.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "edge/core/text.h"

namespace edge {

namespace {

double degrees(double rad) { return rad * 180.0 / std::numbers::pi; }

double clamp(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

}  // namespace

double zoom_factor(std::optional<double> zoom) {
  // The negated comparison also sends NaN to 1.0, along with zero and negatives. Zoom is in
  // percent, so 250 gives 2.5.
  if (!zoom || !(*zoom > 0.0)) return 1.0;
  return *zoom / 100.0;
}

PtzFollowTuning PtzFollowTuning::from(const SettingsReader& cfg, const SettingsReader& intrinsics) {
  PtzFollowTuning t;
  t.tracking_enabled = cfg.truth("tracking_enabled");
  t.update_ms = cfg.number("update_ms");
  t.deadband_deg = cfg.number("deadband_deg");
  t.gain = cfg.number("gain");
  t.max_step_deg = cfg.number("max_step_deg");
  t.min_visibility = cfg.number("min_visibility");
  t.pan_limit_deg = cfg.number("pan_limit_deg");
  t.tilt_limit_deg = cfg.number("tilt_limit_deg");
  t.pan_sign = cfg.number("pan_sign");
  t.tilt_sign = cfg.number("tilt_sign");
  t.hold_while_hand_present = cfg.truth("hold_while_hand_present");
  t.zoom_tolerance_frac = cfg.number("zoom_tolerance_frac");
  t.zoom_min = cfg.number("zoom_min");
  t.zoom_max = cfg.number("zoom_max");
  t.fx_px = intrinsics.number("fx_px");
  t.fy_px = intrinsics.number("fy_px");
  // The focal lengths are scaled by frame height over this height.
  t.reference_height_px = intrinsics.positive("reference_height_px");
  return t;
}

PtzFollower::PtzFollower(const ojson& cfg, const ojson& intrinsics_cfg,
                         std::function<RawSnapshot()> cfg_raw)
    : PtzFollower(PtzFollowTuning::from(SettingsReader(cfg, "ptz"),
                                        SettingsReader(intrinsics_cfg, "camera_intrinsics")),
                  std::move(cfg_raw)) {}

PtzFollower::PtzFollower(const PtzFollowTuning& t, std::function<RawSnapshot()> cfg_raw)
    : _enabled(t.tracking_enabled),
      _update_s(t.update_ms / 1000.0),
      _deadband_deg(t.deadband_deg),
      _gain(t.gain),
      _max_step_deg(t.max_step_deg),
      _min_visibility(t.min_visibility),
      _pan_limit_deg(t.pan_limit_deg),
      _tilt_limit_deg(t.tilt_limit_deg),
      _pan_sign(t.pan_sign),
      _tilt_sign(t.tilt_sign),
      _hold_while_hand_present(t.hold_while_hand_present),
      _cfg_raw(std::move(cfg_raw)),
      _zoom_tolerance(t.zoom_tolerance_frac),
      _zoom_min(t.zoom_min),
      _zoom_max(t.zoom_max),
      _fx(t.fx_px),
      _fy(t.fy_px),
      _ref_h(t.reference_height_px) {}

bool PtzFollower::live_switch(const std::string& key) const {
  return SettingsReader(_cfg_raw(), "").truth(key);
}

double PtzFollower::live_number(const std::string& key) const {
  return SettingsReader(_cfg_raw(), "").number(key);
}

bool PtzFollower::zoom_enabled() const { return live_switch("ptz_auto_framing"); }

std::string PtzFollower::last_reason() const {
  std::lock_guard<std::mutex> lock(_mu);
  return _last_reason;
}

std::pair<double, double> PtzFollower::last_error() const {
  std::lock_guard<std::mutex> lock(_mu);
  return _last_err;
}

std::pair<double, double> PtzFollower::last_sent() const {
  std::lock_guard<std::mutex> lock(_mu);
  // Before any pose is known this gives (0, 0), which a caller cannot tell from a real command to
  // that position.
  return _cmd.value_or(std::pair<double, double>{0.0, 0.0});
}

double PtzFollower::last_shoulder_px() const {
  std::lock_guard<std::mutex> lock(_mu);
  return _last_shoulder_px;
}

// The next update() steps from this pose. Without a zoom the earlier one is kept, and if none was
// ever set, update() still needs a gimbal reading.
void PtzFollower::notify_moved(double pan_deg, double tilt_deg, std::optional<double> zoom) {
  std::lock_guard<std::mutex> lock(_mu);
  _cmd = std::pair<double, double>{pan_deg, tilt_deg};
  if (zoom) _cmd_zoom = *zoom;
}

std::optional<PtzFollower::Aim> PtzFollower::_shoulders(const BodyResult& body) const {
  const auto& kp = body.keypoints_raw_px;
  // Testing the one size covers both reads as long as L_SHOULDER is the lower index.
  if (kp.size() <= R_SHOULDER) return std::nullopt;
  const auto& l = kp[L_SHOULDER];
  const auto& r = kp[R_SHOULDER];
  const bool l_ok = l[2] >= _min_visibility;
  const bool r_ok = r[2] >= _min_visibility;
  if (l_ok && r_ok) {
    // Shoulders at (600, 300) and (680, 360) aim at (640, 330) with a width of 100 px.
    return Aim{(l[0] + r[0]) / 2.0, (l[1] + r[1]) / 2.0, std::hypot(r[0] - l[0], r[1] - l[1])};
  }
  // One shoulder still aims the camera but cannot measure apparent size.
  if (l_ok) return Aim{l[0], l[1], std::nullopt};
  if (r_ok) return Aim{r[0], r[1], std::nullopt};
  return std::nullopt;
}

// With a gain of 0.5 and a maximum step of 3, an error of 4 degrees moves 2, and errors of 10 and
// -10 move 3 and -3.
double PtzFollower::_nudge(double err) const {
  return std::max(-_max_step_deg, std::min(_max_step_deg, err * _gain));
}

std::optional<PtzFollower::Command> PtzFollower::update(const BodyResult& body, bool hand_presented,
                                                        int frame_w, int frame_h,
                                                        const GimbalState* state,
                                                        std::optional<double> now) {
  // Held for the whole update, including the _cfg_raw calls. The mutex is not recursive, so that
  // callback must not call notify_moved() or the last_ accessors.
  std::lock_guard<std::mutex> lock(_mu);
  auto hold = [this](const char* reason) -> std::optional<Command> {
    _last_reason = reason;
    return std::nullopt;
  };
  if (!_enabled) return hold("disabled");
  if (!body.person_present) return hold("no person");
  if (hand_presented && _hold_while_hand_present)
    return hold("holding \xE2\x80\x94 hand presented");

  // Only the missing parts are taken from the reading. Once both are set, `state` is ignored and
  // steps build on what was commanded, not on where the gimbal reports to be. A zoom reading of 0
  // counts as 100.
  if (!_cmd || !_cmd_zoom) {
    if (!state) return hold("no gimbal reading");
    if (!_cmd) _cmd = std::pair<double, double>{state->pan_deg, state->tilt_deg};
    if (!_cmd_zoom) _cmd_zoom = state->zoom == 0.0 ? 100.0 : state->zoom;
  }

  const double t = now ? *now : monotonic_seconds();
  if (t - _last_tick_t < _update_s) return hold("waiting");
  std::optional<Aim> sh = _shoulders(body);
  if (!sh) return hold("shoulders not visible");

  // Set only after the shoulders are found, so a frame without them does not use up the interval
  // and the next one is tried at once.
  _last_tick_t = t;
  // A width of zero (both shoulders on one pixel) takes the one-shoulder path.
  const double width = sh->width_px.value_or(0.0);
  const bool has_width = width != 0.0;
  if (has_width) _last_shoulder_px = width;

  // Zoom lengthens the focal length, so the same pixel offset means a smaller angle. With _fx 900,
  // _ref_h 1080 and a 720-line frame, 100 px off centre is about 9.5 degrees at zoom 100 and 4.8
  // at zoom 200.
  const double scale = (frame_h / _ref_h) * zoom_factor(_cmd_zoom);
  const double err_pan = degrees(std::atan2(sh->x - frame_w / 2.0, _fx * scale)) * _pan_sign;
  // The vertical target is a fraction of the height from the top, not the centre: 0.4 on 720 lines
  // aims the shoulders at row 288.
  const double err_tilt =
      degrees(std::atan2(sh->y - frame_h * live_number("ptz_vertical_position"), _fy * scale)) *
      _tilt_sign;
  _last_err = {err_pan, err_tilt};

  // Each axis has its own dead band check, so pan can move while tilt rests. An error equal to the
  // band already moves.
  const double step_pan = std::fabs(err_pan) >= _deadband_deg ? _nudge(err_pan) : 0.0;
  const double step_tilt = std::fabs(err_tilt) >= _deadband_deg ? _nudge(err_tilt) : 0.0;

  std::optional<double> zoom_cmd;
  if (live_switch("ptz_auto_framing")) {
    if (has_width) {
      const double target_px = frame_h * live_number("ptz_framing_size");
      // Apparent width is taken to grow in proportion to zoom: a 180 px target over a measured 120
      // px gives 1.5, so zoom 200 becomes 300.
      const double ratio = target_px / width;
      if (std::fabs(ratio - 1.0) > _zoom_tolerance) {
        const double desired = clamp(*_cmd_zoom * ratio, _zoom_min, _zoom_max);
        // Compared after clamping, so a zoom already at its limit is not commanded again; changes
        // under one unit are dropped too.
        if (std::fabs(desired - *_cmd_zoom) >= 1.0) zoom_cmd = desired;
      }
    }
  } else {
    // Framing off brings the zoom back to the operator's default and keeps it.
    const double preset = clamp(live_number("ptz_default_zoom"), 100.0, 400.0);
    if (std::fabs(preset - *_cmd_zoom) >= 1.0) zoom_cmd = preset;
  }

  const std::string errors = fixed_signed(err_pan, 1) + ", " + fixed_signed(err_tilt, 1);
  if (step_pan == 0.0 && step_tilt == 0.0 && !zoom_cmd) {
    _last_reason = "centered (err " + errors + ")";
    return std::nullopt;
  }
  // The clamped value is what gets stored, so nothing builds up beyond the limit: with a limit of
  // 90, a step of 3 from 89 gives 90, and a later step back starts from 90, not 92.
  const double pan = clamp(_cmd->first + step_pan, -_pan_limit_deg, _pan_limit_deg);
  const double tilt = clamp(_cmd->second + step_tilt, -_tilt_limit_deg, _tilt_limit_deg);
  _cmd = std::pair<double, double>{pan, tilt};
  if (zoom_cmd) _cmd_zoom = *zoom_cmd;
  _last_reason =
      "tracking (err " + errors + (zoom_cmd ? ", zoom -> " + fixed(*zoom_cmd, 0) : "") + ")";
  // Pan and tilt are absolute angles, not steps; the zoom is empty when it should stay as it is.
  return Command{pan, tilt, zoom_cmd};
}

}  // namespace edge
