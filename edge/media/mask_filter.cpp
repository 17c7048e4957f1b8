/*
 * Measures how fast keypoints move and turns confidence masks into steadied 8-bit masks. process
 * checks the input and takes the lock; _process then thresholds a copy that may be reduced, by 0.5
 * alone while moving, otherwise with hysteresis, a vote of earlier decisions and removal of small
 * regions. Each decision goes into _state and _past for the next frame, so frames must arrive in
 * order. The decision is finally scaled back up and pushes the full-size confidence to one side of
 * 128.
 */
#include "edge/media/mask_filter.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "edge/core/errors.h"
#include "edge/core/text.h"

namespace edge {

MotionGauge::MotionGauge(double window_s) : _window_s(window_s) {}

void MotionGauge::reset() { _hist.clear(); }

std::optional<double> MotionGauge::update(double t_s, std::span<const KeypointPx> keypoints) {
  if (keypoints.empty()) {
    reset();
    return std::nullopt;
  }
  Entry entry{t_s, {}};
  entry.positions.reserve(keypoints.size());
  for (const auto& k : keypoints) {
    entry.positions.push_back({static_cast<float>(k[0]), static_cast<float>(k[1])});
  }
  _hist.push_back(std::move(entry));
  // Keep as reference the newest entry that is at least a window old.
  while (_hist.size() > 1 && t_s - _hist[1].t_s >= _window_s) _hist.pop_front();

  // With a 0.1 s window and stamps 0.00, 0.04, 0.08 and 0.12, the last update drops nothing,
  // because 0.12 - 0.04 is under 0.1; the reference stays 0.00 and dt is 0.12. A lone entry is its
  // own reference, giving dt 0 and no speed.
  const Entry& ref = _hist.front();
  const Entry& cur = _hist.back();
  const double dt = t_s - ref.t_s;
  if (dt < 0.5 * _window_s || ref.positions.size() != cur.positions.size()) return std::nullopt;
  double fastest = 0.0;
  for (std::size_t i = 0; i < cur.positions.size(); ++i) {
    const float dx = cur.positions[i][0] - ref.positions[i][0];
    const float dy = cur.positions[i][1] - ref.positions[i][1];
    // Positions are paired by index, so the caller must keep the landmarks in the same order from
    // one update to the next.
    fastest = std::max(fastest, static_cast<double>(std::hypot(dx, dy)));
  }
  return fastest / dt;
}

namespace {

// Confidence thresholds compare in single precision, the precision of the
// mask, so a pixel exactly at a threshold decides as the threshold says.
float f32(double v) { return static_cast<float>(v); }

cv::Mat at_least(const cv::Mat& work, float threshold) {
  cv::Mat out(work.size(), CV_8UC1);
  for (int r = 0; r < work.rows; ++r) {
    const float* src = work.ptr<float>(r);
    uchar* dst = out.ptr<uchar>(r);
    for (int c = 0; c < work.cols; ++c) dst[c] = src[c] >= threshold ? 255 : 0;
  }
  return out;
}

}  // namespace

MaskFilter::MaskFilter(MaskFilterParams params) : _p(params) {
  if (_p.history < 0) {
    throw ValueError("MaskFilter history must not be negative (got " + std::to_string(_p.history) +
                     ")");
  }
}

void MaskFilter::reset() {
  std::lock_guard<std::mutex> lock(_lock);
  _reset();
}

// Expects _lock to be held. _process calls this inside process's lock, where the public reset
// would lock the same non-recursive mutex twice.
void MaskFilter::_reset() {
  _state.release();
  _past.clear();
}

// Stores a cv::Mat header that shares its pixels with the caller's, and _state shares them too. A
// decision must therefore not be written to once it has been remembered.
void MaskFilter::_remember(const cv::Mat& decision) {
  if (_p.history == 0) return;
  _past.push_back(decision);
  while (_past.size() > static_cast<std::size_t>(_p.history)) _past.pop_front();
}

cv::Mat MaskFilter::to_u8(const cv::Mat& conf) {
  cv::Mat conf32;
  conf.convertTo(conf32, CV_32F);
  cv::Mat out;
  cv::convertScaleAbs(conf32, out, 255.0);
  return out;
}

cv::Mat MaskFilter::_remove_small(const cv::Mat& mask, int max_area) {
  if (max_area <= 0 || cv::countNonZero(mask) == 0) return mask;
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  if (n <= 1) return mask;
  // Label 0 is the background and keeps the value 0; the loop decides only the real regions, from
  // 1 up.
  std::vector<uchar> keep(static_cast<std::size_t>(n), 0);
  for (int k = 1; k < n; ++k) {
    keep[static_cast<std::size_t>(k)] = stats.at<int>(k, cv::CC_STAT_AREA) > max_area ? 255 : 0;
  }
  cv::Mat out(mask.size(), CV_8UC1);
  for (int r = 0; r < mask.rows; ++r) {
    const int* lab = labels.ptr<int>(r);
    uchar* dst = out.ptr<uchar>(r);
    for (int c = 0; c < mask.cols; ++c) dst[c] = keep[static_cast<std::size_t>(lab[c])];
  }
  return out;
}

cv::Mat MaskFilter::process(const cv::Mat& conf, std::optional<double> motion_px_s) {
  if (conf.dims != 2 || conf.channels() != 1 || conf.empty()) {
    throw ValueError("MaskFilter.process needs a two-dimensional mask, got " +
                     std::to_string(conf.dims) + " dimensions with " +
                     std::to_string(conf.channels()) + " channels and " +
                     std::to_string(conf.total()) + " pixels");
  }
  std::lock_guard<std::mutex> lock(_lock);
  return _process(conf, motion_px_s);
}

cv::Mat MaskFilter::_process(const cv::Mat& conf_in, std::optional<double> motion_px_s) {
  cv::Mat conf;
  conf_in.convertTo(conf, CV_32F);
  const int W = conf.cols;
  const int H = conf.rows;
  // The limit uses the full height of the given mask, not the reduced copy's: at 480 rows and 0.06
  // it is 28.8 pixels per second. No reading counts as still.
  const bool moving = motion_px_s && *motion_px_s > _p.motion_frac_s * H;

  // The mask's detail comes from a low-resolution model output, so a reduced
  // working copy loses nothing and its component passes run on far fewer
  // pixels.
  cv::Mat work = conf;
  double area_scale = 1.0;
  if (_p.work_scale < 1.0) {
    // At 0.25 a 640x480 mask becomes 160x120. Each side is held at 32 or more, so the real ratio
    // can differ from work_scale, and area_scale is taken from the resulting size.
    const int w = static_cast<int>(std::max(32LL, round_half_even_int(W * _p.work_scale)));
    const int h = static_cast<int>(std::max(32LL, round_half_even_int(H * _p.work_scale)));
    cv::resize(conf, work, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    area_scale = static_cast<double>(w) * h / (static_cast<double>(W) * H);
  }
  // Areas are configured in pixels of the given mask. For 640x480 at 0.25, area_scale is 0.0625,
  // so 600 becomes 37 and 400 becomes 25 after truncation.
  const int anomaly = std::max(1, static_cast<int>(_p.anomaly_area * area_scale));
  const int speck = std::max(1, static_cast<int>(_p.speck_area * area_scale));

  // The loops below index _state and _past by the working size, so a size change must discard
  // both. The plain threshold then gives the hysteresis band a previous value to fall back on.
  if (_state.empty() || _state.size() != work.size()) {
    _reset();
    _state = at_least(work, 0.5f);
  }

  if (moving) {
    // A moving edge leaves thin disagreement slivers all along the boundary;
    // correcting them would drag the edge behind the model's, so a moving
    // person gets the frame as the model made it.
    cv::Mat decision = at_least(work, 0.5f);
    // Moving frames are remembered as well, so the first still frame is compared with recent
    // decisions rather than with those from before the movement.
    _remember(decision);
    _state = decision;
    return to_u8(conf);
  }

  const float on_t = f32(0.5 + _p.hysteresis);
  const float off_t = f32(0.5 - _p.hysteresis);
  cv::Mat decision(work.size(), CV_8UC1);
  for (int r = 0; r < work.rows; ++r) {
    const float* src = work.ptr<float>(r);
    const uchar* prev = _state.ptr<uchar>(r);
    uchar* dst = decision.ptr<uchar>(r);
    for (int c = 0; c < work.cols; ++c) {
      // With a hysteresis of 0.1, a confidence of 0.6 sets the pixel, anything under 0.4 clears
      // it, and 0.55 keeps whatever the previous decision was.
      dst[c] = src[c] >= on_t ? 255 : (src[c] < off_t ? 0 : prev[c]);
    }
  }

  // The vote waits for a full history: with 3, the first three frames after a reset pass without
  // it.
  if (_past.size() == static_cast<std::size_t>(_p.history)) {
    // A strict majority of the past decisions, the current one not counted.
    const int n = static_cast<int>(_past.size());
    cv::Mat majority(work.size(), CV_8UC1);
    cv::Mat disagree(work.size(), CV_8UC1);
    bool any = false;
    for (int r = 0; r < work.rows; ++r) {
      uchar* maj = majority.ptr<uchar>(r);
      uchar* dis = disagree.ptr<uchar>(r);
      const uchar* dec = decision.ptr<uchar>(r);
      for (int c = 0; c < work.cols; ++c) {
        int count = 0;
        for (const cv::Mat& past : _past) count += past.ptr<uchar>(r)[c] != 0;
        // Two of three past decisions are enough; with a history of four, a tie of two gives 0.
        maj[c] = count * 2 > n ? 255 : 0;
        dis[c] = dec[c] != maj[c] ? 255 : 0;
        any = any || dis[c] != 0;
      }
    }
    if (any) {
      cv::Mat labels, stats, centroids;
      const int count =
          cv::connectedComponentsWithStats(disagree, labels, stats, centroids, 8, CV_32S);
      std::vector<bool> small(static_cast<std::size_t>(count), false);
      for (int k = 1; k < count; ++k) {
        // Label 0 holds the pixels that already agree and stays false. With the limit of 37 from
        // above, a patch of 37 pixels goes back to the majority and one of 38 keeps the new
        // decision.
        small[static_cast<std::size_t>(k)] = stats.at<int>(k, cv::CC_STAT_AREA) <= anomaly;
      }
      for (int r = 0; r < work.rows; ++r) {
        const int* lab = labels.ptr<int>(r);
        const uchar* maj = majority.ptr<uchar>(r);
        uchar* dec = decision.ptr<uchar>(r);
        for (int c = 0; c < work.cols; ++c) {
          if (small[static_cast<std::size_t>(lab[c])]) dec[c] = maj[c];
        }
      }
    }
  }

  decision = _remove_small(decision, speck);
  cv::Mat background;
  // Inverting swaps person and background exactly because the decision holds only 0 and 255, so
  // the same routine can fill holes. Specks go first, then holes in what is left.
  cv::bitwise_not(decision, background);
  // Every background region counts as a hole, also one touching the border.
  cv::bitwise_not(_remove_small(background, speck), decision);

  _remember(decision);
  _state = decision;

  cv::Mat dec8 = decision;
  if (dec8.size() != conf.size()) {
    // Linear enlargement gives values between 0 and 255 along the edge; the test against 127 below
    // cuts them about halfway.
    cv::resize(decision, dec8, conf.size(), 0, 0, cv::INTER_LINEAR);
  }
  cv::Mat m8 = to_u8(conf);
  cv::Mat out(conf.size(), CV_8UC1);
  for (int r = 0; r < H; ++r) {
    const uchar* d = dec8.ptr<uchar>(r);
    const uchar* m = m8.ptr<uchar>(r);
    uchar* o = out.ptr<uchar>(r);
    for (int c = 0; c < W; ++c) {
      // A confidence of 0.45 is 115 and becomes 128 inside the person; 0.58 is 148 and becomes 127
      // outside. Values already on the right side pass unchanged.
      o[c] = d[c] > 127 ? std::max<uchar>(m[c], 128) : std::min<uchar>(m[c], 127);
    }
  }
  return out;
}

}  // namespace edge
