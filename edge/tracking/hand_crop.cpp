/*
 * Chooses hand crop windows from the body's wrist landmarks. wrist_crop() keeps no state and sizes
 * its square from the shoulders; CropFollower passes the wrist to the shared follow mechanics with
 * a fixed net, and steers by the palms given to feed().
 */
#include "edge/tracking/hand_crop.h"

#include <algorithm>
#include <cmath>

#include "edge/core/coords.h"
#include "edge/core/settings_reader.h"
#include "edge/tracking/body_result.h"
#include "edge/tracking/hand_result.h"

namespace edge {

std::optional<Box> wrist_crop(const BodyResult& body, HandSide side, int frame_w, int frame_h) {
  const auto& raw = body.keypoints_raw_px;
  if (raw.empty()) return std::nullopt;
  const auto& wrist = raw.at(side == HandSide::Left ? LEFT_WRIST : RIGHT_WRIST);
  if (wrist.at(2) < MIN_VISIBILITY) return std::nullopt;
  const double shoulder_px = shoulder_width(raw.at(LEFT_SHOULDER), raw.at(RIGHT_SHOULDER));
  if (shoulder_px <= 1.0) return std::nullopt;
  // Shoulders 300 px apart give 375; 100 gives 125, raised to 160, and 700 gives 875, lowered to
  // 800.
  const double side_px = std::max<double>(
      MIN_CROP_PX, std::min<double>(MAX_CROP_PX, shoulder_px * CROP_SHOULDER_FRACTION));
  return _box_around(wrist.at(0), wrist.at(1), static_cast<int>(side_px), frame_w, frame_h);
}

CropFollowTuning CropFollowTuning::from(const SettingsReader& roi) {
  CropFollowTuning t;
  t.acquiring_size_px = roi.number("acquiring_size_px");
  t.follow = FollowTuning::from(roi, "tracking_scale_pw", "hand_result_cache_ms");
  return t;
}

CropFollower::CropFollower(const CropFollowTuning& tuning)
    : _acquiring(tuning.acquiring_size_px), _follow(tuning.follow) {}

CropFollower::CropFollower(const ojson& roi_cfg)
    : CropFollower(CropFollowTuning::from(SettingsReader(roi_cfg, "roi"))) {}

void CropFollower::reset() {
  std::lock_guard<std::mutex> hold(_lock);
  _reset();
}

// Expects _lock to be held. crop() must call this and not reset(), because a std::mutex cannot be
// locked twice by one thread.
void CropFollower::_reset() { _follow.reset(); }

std::optional<Box> CropFollower::crop(const BodyResult& body, HandSide side, int frame_w,
                                      int frame_h, std::int64_t frame_ts_ms) {
  std::lock_guard<std::mutex> hold(_lock);
  const auto& raw = body.keypoints_raw_px;
  if (raw.empty()) {
    _reset();
    return std::nullopt;
  }
  const auto& wrist = raw.at(side == HandSide::Left ? LEFT_WRIST : RIGHT_WRIST);
  if (wrist.at(2) < MIN_VISIBILITY) {
    _reset();
    return std::nullopt;
  }
  // The net size is fixed, so unlike wrist_crop() this path does not need the shoulders.
  return _follow.step(wrist.at(0), wrist.at(1), _acquiring, frame_w, frame_h, frame_ts_ms);
}

void CropFollower::feed(const HandResult& hand, std::int64_t timestamp_ms) {
  std::lock_guard<std::mutex> hold(_lock);
  // An absent hand leaves the last palm in place, which steers on until its ttl runs out.
  if (hand.hand_present) _follow.keep(hand.palm_center_norm, hand.palm_width_px, timestamp_ms);
}

}  // namespace edge
