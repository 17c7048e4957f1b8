// Smoothing of the bone rotation map once per body cycle. Turning positions
// into rotations amplifies whatever noise the landmark smoothing left (the
// shorter the segment, the more degrees per millimetre), so each bone's
// quaternion is filtered once more: sign-aligned to the bone's last output,
// optionally limited in angular speed, filtered component by component with
// One Euro filters and renormalised. A bone that stops arriving is held for
// a grace time, then forgotten, so it comes back where the body is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/core/one_euro_filter.h"
#include "edge/core/settings_reader.h"
#include "edge/output/bone_types.h"

namespace edge {

// One backend's bone_smoothing mapping: enabled, min_cutoff, beta, d_cutoff
// (required; both cutoffs above 0), max_step_deg_per_s and max_dt_ms (absent
// or null: none), grace_ms (absent: 0).
struct BoneFilterTuning {
  bool enabled = false;
  double min_cutoff = 1.0;
  double beta = 0.0;
  double d_cutoff = 1.0;
  std::optional<double> max_step_deg_per_s;
  double grace_ms = 0.0;
  std::optional<double> max_dt_ms;

  static BoneFilterTuning from(const SettingsReader& section);
};

class BoneFilter {
 public:
  explicit BoneFilter(const BoneFilterTuning& tuning);
  // `cfg` is one backend's bone_smoothing mapping; `name` is its place in the
  // settings, for the errors.
  explicit BoneFilter(const ojson& cfg, std::string name = "bone_smoothing");

  bool enabled() const { return _enabled; }
  // Forgets every bone and both clocks.
  void reset();
  // The smoothed map: held bones first (in the order their filters were
  // made), then the bones of `bones` in their order. Off, it returns the
  // very map it was given.
  BoneMap apply(BoneMap bones, std::int64_t timestamp_ms);

  // The filter clock that every component filter sees, seconds.
  double filter_clock() const { return _t_filter; }

 private:
  struct BoneState {
    std::string name;
    std::array<OneEuroFilter, 4> filters;
    Quat last;
    double seen;
  };

  BoneState* _find(const std::string& name);

  bool _enabled;
  double _min_cutoff;
  double _beta;
  double _d_cutoff;
  std::optional<double> _max_step_rad_s;
  double _grace_s;
  std::optional<double> _max_dt;
  double _t_filter = 0.0;
  std::optional<double> _t_prev;
  // Per bone: its filters, last output and last-seen stamp, in the order the
  // filters were made.
  std::vector<BoneState> _bones;
};

}  // namespace edge
