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
#include "edge/tracking/roi_pipeline.h"
#include "vision/tasks/landmarkers.h"

namespace edge {

// The hand model's 21-point order (landmark 2, the thumb's MCP joint, is used
// by number).
inline constexpr int WRIST = 0;
inline constexpr int INDEX_MCP = 5;
inline constexpr int INDEX_TIP = 8;
inline constexpr int MIDDLE_MCP = 9;
inline constexpr int RING_MCP = 13;
inline constexpr int PINKY_MCP = 17;

inline constexpr int HAND_LANDMARK_COUNT = 21;

// One hand point: (x, y, z).
using HandPoint = std::array<double, 3>;
// The 21 points of one hand in model order.
using HandLandmarks = std::array<HandPoint, HAND_LANDMARK_COUNT>;

// One frame's hand state; at its defaults it means no hand was seen.
struct HandResult {
  // A hand was found (this frame, or this is the cached record of a recent frame).
  bool hand_present = false;
  // Score of the model's first handedness category; 1.0 when it reports none.
  double confidence = 0.0;
  // That category's name, as the model reports it for the unmirrored crop.
  std::string handedness;
  // x, y fractions of the full frame with x mirrored into screen space, z the
  // model's depth in units of the frame width; smoothed; not clamped.
  std::optional<HandLandmarks> landmarks;
  // The model's world landmarks (metres, the model's hand space), unmirrored
  // and unsmoothed; none when the model reports none.
  std::optional<std::vector<HandPoint>> landmarks_world;
  // Palm centre in screen fractions, from the unsmoothed landmarks.
  std::optional<std::array<double, 2>> palm_center_norm;
  // Knuckle span (INDEX_MCP to PINKY_MCP) on the full-frame fractions, times
  // the frame width.
  double palm_width_px = 0.0;
  // The stamp the landmarker was given for this detection; kept by a record
  // served again from the cache.
  std::int64_t inference_ts_ms = 0;
};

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
  std::array<std::optional<OneEuroFilter>, HAND_LANDMARK_COUNT * 3> _sm;
};

}  // namespace edge
