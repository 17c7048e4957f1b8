/*
 * Checks that the scripted landmarkers look to their caller like working ones. A test puts results
 * and errors into a shared script, passes it to a factory and calls the landmarker the factory
 * returns. Detection calls play the queue in order and leave their image and timestamp in the
 * script. The test holds the script as well, so it can add failures later and read the records
 * after close.
 */
#include <gtest/gtest.h>

#include "vision/tasks/fake_landmarkers.h"

namespace vision::tasks {
namespace {

HandLandmarkerOptions video_options() {
  HandLandmarkerOptions o;
  o.base_options.model_asset_path = "models/hand_landmarker.task";
  o.running_mode = RunningMode::VIDEO;
  o.num_hands = 1;
  return o;
}

// The given x is on all 21 points, so a test can recognise the result it queued.
HandLandmarkerResult one_hand(float x) {
  HandLandmarkerResult r;
  r.hand_landmarks.push_back(NormalizedLandmarks(21, NormalizedLandmark{x, 0.5f, 0.0f, {}, {}}));
  r.handedness.push_back({Category{0, 0.9f, "Right", "Right"}});
  return r;
}

TEST(FakeLandmarker, PlaysQueueAndRecordsCalls) {
  auto script = std::make_shared<HandLandmarkerScript>();
  script->push_result(one_hand(0.25f));
  script->push_error("inference failed");
  auto factory = fake_hand_landmarker_factory(script);
  auto landmarker = factory(video_options());

  Image frame(4, 6, CV_8UC3, cv::Scalar(1, 2, 3));
  HandLandmarkerResult first = landmarker->detect_for_video(frame, 10);
  ASSERT_EQ(first.hand_landmarks.size(), 1u);
  EXPECT_FLOAT_EQ(first.hand_landmarks[0][0].x, 0.25f);
  EXPECT_THROW(
      {
        try {
          landmarker->detect_for_video(frame, 11);
        } catch (const TaskError& e) {
          // The inner catch checks the message, then rethrows so that EXPECT_THROW still sees the
          // type.
          EXPECT_STREQ(e.what(), "inference failed");
          throw;
        }
      },
      TaskError);
  // An empty queue gives empty results.
  EXPECT_TRUE(landmarker->detect_for_video(frame, 12).hand_landmarks.empty());

  ASSERT_EQ(script->created().size(), 1u);
  EXPECT_EQ(script->created()[0].base_options.model_asset_path, "models/hand_landmarker.task");
  // The call at 11 threw, yet it is recorded like the others.
  EXPECT_EQ(script->timestamps(), (std::vector<int64_t>{10, 11, 12}));
  ASSERT_EQ(script->calls().size(), 3u);
  // Image takes rows before columns, so Image(4, 6) is 6 wide.
  EXPECT_EQ(script->calls()[0].image.cols, 6);
  EXPECT_EQ(script->calls()[0].image.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
}

TEST(FakeLandmarker, KeepsTheVideoContract) {
  auto script = std::make_shared<HandLandmarkerScript>();
  auto landmarker = fake_hand_landmarker_factory(script)(video_options());
  Image frame(2, 2, CV_8UC3);
  landmarker->detect_for_video(frame, 1000);
  EXPECT_THROW(landmarker->detect_for_video(frame, 1000), TaskError);
  EXPECT_THROW(landmarker->detect_for_video(frame, 999), TaskError);
  // The refused 1000 and 999 leave the last accepted stamp at 1000, so 1001 passes.
  EXPECT_NO_THROW(landmarker->detect_for_video(frame, 1001));
  EXPECT_THROW(landmarker->detect(frame), TaskError);  // video mode
  landmarker->close();
  EXPECT_THROW(landmarker->detect_for_video(frame, 2000), TaskError);
  EXPECT_EQ(script->close_count(), 1);
}

TEST(FakeLandmarker, InjectedCreateAndCloseFailures) {
  auto script = std::make_shared<FaceLandmarkerScript>();
  script->fail_next_create("bundle has no blendshape model");
  auto factory = fake_face_landmarker_factory(script);
  FaceLandmarkerOptions options;
  EXPECT_THROW(factory(options), TaskError);
  auto landmarker = factory(options);  // only the next create fails
  script->fail_close("close failed");
  EXPECT_THROW(landmarker->close(), TaskError);
  // The failed create is recorded too, hence two entries for one landmarker.
  EXPECT_EQ(script->created().size(), 2u);
  // A close that throws still counts.
  EXPECT_EQ(script->close_count(), 1);
}

}  // namespace
}  // namespace vision::tasks
