// Square crop windows around the hands on the body-tracking path: a one-shot
// wrist crop and the per-side follower that casts a net on the wrist and then
// follows the detected palm (the follow mechanics are in follow_core.h).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "edge/core/json_io.h"
#include "edge/core/settings_reader.h"
#include "edge/tracking/follow_core.h"
#include "edge/tracking/hand_side.h"

namespace edge {

struct BodyResult;
struct HandResult;

inline constexpr int MIN_CROP_PX = 160;
inline constexpr int MAX_CROP_PX = 800;
inline constexpr double CROP_SHOULDER_FRACTION = 1.25;

// A square on one side's wrist sized from the shoulder width; none when the
// wrist is not seen or the shoulders coincide.
std::optional<Box> wrist_crop(const BodyResult& body, HandSide side, int frame_w, int frame_h);

// One side's follow crop. The frame loop drives it and the body thread resets
// it, so every public operation holds the follower's lock for its whole run.
// The keys of the `roi` section (its sizes in pixels) a follow crop reads.
struct CropFollowTuning {
  double acquiring_size_px = 0.0;  // the net's side while no palm steers
  FollowTuning follow;             // tracking_scale_pw .. hand_result_cache_ms

  // Reads acquiring_size_px, tracking_scale_pw, min_size_px, max_size_px,
  // smoothing_tau_ms and hand_result_cache_ms with the settings reader's errors.
  static CropFollowTuning from(const SettingsReader& roi);
};

class CropFollower {
 public:
  explicit CropFollower(const CropFollowTuning& tuning);
  // `roi_cfg`: the `roi` section with its sizes in pixels.
  explicit CropFollower(const ojson& roi_cfg);

  CropFollower(const CropFollower&) = delete;
  CropFollower& operator=(const CropFollower&) = delete;

  // The window for this frame, or none (after a reset) when the side's wrist
  // is not seen.
  std::optional<Box> crop(const BodyResult& body, HandSide side, int frame_w, int frame_h,
                          std::int64_t frame_ts_ms);
  // The side's latest hand result; only a usable palm is kept.
  void feed(const HandResult& hand, std::int64_t timestamp_ms);
  void reset();

 private:
  void _reset();

  mutable std::mutex _lock;

  double _acquiring;
  SteeredFollow _follow;
};

}  // namespace edge
