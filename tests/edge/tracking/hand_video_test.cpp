// The hand front end on recorded takes with the real pose and hand
// landmarkers: the body's presented wrist is chosen, the crop stays inside the
// frame and holds the hand well enough for the hand landmarker to find it.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/videoio.hpp>
#include <string>

#include "edge/tracking/body_detector.h"
#include "edge/tracking/hand_tracker.h"
#include "edge/tracking/roi_pipeline.h"
#include "tests/edge/tracking/hand_test_support.h"

namespace edge {
namespace {

namespace fs = std::filesystem;

const fs::path kModels = fs::path(QM_SOURCE_DIR) / "models";
const fs::path kVideos = fs::path(QM_SHARED_DIR) / "testdata" / "videos";

struct Take {
  const char* file;
  const char* presented;  // the person's own side
};

void PrintTo(const Take& take, std::ostream* os) { *os << take.file; }

class HandVideoTest : public ::testing::TestWithParam<Take> {};

TEST_P(HandVideoTest, PresentedWristIsChosenAndItsCropHoldsTheHand) {
  const fs::path pose_model = kModels / "pose_landmarker_lite.task";
  const fs::path hand_model = kModels / "hand_landmarker.task";
  if (!fs::exists(pose_model) || !fs::exists(hand_model)) {
    GTEST_SKIP() << "needs " << pose_model << " and " << hand_model << " (scripts/setup)";
  }
  const fs::path video = kVideos / GetParam().file;
  if (!fs::exists(video)) GTEST_SKIP() << "needs " << kVideos;

  cv::VideoCapture capture(video.string());
  ASSERT_TRUE(capture.isOpened()) << video;
  const int w = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
  const int h = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));

  BodyDetector body_detector(
      resolve_config(hand_testing::shipped_tuning().at("body_detection"), h));
  if (!body_detector.initialize(pose_model.string())) {
    GTEST_SKIP() << "the pose landmarker does not load " << pose_model;
  }
  HandTracker tracker(500.0);
  if (!tracker.initialize(hand_model.string())) {
    GTEST_SKIP() << "the hand landmarker does not load " << hand_model;
  }
  RoiPipeline roi(hand_testing::shipped_roi_settings(h));

  int frames = 0, presented = 0, wrong_hand = 0, outside = 0;
  int after_acquisition = 0, found_after_acquisition = 0, whole_hand_inside = 0;
  bool acquired = false;
  cv::Mat frame;
  for (std::int64_t ts = 1000; capture.read(frame); ts += 40, ++frames) {
    const BodyResult body = body_detector.update(frame, ts);
    const auto crop = roi.update(body, ts, w, h);
    const HandResult hand = tracker.update(frame, crop, ts);
    roi.feed_detection(hand, ts);
    if (!crop) continue;

    ++presented;
    if (lower_text(crop->active_hand) != GetParam().presented) ++wrong_hand;
    const auto [x, y, cw, ch] = crop->crop_bounds();
    if (x < 0 || y < 0 || cw <= 0 || ch <= 0 || x + cw > w || y + ch > h) ++outside;
    const bool found_now = hand.hand_present && hand.inference_ts_ms == ts;
    acquired = acquired || found_now;
    if (acquired) {
      ++after_acquisition;
      if (found_now) {
        ++found_after_acquisition;
        bool inside = true;
        for (const auto& p : *hand.landmarks) {
          const double px = (1.0 - p[0]) * w, py = p[1] * h;
          inside = inside && px >= x && px <= x + cw && py >= y && py <= y + ch;
        }
        if (inside) ++whole_hand_inside;
      }
    }
  }
  tracker.close();
  body_detector.close();

  const std::string summary =
      (::testing::Message() << GetParam().file << ": " << frames << " frames, " << presented
                            << " presented, " << found_after_acquisition << "/" << after_acquisition
                            << " found after acquisition, " << whole_hand_inside
                            << " with all 21 points inside the crop")
          .GetString();
  RecordProperty("summary", summary);
  SCOPED_TRACE(summary);
  EXPECT_GE(presented, 20);
  EXPECT_EQ(wrong_hand, 0);
  EXPECT_EQ(outside, 0);
  ASSERT_TRUE(acquired);
  EXPECT_GE(found_after_acquisition, 0.9 * after_acquisition);
  // The fingers stay inside the window the landmarker was given.
  EXPECT_GE(whole_hand_inside, 0.8 * found_after_acquisition);
}

INSTANTIATE_TEST_SUITE_P(Takes, HandVideoTest,
                         // A thumbs-up raised in front of the face. The other takes
                         // hold the hand low (open palm near the waist), show no body
                         // (sign letters) or show hands too small for the crop sizes.
                         ::testing::Values(Take{"person_raises_hand_thumbs_up_720p.mp4", "right"}),
                         [](const auto& info) {
                           return std::string(info.param.presented) + "_" +
                                  std::to_string(info.index);
                         });

}  // namespace
}  // namespace edge
