// The Camera Setup readings that help the operator mount and aim the camera:
// tilt (the roll of the shoulder line), centering (the torso against the frame
// centre), lighting (the middle of the frame against a minimum) and distance
// (the presented palm's width, shown but never judged). No state, no side
// effects: drawing is the page's work.
#pragma once

#include "edge/core/json_io.h"
#include "edge/tracking/body_result.h"
#include "edge/tracking/hand_result.h"

namespace edge {

// Every field's default means "nothing measured".
struct SetupMetrics {
  double tilt_deg = 0.0;
  bool tilt_ok = false;
  bool tilt_valid = false;
  double centering_frac = 0.0;  // |torso mean x - centre| / half the width
  bool centering_ok = false;
  bool centering_valid = false;
  double palm_px = 0.0;
  bool distance_valid = false;
  double lighting_brightness = 0.0;
  bool lighting_ok = false;

  // Tilt and centering taken and passing, and lighting passing.
  bool all_ok() const;
  // Eleven keys in field order plus "all_ok", the readings rounded (tilt to
  // 2 places, centering to 3, palm and brightness to 1).
  ojson to_dict() const;
};

// Scores one moment. `body` and `hand` are the latest results (empty records
// when nothing was seen); `brightness` a grey level 0..255; only `frame_w`
// enters a reading. `cfg_setup` is the `camera_setup` section, its thresholds
// read in the order tilt, centering, lighting with the settings reader's
// errors (camera_setup.<key>).
SetupMetrics compute_metrics(const BodyResult& body, const HandResult& hand, double brightness,
                             int frame_w, int frame_h, const ojson& cfg_setup);

}  // namespace edge
