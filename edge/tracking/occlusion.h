// Which body landmarks were actually seen this cycle. The pose model reports
// all 33 landmarks every frame, guessing the ones it could not see; those
// guesses must not be published as measurements.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"

namespace edge {

// The occlusion settings mapping (body_detection.occlusion).
struct OcclusionTuning {
  bool enabled = false;
  bool test_out_of_frame = false;
  bool test_visibility = false;

  // Each key as a switch, with the settings reader's errors.
  static OcclusionTuning from(const SettingsReader& section);
};

class OcclusionMask {
 public:
  OcclusionMask(const OcclusionTuning& tuning, double min_visibility);
  // `cfg` is the occlusion settings mapping.
  OcclusionMask(const ojson& cfg, double min_visibility);

  bool enabled() const { return _enabled; }

  // One flag per (x, y, visibility) point in full-frame pixels, true where
  // the landmark was not seen: outside the picture (bounds inclusive) or,
  // failing that test, below the visibility threshold.
  std::vector<bool> update(const std::vector<std::array<double, 3>>& keypoints_px, int frame_w,
                           int frame_h);

  // The counts of the last pass that tested; empty before any such pass and
  // after a pass that did not test.
  ojson telemetry() const;

 private:
  struct Telemetry {
    int landmarks = 0;
    int out_of_frame = 0;
    int not_visible = 0;
  };

  bool _enabled;
  bool _t_frame;
  bool _t_vis;
  double _min_vis;
  std::optional<Telemetry> _tel;
};

}  // namespace edge
