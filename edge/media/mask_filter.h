// The body silhouette's cleaning for the mask stream: a motion gauge that
// tells whether the person is moving, and the cleaner that steadies the
// mask's edge while they are still and leaves it exactly as the model made it
// while they move.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "edge/tracking/body_landmarks.h"

namespace edge {

// The speed of the fastest body landmark over the last `window_s` seconds, in
// the landmarks' pixels per second. Measured over a window, not frame to
// frame: at rest the landmarks jitter by a few pixels every frame, which per
// frame reads as hundreds of pixels per second, while over 100 ms the jitter
// stays small against a moving limb. Not safe for concurrent use (the body
// thread alone feeds it).
class MotionGauge {
 public:
  explicit MotionGauge(double window_s = 0.1);

  // Feeds one body cycle: `t_s` its stamp in seconds, `keypoints` its
  // landmarks (x, y first; the visibility is ignored and every landmark
  // counts), empty when the cycle has none. Returns the speed, or none while
  // it is unknown: after an empty update (which also empties the history),
  // until half a window of history exists, when the landmark count changed
  // within the window, or for a stamp before the reference.
  std::optional<double> update(double t_s, std::span<const KeypointPx> keypoints);
  void reset();

 private:
  struct Entry {
    double t_s;
    std::vector<std::array<float, 2>> positions;
  };
  double _window_s;
  std::deque<Entry> _hist;
};

// The cleaner's tuning; the members' values are the tuning the frame
// pipeline uses (it builds its cleaner from these, reading no settings).
struct MaskFilterParams {
  // Margin around 0.5 that a confidence must cross to change a pixel's state.
  double hysteresis = 0.1;
  // Past decisions the majority is taken over.
  int history = 3;
  // Disagreement patches up to this many pixels (of the mask given to
  // `process`) are anomalies; larger ones are motion.
  int anomaly_area = 600;
  // Blobs and holes up to this many pixels are removed.
  int speck_area = 400;
  // Decisions are made on the mask scaled by this; 1.0 or more is full size.
  double work_scale = 0.25;
  // Above this speed, as a fraction of the mask height per second, the person
  // is moving and the frame goes out untouched.
  double motion_frac_s = 0.06;
};

// Cleans the body mask once for every consumer of the mask stream:
// hysteresis on the 0.5 threshold, correction of small isolated patches that
// disagree with the last few decisions, and removal of small specks and
// holes, all on the current frame (nothing waits for a later one). The output
// keeps the model's confidence as 0..255 for feathering, with the 128 level
// carrying the cleaned decision.
//
// `process` holds the cleaner's own lock for its whole run: the pipeline hands
// one cleaner to each mask encoder it creates, and an encoder being replaced
// may still be finishing its last frame when the new one starts.
class MaskFilter {
 public:
  // ValueError when `history` is negative.
  explicit MaskFilter(MaskFilterParams params = {});

  // `conf`: the model's confidences 0..1 in a two-dimensional single-channel
  // array of any depth; `motion_px_s`: the fastest landmark's speed in pixels
  // of `conf` per second, or none (still). Returns a new CV_8UC1 image of the
  // same size: where the cleaned decision is person, the confidence raised to
  // at least 128; elsewhere capped at 127. A moving frame returns the plain
  // confidence. ValueError for a `conf` that is not two-dimensional.
  cv::Mat process(const cv::Mat& conf, std::optional<double> motion_px_s = std::nullopt);
  void reset();

  const MaskFilterParams& params() const { return _p; }

  // The confidence as the stream's 8-bit mask: |value x 255|, rounded and
  // saturated.
  static cv::Mat to_u8(const cv::Mat& conf);
  // `mask` (CV_8UC1, non-zero = true) without its 8-connected true regions of
  // up to `max_area` pixels; a new 0/255 mask, or `mask` itself when nothing
  // can go.
  static cv::Mat _remove_small(const cv::Mat& mask, int max_area);

 private:
  cv::Mat _process(const cv::Mat& conf, std::optional<double> motion_px_s);
  void _reset();
  void _remember(const cv::Mat& decision);

  MaskFilterParams _p;
  std::mutex _lock;
  // The previous decision (0/255, working size); empty before the first frame.
  cv::Mat _state;
  // Past decisions, oldest first, at most `history`.
  std::deque<cv::Mat> _past;
};

}  // namespace edge
