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
class CropFollower {
 public:
  // `roi_cfg`: the `roi` section with its sizes in pixels, read with the
  // settings reader's errors.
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
  explicit CropFollower(const SettingsReader& roi);
  void _reset();

  mutable std::mutex _lock;

  double _acquiring;
  SteeredFollow _follow;
};

}  // namespace edge
