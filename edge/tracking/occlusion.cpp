/*
 * Marks each body landmark that lies outside the frame or falls below the visibility threshold,
 * and keeps the counts of that pass for telemetry() until the next update() replaces or clears
 * them.
 */
#include "edge/tracking/occlusion.h"

#include "edge/core/settings_reader.h"

namespace edge {

OcclusionTuning OcclusionTuning::from(const SettingsReader& cfg) {
  OcclusionTuning t;
  t.enabled = cfg.truth("enabled");
  t.test_out_of_frame = cfg.truth("test_out_of_frame");
  t.test_visibility = cfg.truth("test_visibility");
  return t;
}

OcclusionMask::OcclusionMask(const OcclusionTuning& tuning, double min_visibility)
    : _enabled(tuning.enabled),
      _t_frame(tuning.test_out_of_frame),
      _t_vis(tuning.test_visibility),
      _min_vis(min_visibility) {}

OcclusionMask::OcclusionMask(const ojson& cfg, double min_visibility)
    : OcclusionMask(OcclusionTuning::from(SettingsReader(cfg, "body_detection.occlusion")),
                    min_visibility) {}

std::vector<bool> OcclusionMask::update(const std::vector<std::array<double, 3>>& keypoints_px,
                                        int frame_w, int frame_h) {
  std::vector<bool> flags(keypoints_px.size(), false);
  if (!_enabled || keypoints_px.empty()) {
    // Dropping the counts makes telemetry() return an empty object instead of figures from an
    // earlier body. The flags returned here are all false, one per input point.
    _tel.reset();
    return flags;
  }
  Telemetry tel;
  tel.landmarks = static_cast<int>(keypoints_px.size());
  const double w = frame_w;
  const double h = frame_h;
  for (std::size_t i = 0; i < keypoints_px.size(); ++i) {
    const auto& [x, y, vis] = keypoints_px[i];
    // Written so that a NaN coordinate fails the bounds.
    bool inside = x >= 0.0 && x <= w && y >= 0.0 && y <= h;
    // The two tests are chained, so a landmark is counted at most once and the two counts add up
    // to the number of true flags. With both tests on, a point at x = -5 with visibility 0.1
    // raises out_of_frame only.
    if (_t_frame && !inside) {
      flags[i] = true;
      ++tel.out_of_frame;
    } else if (_t_vis && vis < _min_vis) {
      flags[i] = true;
      ++tel.not_visible;
    }
  }
  _tel = tel;
  return flags;
}

ojson OcclusionMask::telemetry() const {
  ojson out = ojson::object();
  if (!_tel) return out;
  out["stage"] = (_tel->out_of_frame > 0 || _tel->not_visible > 0) ? "masking" : "all_visible";
  out["landmarks"] = _tel->landmarks;
  out["out_of_frame"] = _tel->out_of_frame;
  out["not_visible"] = _tel->not_visible;
  return out;
}

}  // namespace edge
