// Per-frame cost of the hand front end without inference: the wrist choice
// and crop window, the per-side crop follower, and cutting the crop out of a
// 1280 x 720 frame as the hand tracker hands it to the landmarker.
#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "edge/core/logging.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/hand_crop.h"
#include "edge/tracking/hand_tracker.h"
#include "edge/tracking/roi_pipeline.h"

namespace {

constexpr int kW = 1280;
constexpr int kH = 720;

// The state changes of a fresh pipeline are logged; keep them off the report.
const bool kQuiet = [] {
  // Runs while the globals are initialised, before main starts a benchmark. The bool only gives
  // the call an initialiser to live in.
  edge::get_logger("edge.roi_pipeline")->set_level(spdlog::level::warn);
  return true;
}();

// Shared by the pipeline and the follower. The values are written out here, so the figures do not
// move with a settings file.
edge::ojson roi_settings() {
  return edge::ojson{{"acquiring_size_px", 302},
                     {"tracking_scale_pw", 5.0},
                     {"min_size_px", 224},
                     {"max_size_px", 720},
                     {"smoothing_tau_ms", 80.0},
                     {"hand_result_cache_ms", 500},
                     {"present_sweet_below_sw", 0.5},
                     {"present_waist_below_sw", 1.8},
                     {"present_enter", 0.6},
                     {"present_exit", 0.35},
                     {"hand_switch_margin", 0.25},
                     {"hand_switch_duration_ms", 400}};
}

// A controlling person with the left hand raised, the wrist drifting a little
// from frame to frame; a new body record every third frame.
edge::BodyResult body_at(std::int64_t frame) {
  edge::BodyResult body;
  // Every landmark starts at the origin with full score; the shoulders and wrists are then set by
  // index.
  body.keypoints_raw_px.assign(edge::kNumLandmarks, edge::KeypointPx{0.0, 0.0, 1.0});
  // Swings 20 px either way, with a period of about 63 frames.
  const double drift = 20.0 * std::sin(static_cast<double>(frame) * 0.1);
  body.keypoints_raw_px[edge::LEFT_SHOULDER] = {760.0, 300.0, 1.0};
  body.keypoints_raw_px[edge::RIGHT_SHOULDER] = {560.0, 300.0, 1.0};
  // y grows downwards, so at 240 to 280 this wrist stays above the shoulders at 300 through the
  // whole drift, while the right one hangs at 600.
  body.keypoints_raw_px[edge::LEFT_WRIST] = {800.0 + drift, 260.0 - drift, 0.9};
  body.keypoints_raw_px[edge::RIGHT_WRIST] = {540.0, 600.0, 0.9};
  body.controls_cursor = true;
  // Integer division makes three frames share a stamp: frames 0 to 2 get 1000, frames 3 to 5 get
  // 1100.
  body.capture_ts_ms = 1000 + (frame / 3) * 100;
  return body;
}

edge::HandResult palm_near_wrist(std::int64_t frame) {
  edge::HandResult hand;
  hand.hand_present = true;
  // x is mirrored: pixel 810 of 1280 becomes about 0.367. In camera pixels the palm moves between
  // 810 and 816, close to the raised left wrist.
  hand.palm_center_norm = std::array<double, 2>{1.0 - (810.0 + (frame % 7)) / kW, 220.0 / kH};
  hand.palm_width_px = 60.0;
  return hand;
}

void BM_RoiPipelineUpdate(benchmark::State& state) {
  edge::RoiPipeline roi(roi_settings());
  std::vector<edge::BodyResult> bodies;
  // Built before the loop so that making them is not timed. The drift nearly closes after 64
  // bodies, so going round to the first one makes no visible jump.
  for (int i = 0; i < 64; ++i) bodies.push_back(body_at(i));
  std::int64_t frame = 0;
  for (auto _ : state) {
    const auto& body = bodies[static_cast<std::size_t>(frame % 64)];
    const std::int64_t ts = 1000 + frame * 33;
    auto crop = roi.update(body, ts, kW, kH);
    benchmark::DoNotOptimize(crop);
    // Fed after the update, so a frame's crop can only build on detections from earlier frames.
    // Making the hand record is inside the timed loop.
    roi.feed_detection(palm_near_wrist(frame), ts);
    ++frame;
  }
}
BENCHMARK(BM_RoiPipelineUpdate);

// The same cycle as the benchmark above plus the cut, so the difference between the two is the
// cost of cutting and converting.
void BM_RoiPipelineUpdateAndCutCrop(benchmark::State& state) {
  edge::RoiPipeline roi(roi_settings());
  std::vector<edge::BodyResult> bodies;
  for (int i = 0; i < 64; ++i) bodies.push_back(body_at(i));
  const cv::Mat frame_bgr(kH, kW, CV_8UC3, cv::Scalar(40, 90, 160));
  // Kept outside the loop: cvtColor reuses the buffer as long as the crop's size stays the same.
  cv::Mat rgb;
  std::int64_t frame = 0;
  for (auto _ : state) {
    const std::int64_t ts = 1000 + frame * 33;
    const auto crop = roi.update(bodies[static_cast<std::size_t>(frame % 64)], ts, kW, kH);
    // A frame without a crop skips the conversion and costs less.
    if (crop) {
      const auto [x, y, w, h] = crop->crop_bounds();
      // OpenCV throws on a region that leaves the image, so the box is clipped first: 302 px from
      // x = 1100 keeps 180. The region is a view, and the conversion makes the only copy.
      cv::cvtColor(frame_bgr(cv::Rect(x, y, w, h) & cv::Rect(0, 0, kW, kH)), rgb,
                   cv::COLOR_BGR2RGB);
      benchmark::DoNotOptimize(rgb.data);
    }
    roi.feed_detection(palm_near_wrist(frame), ts);
    ++frame;
  }
}
BENCHMARK(BM_RoiPipelineUpdateAndCutCrop);

// The side is given, so no wrist choice is involved; Left is the raised hand in these bodies.
void BM_CropFollowerCrop(benchmark::State& state) {
  edge::CropFollower follower(roi_settings());
  std::vector<edge::BodyResult> bodies;
  for (int i = 0; i < 64; ++i) bodies.push_back(body_at(i));
  std::int64_t frame = 0;
  for (auto _ : state) {
    const std::int64_t ts = 1000 + frame * 33;
    auto box = follower.crop(bodies[static_cast<std::size_t>(frame % 64)], edge::HandSide::Left, kW,
                             kH, ts);
    benchmark::DoNotOptimize(box);
    // As with the pipeline, the detection follows the crop it belongs to.
    follower.feed(palm_near_wrist(frame), ts);
    ++frame;
  }
}
BENCHMARK(BM_CropFollowerCrop);

}  // namespace

BENCHMARK_MAIN();
