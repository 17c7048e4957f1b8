// The media outputs' per-frame costs: the diagnostic overlay drawn on a
// 1280 x 720 camera frame and encoded as the diagnostic stream's JPEG
// (quality 70), the mask cleaner on the pose model's 256 x 256 mask, and the
// mask encoder's whole step (scale, clean, PNG) on a 1920 x 1080 mask
// delivered at half size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "edge/media/diagnostic_overlay.h"
#include "edge/media/mask_filter.h"
#include "edge/media/mask_worker.h"

namespace {

constexpr int kW = 1280;
constexpr int kH = 720;

// A frame of the recorded take (JPEG cost depends on the picture), or noise
// when the shared test data is not there.
cv::Mat camera_frame() {
  const std::filesystem::path video = std::filesystem::path(QM_SHARED_DIR) /
                                      "testdata/videos/person_raises_hand_thumbs_up_720p.mp4";
  cv::VideoCapture capture(video.string());
  cv::Mat frame;
  capture.set(cv::CAP_PROP_POS_FRAMES, 120);
  if (capture.isOpened() && capture.read(frame) && frame.size() == cv::Size(kW, kH)) return frame;
  frame.create(kH, kW, CV_8UC3);
  cv::randu(frame, 0, 256);
  return frame;
}

// Every mark present: the body, both wrists, the hand, the crop, an engaged
// cursor, the horizon and a full panel.
struct Records {
  edge::HandResult hand;
  edge::BodyResult body;
  edge::RoiResult roi;
  edge::PoseResult pose;
  edge::CursorResult cursor;
  edge::ClickResult click;
  edge::GestureResult gesture;
};

Records busy_records() {
  Records r;
  for (std::size_t i = 0; i < edge::kNumLandmarks; ++i) {
    r.body.keypoints_px.push_back(
        {400.0 + 15.0 * static_cast<double>(i), 200.0 + 12.0 * static_cast<double>(i), 0.9});
  }
  r.body.right_wrist_px = edge::PointPx{700.0, 420.0};
  r.body.right_wrist_vis = 0.9;
  r.body.left_wrist_px = edge::PointPx{560.0, 430.0};
  r.body.left_wrist_vis = 0.9;
  r.body.camera_angles_valid = true;
  r.hand.hand_present = true;
  r.hand.confidence = 0.97;
  r.hand.handedness = "Right";
  edge::HandLandmarks lm{};
  for (std::size_t i = 0; i < lm.size(); ++i) {
    const double a = static_cast<double>(i) * 0.3;
    lm[i] = {0.55 + 0.05 * std::cos(a), 0.45 + 0.08 * std::sin(a), 0.0};
  }
  r.hand.landmarks = lm;
  r.roi.mode = edge::RoiMode::tracking;
  r.roi.crop_x1 = 400;
  r.roi.crop_y1 = 150;
  r.roi.crop_w = 360;
  r.roi.crop_h = 360;
  r.pose.hand_state = edge::HandState::pointing;
  r.pose.index_extended_score = 0.93;
  r.cursor.visible = true;
  r.cursor.engaged = true;
  r.cursor.x = 0.42;
  r.cursor.y = 0.37;
  r.click.state = edge::ClickState::ready;
  r.click.pitch_deg = 12.5;
  return r;
}

void BM_OverlayDrawAndJpeg1280x720(benchmark::State& state) {
  const cv::Mat frame = camera_frame();
  const Records r = busy_records();
  std::vector<unsigned char> jpeg;
  std::int64_t ts = 0;
  for (auto _ : state) {
    const cv::Mat annotated =
        edge::diagnostic_overlay::draw(frame, r.hand, r.body, r.roi, r.pose, r.cursor, r.click,
                                       r.gesture, 0.04, true, ts, ts, 29.9);
    cv::imencode(".jpg", annotated, jpeg, {cv::IMWRITE_JPEG_QUALITY, 70});
    benchmark::DoNotOptimize(jpeg.data());
    ts += 100;
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_OverlayDrawAndJpeg1280x720)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_OverlayDrawOnly1280x720(benchmark::State& state) {
  const cv::Mat frame = camera_frame();
  const Records r = busy_records();
  for (auto _ : state) {
    benchmark::DoNotOptimize(edge::diagnostic_overlay::draw(frame, r.hand, r.body, r.roi, r.pose,
                                                            r.cursor, r.click, r.gesture, 0.04,
                                                            true, 0, 0, 29.9)
                                 .data);
  }
}
BENCHMARK(BM_OverlayDrawOnly1280x720)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// A body mask as the models give it: a person with a soft edge, the edge
// shivering by a pixel from frame to frame so the history has work to do.
std::vector<cv::Mat> masks(int w, int h, int count) {
  std::vector<cv::Mat> out;
  for (int i = 0; i < count; ++i) {
    cv::Mat m(h, w, CV_32FC1, cv::Scalar(0.02f));
    cv::ellipse(m, cv::Point(w / 2 + (i % 3) - 1, h / 2), cv::Size(w / 5, h / 3), 0, 0, 360,
                cv::Scalar(0.95f), cv::FILLED);
    cv::GaussianBlur(m, m, cv::Size(0, 0), w / 128.0);
    out.push_back(m);
  }
  return out;
}

void BM_MaskFilterProcess256(benchmark::State& state) {
  const auto frames = masks(256, 256, 8);
  edge::MaskFilter filter;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.process(frames[i++ % frames.size()]).data);
  }
}
BENCHMARK(BM_MaskFilterProcess256)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_MaskEncode1920x1080AtHalf(benchmark::State& state) {
  const auto frames = masks(1920, 1080, 4);
  auto filter = std::make_shared<edge::MaskFilter>();
  edge::MaskWorker worker([](const std::vector<unsigned char>&, std::int64_t) {}, filter,
                          [] { return std::string("clean"); }, 0.5);
  worker.stop();  // the benchmark drives the encode step itself
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto png = worker._encode(frames[i++ % frames.size()], std::nullopt);
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MaskEncode1920x1080AtHalf)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
