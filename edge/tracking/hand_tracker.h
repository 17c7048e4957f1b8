// The hand landmarker on a crop of the camera frame: the one hand it finds,
// mapped back to mirrored full-frame fractions, smoothed, with its palm centre
// and width, and a short cache that bridges detection gaps.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/one_euro_filter.h"
#include "edge/tracking/hand_result.h"
#include "edge/tracking/roi_pipeline.h"
#include "vision/tasks/landmarkers.h"

namespace edge {

// Runs one hand landmarker (video mode, one hand) on the crops it is given.
// It keeps mutable state and holds no lock: one thread drives a tracker at a
// time; separate trackers share nothing.
class HandTracker {
 public:
  // `hand_cache_ms`: how long the last detection is served again. `factory`
  // builds the landmarker when `initialize` runs (tests pass scripted ones).
  explicit HandTracker(double hand_cache_ms = 500.0,
                       vision::tasks::HandLandmarkerFactory factory =
                           vision::tasks::default_hand_landmarker_factory());
  explicit HandTracker(vision::tasks::HandLandmarkerFactory factory, double hand_cache_ms = 500.0);

  HandTracker(const HandTracker&) = delete;
  HandTracker& operator=(const HandTracker&) = delete;

  // Builds the landmarker from the bundle; false (and logged) when that fails.
  bool initialize(const std::string& model_path = "models/hand_landmarker.task");
  bool initialized() const { return _initialized; }

  // The hand in `roi`'s crop of the raw BGR frame, or the cached record of a
  // recent frame, or the empty record. Never throws for a failed detection.
  HandResult update(const cv::Mat& frame_bgr, const std::optional<RoiResult>& roi,
                    std::int64_t timestamp_ms);

  // Resets every landmark filter, so the next sample of each passes through.
  void reset_smoothing();
  // Releases the landmarker; an error of its own release is ignored.
  void close();

  HandLandmarks _smooth(const HandLandmarks& lm, std::int64_t timestamp_ms);

 private:
  HandResult _apply_cache(const HandResult& result, std::int64_t timestamp_ms);
  // The detection on the crop; none when the model found no hand.
  std::optional<HandResult> _detect(const cv::Mat& frame_bgr, const std::array<int, 4>& bounds,
                                    std::int64_t stamp);

  double _cache_ms;
  vision::tasks::HandLandmarkerFactory _factory;
  std::unique_ptr<vision::tasks::HandLandmarker> _landmarker;
  bool _initialized = false;
  std::int64_t _last_ts = 0;
  std::optional<HandResult> _cached_result;
  std::int64_t _cached_ts = 0;
  bool _smooth_on = true;
  double _sm_cutoff = 1.2;
  double _sm_beta = 30.0;
  double _sm_dcut = 4.0;
  // One filter per (landmark, axis), created on first use.
  std::array<std::optional<OneEuroFilter>, kHandLandmarkCount * 3> _sm;
};

}  // namespace edge
