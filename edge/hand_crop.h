// Square crop windows around the hands on the body-tracking path: the shared
// square-in-frame helper, a one-shot wrist crop, and the per-side follower
// that casts a net on the wrist and then follows the detected palm.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "edge/json_io.h"

namespace edge {

struct BodyResult;
struct HandResult;

// A crop window (x, y, w, h) in raw pixels, inside the frame.
using Box = std::array<int, 4>;

inline constexpr int MIN_CROP_PX = 160;
inline constexpr int MAX_CROP_PX = 800;
inline constexpr double CROP_SHOULDER_FRACTION = 1.25;

// The square of side `size` centred on (wx, wy), shifted inside the frame on
// each axis the frame is long enough for, else covering that axis whole.
Box _box_around(double wx, double wy, int size, int frame_w, int frame_h);

// A square on one side's wrist ("Left", else the right wrist) sized from the
// shoulder width; none when the wrist is not seen or the shoulders coincide.
std::optional<Box> wrist_crop(const BodyResult& body, const std::string& side, int frame_w,
                              int frame_h);

// The tracking window of a detected palm: a side of `palm_width_px` x
// `scale` kept within `min_size`..`max_size` (`min_size` wins when they
// cross), centred on the palm (screen fractions, taken back to raw pixels)
// but never more than half a side from the wrist on either axis, so the
// window always holds this wrist and a detection on the other hand cannot
// carry it away.
struct CropTarget {
  double cx;
  double cy;
  double size;
};
CropTarget _palm_target(const std::array<double, 2>& palm_center_norm, double palm_width_px,
                        double scale, double min_size, double max_size, double wrist_cx,
                        double wrist_cy, int frame_w, int frame_h);

// The factor of one time-based smoothing step at `timestamp_ms`, the same at
// any frame rate: 1.0 when no step was stamped since the last reset
// (`last_ts` <= 0), 0.0 for a stamp not later than the last one, else
// 1 - e^(-dt / tau_ms); a time constant of 0 or below follows the target
// (1.0). Moves `last_ts` to the stamp.
double _time_step_alpha(std::int64_t& last_ts, std::int64_t timestamp_ms, double tau_ms);

// One side's follow crop. The frame loop drives it and the body thread resets
// it, so every public operation holds the follower's lock for its whole run.
class CropFollower {
 public:
  // `roi_cfg`: the `roi` section with its sizes in pixels. Throws KeyError
  // naming the first missing key.
  explicit CropFollower(const ojson& roi_cfg);

  CropFollower(const CropFollower&) = delete;
  CropFollower& operator=(const CropFollower&) = delete;

  // The window for this frame, or none (after a reset) when the side's wrist
  // is not seen.
  std::optional<Box> crop(const BodyResult& body, const std::string& side, int frame_w, int frame_h,
                          std::int64_t frame_ts_ms);
  // The side's latest hand result; only a usable palm is kept.
  void feed(const HandResult& hand, std::int64_t timestamp_ms);
  void reset();

 private:
  void _reset();
  double _alpha(std::int64_t timestamp_ms);

  mutable std::mutex _lock;

  double _acquiring;
  double _scale;
  double _min;
  double _max;
  double _tau_ms;
  double _ttl_ms;

  std::optional<double> _smooth_cx;
  std::optional<double> _smooth_cy;
  std::optional<double> _smooth_size;
  std::int64_t _last_smooth_ts = 0;
  std::optional<std::array<double, 2>> _palm_center_norm;
  double _palm_width_px = 0.0;
  std::int64_t _last_detection_ts = 0;
};

}  // namespace edge
