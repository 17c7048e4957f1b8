// Shared fixtures of the hand tracking tests: body records with chosen
// landmarks and the crop settings of the worked examples.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "edge/core/coords.h"
#include "edge/core/errors.h"
#include "edge/core/json_io.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/hand_tracker.h"

namespace edge::hand_testing {

// A body record with all 33 raw landmarks at (0, 0, 1.0) and the given ones
// placed; `controls_cursor` true.
struct Landmark {
  int index;
  double x, y, vis = 1.0;
};

inline BodyResult body_with(std::int64_t capture_ts_ms, const std::vector<Landmark>& placed,
                            bool controls = true) {
  BodyResult body;
  body.keypoints_raw_px.assign(kNumLandmarks, KeypointPx{0.0, 0.0, 1.0});
  for (const auto& p : placed) body.keypoints_raw_px.at(p.index) = {p.x, p.y, p.vis};
  body.controls_cursor = controls;
  body.capture_ts_ms = capture_ts_ms;
  return body;
}

// The crop settings of the worked examples (sizes in pixels).
inline ojson crop_settings() {
  return ojson{{"acquiring_size_px", 300}, {"tracking_scale_pw", 5.0},
               {"min_size_px", 224},       {"max_size_px", 720},
               {"smoothing_tau_ms", 100},  {"hand_result_cache_ms", 500}};
}

// The shipped factory tuning (edge/config/tuning.json of the source tree).
inline ojson shipped_tuning() {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/edge/config/tuning.json");
  if (!in) throw FileError("cannot read edge/config/tuning.json");
  return parse_json(std::string(std::istreambuf_iterator<char>(in), {}), "tuning.json");
}

// The shipped `roi` section with its size fractions turned into pixels for a
// frame height, as the frame pipeline hands it to the crop objects.
inline ojson shipped_roi_settings(int frame_h) {
  constexpr long long kMinHandCropPx = 224;
  auto cfg = shipped_tuning().at("roi");
  auto px = [&](const char* frac) {
    const auto v = frac_of_height_px(cfg.at(frac).get<double>(), frame_h);
    cfg.erase(frac);
    return v;
  };
  cfg["acquiring_size_px"] = std::max(kMinHandCropPx, px("acquiring_size_frac"));
  const auto min_px = std::max(kMinHandCropPx, px("min_size_frac"));
  cfg["min_size_px"] = min_px;
  cfg["max_size_px"] = std::max(min_px, px("max_size_frac"));
  return cfg;
}

// A hand result that carries only a palm (screen fractions, width in px).
inline HandResult palm(double nx, double ny, double width, bool present = true) {
  HandResult h;
  h.hand_present = present;
  h.palm_center_norm = std::array<double, 2>{nx, ny};
  h.palm_width_px = width;
  return h;
}

// Building `T` from `cfg` without any one of `keys` fails naming that key.
template <typename T>
void expect_missing_keys_fail(const ojson& cfg, const std::string& section,
                              std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto partial = cfg;
    partial.erase(key);
    try {
      T built(partial);
      ADD_FAILURE() << "built without " << key;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.what(), section + "." + key + " is missing");
    }
  }
}

}  // namespace edge::hand_testing
