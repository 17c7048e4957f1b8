/*
 * Detects one hand in a crop of the unmirrored frame and reports it in mirrored screen fractions.
 * update() runs _detect() and caches a hit; a miss, an error or an absent crop goes to
 * _apply_cache(), which repeats the last hit for a limited time before it gives the empty record.
 * The smoothing filters are reset when that time is over, so a brief gap does not restart them.
 */
#include "edge/tracking/hand_tracker.h"

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "edge/core/coords.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"

namespace edge {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("edge.hand_tracker");
  return log;
}

// The rows of the palm centre: the wrist and the five finger bases.
constexpr std::array<int, 6> kPalmRows = {WRIST, 2, INDEX_MCP, MIDDLE_MCP, RING_MCP, PINKY_MCP};

}  // namespace

HandTracker::HandTracker(double hand_cache_ms, vision::tasks::HandLandmarkerFactory factory)
    : _cache_ms(hand_cache_ms), _factory(std::move(factory)) {}

HandTracker::HandTracker(vision::tasks::HandLandmarkerFactory factory, double hand_cache_ms)
    : HandTracker(hand_cache_ms, std::move(factory)) {}

// The flag is set once the landmarker is in place, so a factory that throws or returns null leaves
// the tracker's state as it was.
bool HandTracker::initialize(const std::string& model_path) {
  try {
    vision::tasks::HandLandmarkerOptions options;
    options.base_options.model_asset_path = model_path;
    options.running_mode = vision::tasks::RunningMode::VIDEO;
    options.num_hands = 1;
    options.min_hand_detection_confidence = 0.5f;
    options.min_hand_presence_confidence = 0.5f;
    options.min_tracking_confidence = 0.5f;
    auto landmarker = _factory(options);
    if (!landmarker) throw RuntimeError("no hand landmarker was built for " + model_path);
    _landmarker = std::move(landmarker);
    _initialized = true;
    logger()->info("Hand tracker initialized: {}", model_path);
    return true;
  } catch (const std::exception& e) {
    logger()->error("Hand tracker init failed: {}", e.what());
    return false;
  }
}

HandResult HandTracker::update(const cv::Mat& frame_bgr, const std::optional<RoiResult>& roi,
                               std::int64_t timestamp_ms) {
  const HandResult empty;
  // No inference runs here, so no stamp is used up and _last_ts stays.
  if (!_initialized || !roi) return _apply_cache(empty, timestamp_ms);

  // Video mode needs rising stamps: after 500, a frame stamped 480 is detected as 501, and the
  // cache is timed with that value too.
  const std::int64_t stamp = timestamp_ms <= _last_ts ? _last_ts + 1 : timestamp_ms;
  _last_ts = stamp;

  const auto bounds = roi->crop_bounds();
  if (bounds[2] <= 0 || bounds[3] <= 0) return _apply_cache(empty, stamp);

  try {
    if (auto detected = _detect(frame_bgr, bounds, stamp)) {
      _cached_result = *detected;
      _cached_ts = stamp;
      return *detected;
    }
  } catch (const std::exception& e) {
    logger()->warn("Hand detection error: {}", e.what());
  } catch (...) {
    logger()->warn("Hand detection error: {}", "unknown error");
  }
  return _apply_cache(empty, stamp);
}

