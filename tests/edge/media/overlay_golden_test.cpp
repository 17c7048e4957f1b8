// The diagnostic overlay on a real frame: a recorded take run through the real
// body detector (pose landmarker), the wrist choice and its crop, the hand
// tracker (hand landmarker) and the engines, frame by frame as the frame loop
// runs them; frame 120 (the thumbs-up held in front of the face) is drawn and
// compared with the committed picture.
//
// Tolerance: a pixel matches when each of its channels is within 8 of the
// committed one; the picture matches when no more than 0.5 % of its pixels
// fail that (room for the last bits of the models' arithmetic moving a
// landmark by a pixel on another processor, nothing more). Set
// QM_UPDATE_GOLDEN=1 to write the picture anew after a deliberate change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "edge/core/coords.h"
#include "edge/core/json_io.h"
#include "edge/engines/click_detector.h"
#include "edge/engines/cursor_engine.h"
#include "edge/engines/gesture_detector.h"
#include "edge/engines/pose_gate.h"
#include "edge/media/diagnostic_overlay.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/hand_tracker.h"
#include "edge/tracking/roi_pipeline.h"

namespace edge {
namespace {

namespace fs = std::filesystem;

constexpr int kGoldenFrame = 120;
constexpr int kChannelTolerance = 8;
constexpr double kMaxFailingShare = 0.005;

const fs::path kGolden = fs::path(QM_SOURCE_DIR) / "tests/edge/media/data/overlay_golden.png";

ojson shipped_tuning() {
  std::ifstream in(fs::path(QM_SOURCE_DIR) / "edge/config/tuning.json");
  return parse_json(std::string(std::istreambuf_iterator<char>(in), {}), "tuning.json");
}

// The `roi` section with its sizes in pixels for a frame height, as the frame
// pipeline hands it to the wrist choice (crops never under the hand model's
// 224 px input).
ojson roi_settings(const ojson& tuning, int frame_h) {
  constexpr long long kMinHandCropPx = 224;
  ojson cfg = tuning.at("roi");
  auto px = [&](const char* frac) {
    const auto v = frac_of_height_px(cfg.at(frac).get<double>(), frame_h);
    cfg.erase(frac);
    return v;
  };
  cfg["acquiring_size_px"] = std::max(kMinHandCropPx, px("acquiring_size_frac"));
  const auto min_px = std::max(kMinHandCropPx, px("min_size_frac"));
  cfg["min_size_px"] = min_px;
  cfg["max_size_px"] = std::max(min_px, px("max_size_frac"));
  return cfg;
}

// The overlay of frame `index` of the take, with every stage's real result.
cv::Mat draw_take_frame(const fs::path& video, int index) {
  const fs::path models = fs::path(QM_SOURCE_DIR) / "models";
  cv::VideoCapture capture(video.string());
  if (!capture.isOpened()) return {};
  const int w = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
  const int h = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
  const double fps = capture.get(cv::CAP_PROP_FPS);

  const ojson tuning = shipped_tuning();
  BodyDetector body_detector(resolve_config(tuning.at("body_detection"), h));
  HandTracker tracker(500.0);
  if (!body_detector.initialize((models / "pose_landmarker_lite.task").string()) ||
      !tracker.initialize((models / "hand_landmarker.task").string())) {
    return {};
  }
  RoiPipeline roi_pipeline(roi_settings(tuning, h));
  PoseGate gate(tuning.at("pose_gate"));
  CursorEngine cursor_engine(tuning.at("cursor"));
  ClickDetector click_detector(tuning.at("click"));

  double horizon = 0.0;
  cv::Mat frame;
  for (int i = 0; capture.read(frame); ++i) {
    const std::int64_t ts = 1000 + 40 * i;
    const BodyResult body = body_detector.update(frame, ts);
    if (body.camera_angles_valid) horizon = body.camera_horizon_angle_rad;
    const auto roi = roi_pipeline.update(body, ts, w, h);
    const HandResult hand = tracker.update(frame, roi, ts);
    roi_pipeline.feed_detection(hand, ts);
    LandmarkView lm;
    if (hand.landmarks) lm = LandmarkView(hand.landmarks->data(), hand.landmarks->size());
    const PoseResult pose = gate.update(lm, hand.hand_present, ts, static_cast<double>(h) / w);
    const CursorResult cursor = cursor_engine.update(lm, hand.hand_present, pose, false, ts);
    const ClickResult click =
        click_detector.update(lm, cursor.x, cursor.y, cursor.engaged, cursor.velocity, std::nullopt,
                              hand.palm_width_px, false, ts);
    if (i == index) {
      return diagnostic_overlay::draw(frame, hand, body, roi, pose, cursor, click, GestureResult{},
                                      horizon, roi_pipeline.hand_presented(), ts, i, fps);
    }
  }
  return {};
}

TEST(OverlayGolden, RealFrameWithRealLandmarksMatchesTheCommittedPicture) {
  const fs::path video =
      fs::path(QM_SHARED_DIR) / "testdata/videos/person_raises_hand_thumbs_up_720p.mp4";
  if (!fs::exists(video)) GTEST_SKIP() << "needs " << video.parent_path();
  const fs::path models = fs::path(QM_SOURCE_DIR) / "models";
  if (!fs::exists(models / "pose_landmarker_lite.task") ||
      !fs::exists(models / "hand_landmarker.task")) {
    GTEST_SKIP() << "needs the model bundles in " << models << " (scripts/setup)";
  }
  const cv::Mat actual = draw_take_frame(video, kGoldenFrame);
  ASSERT_FALSE(actual.empty()) << "the take or the models did not load";

  if (const char* update = std::getenv("QM_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    ASSERT_TRUE(cv::imwrite(kGolden.string(), actual, {cv::IMWRITE_PNG_COMPRESSION, 9}));
    GTEST_SKIP() << "wrote " << kGolden;
  }
  const cv::Mat golden = cv::imread(kGolden.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(golden.empty()) << kGolden;
  ASSERT_EQ(actual.size(), golden.size());

  cv::Mat diff, worst;
  cv::absdiff(actual, golden, diff);
  cv::Mat channels[3];
  cv::split(diff, channels);
  cv::max(channels[0], channels[1], worst);
  cv::max(worst, channels[2], worst);
  const int failing = cv::countNonZero(worst > kChannelTolerance);
  const int allowed = static_cast<int>(kMaxFailingShare * static_cast<double>(worst.total()));
  if (failing > allowed) {
    const fs::path out = fs::path(QM_BINARY_DIR) / "overlay_golden_actual.png";
    cv::imwrite(out.string(), actual);
    ADD_FAILURE() << failing << " pixels differ by more than " << kChannelTolerance << " (allowed "
                  << allowed << "); the picture drawn is " << out;
  }
}

}  // namespace
}  // namespace edge
