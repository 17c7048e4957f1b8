// The follow mechanics shared by the crop followers of the body-tracking
// path (the hand crop, the face window): a square kept inside the frame, a
// net on an anchor, then a smoothed window steered by a detection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "edge/core/settings_reader.h"

namespace edge {

// A crop window (x, y, w, h) in raw pixels, inside the frame.
using Box = std::array<int, 4>;

// The square of side `size` centred on (wx, wy), shifted inside the frame on
// each axis the frame is long enough for, else covering that axis whole.
Box _box_around(double wx, double wy, int size, int frame_w, int frame_h);

// The target of a follow window steered by a detection (a palm, a face): a
// side of `detected_px` x `scale` kept within `min_size`..`max_size`
// (`min_size` wins when they cross), centred on the detection (screen
// fractions, taken back to raw pixels) but never more than half a side from
// the anchor (the wrist) on either axis, so the window always holds the
// anchor and a detection of something else cannot carry it away.
struct CropTarget {
  double cx;
  double cy;
  double size;
};
CropTarget _detection_target(const std::array<double, 2>& center_norm, double detected_px,
                             double scale, double min_size, double max_size, double anchor_x,
                             double anchor_y, int frame_w, int frame_h);

// The factor of one time-based smoothing step at `timestamp_ms`, the same at
// any frame rate: 1.0 when no step was stamped since the last reset
// (`last_ts` <= 0), 0.0 for a stamp not later than the last one, else
// 1 - e^(-dt / tau_ms); a time constant of 0 or below follows the target
// (1.0). Moves `last_ts` to the stamp.
double _time_step_alpha(std::int64_t& last_ts, std::int64_t timestamp_ms, double tau_ms);

// The smoothed square window of a follower, in raw pixels; none until the
// first step after a reset. A step snaps onto a target more than `jump` away
// (another hand, a whole net off) or when there is no window, and stamps the
// snap; otherwise the window glides toward the target by the time-based
// factor. The box is the window rounded and kept inside the frame.
struct FollowWindow {
  std::optional<double> cx;
  std::optional<double> cy;
  std::optional<double> size;
  std::int64_t last_ts = 0;

  void reset();
  Box step(const CropTarget& target, double jump, double tau_ms, std::int64_t timestamp_ms,
           int frame_w, int frame_h);
};

// The last usable detection (a palm, a face) that steers a follow window: its
// centre in screen fractions, its size in pixels and the stamp it was fed at.
struct HeldDetection {
  std::optional<std::array<double, 2>> center_norm;
  double size_px = 0.0;
  std::int64_t ts = 0;

  void reset();
  // Keeps a detection with a centre and a positive size; any other leaves the
  // last one in place.
  void keep(const std::optional<std::array<double, 2>>& center, double size,
            std::int64_t timestamp_ms);
  // A detection is held and `now_ms` is at most `ttl_ms` after its stamp.
  bool fresh(std::int64_t now_ms, double ttl_ms) const;
};

// A follow window steered by the last usable detection while it is fresh,
// else netting the anchor with a square of side `net`; a target more than a
// net away snaps the window.
// What steers a follow window, read from the section of its follower.
struct FollowTuning {
  double scale = 0.0;  // detected size -> side
  double min_size_px = 0.0;
  double max_size_px = 0.0;
  double smoothing_tau_ms = 0.0;
  double ttl_ms = 0.0;  // how long a detection steers

  // Reads `scale_key`, min_size_px, max_size_px, smoothing_tau_ms and
  // `ttl_key`, in that order, with the settings reader's errors.
  static FollowTuning from(const SettingsReader& section, const char* scale_key,
                           const char* ttl_key);
};

class SteeredFollow {
 public:
  explicit SteeredFollow(const FollowTuning& tuning) : _tuning(tuning) {}

  double min_size() const { return _tuning.min_size_px; }
  double max_size() const { return _tuning.max_size_px; }

  void keep(const std::optional<std::array<double, 2>>& center_norm, double size_px,
            std::int64_t timestamp_ms) {
    _detection.keep(center_norm, size_px, timestamp_ms);
  }
  void reset();
  Box step(double anchor_x, double anchor_y, double net, int frame_w, int frame_h,
           std::int64_t timestamp_ms);

 private:
  FollowTuning _tuning;

  FollowWindow _window;
  HeldDetection _detection;
};

}  // namespace edge