std::optional<HandResult> HandTracker::_detect(const cv::Mat& frame_bgr,
                                               const std::array<int, 4>& bounds,
                                               std::int64_t stamp) {
  const int frame_w = frame_bgr.cols;
  const int frame_h = frame_bgr.rows;
  // The crop producers keep their windows inside the frame; a window that
  // still reaches outside is cut to the part the frame has.
  const cv::Rect crop =
      cv::Rect(bounds[0], bounds[1], bounds[2], bounds[3]) & cv::Rect(0, 0, frame_w, frame_h);
  if (crop.width <= 0 || crop.height <= 0) return std::nullopt;

  if (!_landmarker) throw RuntimeError("the hand landmarker is closed");
  cv::Mat rgb;
  cv::cvtColor(frame_bgr(crop), rgb, cv::COLOR_BGR2RGB);
  const auto found = _landmarker->detect_for_video(rgb, stamp);
  if (found.hand_landmarks.empty()) return std::nullopt;

  const auto& points = found.hand_landmarks.front();
  const double w = frame_w;
  const double h = frame_h;
  HandLandmarks mapped{};
  for (int i = 0; i < kHandLandmarkCount; ++i) {
    const auto& p = points.at(static_cast<std::size_t>(i));
    // A point at 0.5 in a crop with x 320 and width 320 lies at 480; on a 640 px frame that is
    // 0.75, mirrored to 0.25. Depth is scaled by the width like x, so 0.1 becomes 0.05.
    const double x = (crop.x + static_cast<double>(p.x) * crop.width) / w;
    const double y = (crop.y + static_cast<double>(p.y) * crop.height) / h;
    const double z = static_cast<double>(p.z) * crop.width / w;
    mapped[i] = {1.0 - x, y, z};
  }

  HandResult result;
  double sum_x = 0.0, sum_y = 0.0;
  for (int row : kPalmRows) {
    sum_x += mapped[row][0];
    sum_y += mapped[row][1];
  }
  result.palm_center_norm =
      std::array<double, 2>{sum_x / kPalmRows.size(), sum_y / kPalmRows.size()};
  result.palm_width_px = palm_width(mapped, INDEX_MCP, PINKY_MCP) * w;

  result.confidence = 1.0;
  if (!found.handedness.empty()) {
    const auto& category = found.handedness.front().at(0);
    result.handedness = category.category_name;
    result.confidence = category.score;
  }
  if (!found.hand_world_landmarks.empty()) {
    std::vector<HandPoint> world;
    for (const auto& p : found.hand_world_landmarks.front()) world.push_back({p.x, p.y, p.z});
    result.landmarks_world = std::move(world);
  }
  result.hand_present = true;
  result.inference_ts_ms = stamp;
  // Smoothing comes last, after the lookups that can throw, so a detection that fails there does
  // not feed the filters.
  result.landmarks = _smooth(mapped, stamp);
  return result;
}

HandResult HandTracker::_apply_cache(const HandResult& result, std::int64_t timestamp_ms) {
  // Strictly less: with a cache of 200 ms, a hit at 1000 is repeated at 1199 and dropped at 1200.
  if (_cached_result && static_cast<double>(timestamp_ms - _cached_ts) < _cache_ms) {
    return *_cached_result;
  }
  _cached_result.reset();
  // The filters' history is dropped with the old record, so it does not carry over into the next
  // hand found.
  reset_smoothing();
  return result;
}

HandLandmarks HandTracker::_smooth(const HandLandmarks& lm, std::int64_t timestamp_ms) {
  if (!_smooth_on) return lm;
  const double t = static_cast<double>(timestamp_ms) / 1000.0;
  HandLandmarks out = lm;
  for (int i = 0; i < kHandLandmarkCount; ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      // Each coordinate has its own filter: landmark 5, axis 1 uses slot 16. A filter is built on
      // first use with the settings held at that moment, and later calls reuse it.
      auto& filter = _sm[static_cast<std::size_t>(i * 3 + axis)];
      if (!filter) filter.emplace(_sm_cutoff, _sm_beta, _sm_dcut);
      out[i][axis] = filter->filter(lm[i][axis], t);
    }
  }
  return out;
}

void HandTracker::reset_smoothing() {
  for (auto& filter : _sm) {
    // This calls the filter's own reset; the slot stays filled, so the next _smooth() reuses the
    // object.
    if (filter) filter->reset();
  }
}

// A second call finds no landmarker and returns. _initialized is not touched, so a later update
// with a usable crop reaches the closed check in _detect(), is logged and falls back to the cache.
void HandTracker::close() {
  if (!_landmarker) return;
  try {
    _landmarker->close();
  } catch (...) {
    // The release of a landmarker that is going away anyway has nothing to report.
  }
  _landmarker.reset();
}

}  // namespace edge
