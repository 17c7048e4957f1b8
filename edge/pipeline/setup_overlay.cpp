/*
 * Turns one moment's tracking results into readings for aiming the camera and flattens them to
 * JSON. Tilt, centering and distance are filled in only when their inputs were seen, so a missing
 * measurement keeps its defaults; for tilt and centering that also fails all_ok().
 */
#include "edge/pipeline/setup_overlay.h"

#include <cmath>
#include <numbers>

#include "edge/core/errors.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"

namespace edge {

bool SetupMetrics::all_ok() const {
  return tilt_valid && tilt_ok && centering_valid && centering_ok && lighting_ok;
}

ojson SetupMetrics::to_dict() const {
  ojson d = ojson::object();
  // Rounding touches the output only; the verdicts were reached on the full values. With a
  // tolerance of 5, a tilt of 5.004 shows as 5.0 with tilt_ok false.
  d["tilt_deg"] = round_half_even(tilt_deg, 2);
  d["tilt_ok"] = tilt_ok;
  d["tilt_valid"] = tilt_valid;
  d["centering_frac"] = round_half_even(centering_frac, 3);
  d["centering_ok"] = centering_ok;
  d["centering_valid"] = centering_valid;
  d["palm_px"] = round_half_even(palm_px, 1);
  d["distance_valid"] = distance_valid;
  d["lighting_brightness"] = round_half_even(lighting_brightness, 1);
  d["lighting_ok"] = lighting_ok;
  d["all_ok"] = all_ok();
  return d;
}

SetupMetrics compute_metrics(const BodyResult& body, const HandResult& hand, double brightness,
                             int frame_w, int /*frame_h*/, const ojson& cfg_setup) {
  SetupMetrics m;
  const SettingsReader setup(cfg_setup, "camera_setup");
  const double tilt_tol = setup.number("tilt_tolerance_deg");
  if (body.camera_angles_valid) {
    m.tilt_valid = true;
    m.tilt_deg = body.camera_horizon_angle_rad * 180.0 / std::numbers::pi;
    m.tilt_ok = std::fabs(m.tilt_deg) <= tilt_tol;
  }

  // Read outside the branch, so a bad setting is reported even when nobody stands in view.
  const double centering_tol = setup.number("centering_tolerance_frac");
  if (body.left_shoulder_px && body.right_shoulder_px && body.left_hip_px && body.right_hip_px) {
    const double half_w = frame_w / 2.0;
    if (half_w == 0.0) throw ZeroDivisionError("float division by zero");
    const double mid_x = ((*body.left_shoulder_px)[0] + (*body.right_shoulder_px)[0] +
                          (*body.left_hip_px)[0] + (*body.right_hip_px)[0]) /
                         4.0;
    m.centering_valid = true;
    // In a frame 1280 wide half_w is 640, so a torso mean of 704 gives 64 / 640 = 0.1; 1.0 is the
    // frame's edge.
    m.centering_frac = std::fabs(mid_x - half_w) / half_w;
    m.centering_ok = m.centering_frac <= centering_tol;
  }

  if (hand.hand_present && hand.palm_width_px > 0) {
    m.distance_valid = true;
    m.palm_px = hand.palm_width_px;
  }

  const double lighting_min = setup.number("lighting_min_brightness");
  m.lighting_brightness = brightness;
  m.lighting_ok = brightness >= lighting_min;
  return m;
}

}  // namespace edge
