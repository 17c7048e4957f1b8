// Video mode: the region carried from frame to frame keeps the landmarks where a fresh
// detection puts them, and the detector stays idle while tracking holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <numeric>
#include <opencv2/videoio.hpp>

#include "tests/vision/tasks/tasks_test_support.h"
#include "vision/tasks/pipelines.h"

namespace vision::tasks {
namespace {

using testing::bundle;
using testing::load_rgb;
using testing::options_for;
using testing::shared_dir;

// A clip made from a photograph: the camera drifts sideways and zooms in slowly.
std::vector<Image> drifting_clip(const Image& photo, int frames) {
  std::vector<Image> clip;
  const cv::Point2f centre(photo.cols / 2.0f, photo.rows / 2.0f);
  for (int t = 0; t < frames; ++t) {
    cv::Mat m = cv::getRotationMatrix2D(centre, 0.2 * t, 1.0 + 0.004 * t);
    m.at<double>(0, 2) += 1.5 * t;
    m.at<double>(1, 2) += 0.5 * t;
    Image frame;
    cv::warpAffine(photo, frame, m, photo.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    clip.push_back(frame);
  }
  return clip;
}

std::vector<Image> video_frames(const std::filesystem::path& path, int max_frames) {
  std::vector<Image> clip;
  cv::VideoCapture video(path.string());
  cv::Mat bgr;
  while (static_cast<int>(clip.size()) < max_frames && video.read(bgr)) {
    Image rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    clip.push_back(rgb);
  }
  return clip;
}

// Mean distance between two landmark sets as a fraction of the diagonal, over the points the
// fresh result sees (visibility >= 0.5 where the landmarks carry one).
double mean_distance(const NormalizedLandmarks& tracked, const NormalizedLandmarks& fresh, int w,
                     int h) {
  double sum = 0.0;
  int n = 0;
  for (size_t i = 0; i < fresh.size() && i < tracked.size(); ++i) {
    if (fresh[i].visibility && *fresh[i].visibility < 0.5f) continue;
    sum += std::hypot((tracked[i].x - fresh[i].x) * w, (tracked[i].y - fresh[i].y) * h);
    ++n;
  }
  return n ? sum / n / std::hypot(w, h) : 0.0;
}

struct ClipReport {
  int frames = 0;
  std::vector<double> distances;  // per compared frame
  int detector_runs_while_tracking = 0;
  int frames_while_tracking = 0;
};

// Frames compared against a fresh detection: every kCompareEvery-th one, to keep the test fast.
constexpr size_t kCompareEvery = 3;

// Runs the tracker and a fresh image-mode landmarker on every frame of the clip.
template <class Pipeline, class Options, class Landmarks>
ClipReport run_clip(
    const std::vector<Image>& clip, Options video, Options image,
    Landmarks (*first)(const decltype(std::declval<Pipeline&>().detect(std::declval<Image>()))&)) {
  video.running_mode = RunningMode::VIDEO;
  image.running_mode = RunningMode::IMAGE;
  Pipeline tracker(video);
  Pipeline fresh(image);
  ClipReport report;
  bool tracking = false;
  for (size_t t = 0; t < clip.size(); ++t) {
    const int runs_before = tracker.stats().detector_runs;
    auto tracked = tracker.detect_for_video(clip[t], static_cast<int64_t>(t) * 40);
    const bool ran = tracker.stats().detector_runs > runs_before;
    if (tracking) {
      ++report.frames_while_tracking;
      if (ran) ++report.detector_runs_while_tracking;
    }
    const Landmarks a = first(tracked);
    tracking = !a.empty();
    ++report.frames;
    if (a.empty() || t % kCompareEvery != 0) continue;
    const Landmarks b = first(fresh.detect(clip[t]));
    if (b.empty()) continue;
    report.distances.push_back(mean_distance(a, b, clip[t].cols, clip[t].rows));
  }
  return report;
}

NormalizedLandmarks first_pose(const PoseLandmarkerResult& r) {
  return r.pose_landmarks.empty() ? NormalizedLandmarks{} : r.pose_landmarks[0];
}
NormalizedLandmarks first_hand(const HandLandmarkerResult& r) {
  return r.hand_landmarks.empty() ? NormalizedLandmarks{} : r.hand_landmarks[0];
}
NormalizedLandmarks first_face(const FaceLandmarkerResult& r) {
  return r.face_landmarks.empty() ? NormalizedLandmarks{} : r.face_landmarks[0];
}

// The distance of tracked to fresh landmarks, averaged over the clip, stays within 0.02 of the
// diagonal; single frames where the model reads an ambiguous pose (a hand pointed at the camera
// in front of the face) differently from two crops may exceed it, and are printed.
void expect_tracking_holds(const std::string& name, const ClipReport& r) {
  std::vector<double> d = r.distances;
  std::sort(d.begin(), d.end());
  const double mean = d.empty() ? 0.0 : std::accumulate(d.begin(), d.end(), 0.0) / d.size();
  const double median = d.empty() ? 0.0 : d[d.size() / 2];
  const double worst = d.empty() ? 0.0 : d.back();
  const auto within = std::count_if(d.begin(), d.end(), [](double v) { return v <= 0.02; });
  std::printf(
      "%-44s frames %3d compared %3zu mean %.4f median %.4f worst %.4f within-0.02 %3ld%% "
      "detector %d of %d tracked frames\n",
      name.c_str(), r.frames, d.size(), mean, median, worst,
      d.empty() ? 0L : static_cast<long>(100 * within / static_cast<long>(d.size())),
      r.detector_runs_while_tracking, r.frames_while_tracking);
  EXPECT_GT(d.size() * kCompareEvery * 2, static_cast<size_t>(r.frames)) << name;
  EXPECT_LE(mean, 0.02) << name;
  EXPECT_LT(r.detector_runs_while_tracking * 5, std::max(r.frames_while_tracking, 1)) << name;
}

class Tracking : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* b :
         {"pose_landmarker_lite.task", "hand_landmarker.task", "face_landmarker.task"}) {
      if (!std::filesystem::exists(bundle(b))) GTEST_SKIP() << "missing " << bundle(b);
    }
    if (!std::filesystem::exists(shared_dir() / "testdata/images")) {
      GTEST_SKIP() << "missing " << shared_dir() / "testdata/images";
    }
  }
  static Image photo(const std::string& name) {
    return load_rgb(shared_dir() / "testdata/images" / name);
  }
};

TEST_F(Tracking, DriftingPhotographs) {
  const auto pose =
      options_for<PoseLandmarkerOptions>("pose_landmarker_lite.task", RunningMode::VIDEO);
  const auto hand = options_for<HandLandmarkerOptions>("hand_landmarker.task", RunningMode::VIDEO);
  const auto face = options_for<FaceLandmarkerOptions>("face_landmarker.task", RunningMode::VIDEO);
  for (const char* name : {"pose_yoga_fullbody.jpg", "person_pointing_up.jpg"}) {
    auto clip = drifting_clip(photo(name), 25);
    expect_tracking_holds(std::string("pose ") + name,
                          run_clip<PosePipeline>(clip, pose, pose, first_pose));
  }
  for (const char* name : {"hand_thumb_up_closeup.jpg", "person_pointing_up.jpg"}) {
    auto clip = drifting_clip(photo(name), 25);
    expect_tracking_holds(std::string("hand ") + name,
                          run_clip<HandPipeline>(clip, hand, hand, first_hand));
  }
  auto clip = drifting_clip(photo("face_closeup_portrait.jpg"), 25);
  expect_tracking_holds("face face_closeup_portrait.jpg",
                        run_clip<FacePipeline>(clip, face, face, first_face));
}

// Room for more: the detector runs on every frame, and its finds of the person or hand already
// tracked must not come out as a second one.
TEST_F(Tracking, RoomForMoreFindsNoDoubles) {
  auto pose_options =
      options_for<PoseLandmarkerOptions>("pose_landmarker_lite.task", RunningMode::VIDEO);
  pose_options.num_poses = 2;
  auto hand_options =
      options_for<HandLandmarkerOptions>("hand_landmarker.task", RunningMode::VIDEO);
  hand_options.num_hands = 2;
  PosePipeline pose(pose_options);
  HandPipeline hand(hand_options);
  const auto people = drifting_clip(photo("pose_yoga_fullbody.jpg"), 8);
  const auto hands = drifting_clip(photo("hand_thumb_up_closeup.jpg"), 8);
  for (size_t t = 0; t < people.size(); ++t) {
    EXPECT_EQ(pose.detect_for_video(people[t], static_cast<int64_t>(t)).pose_landmarks.size(), 1u)
        << t;
    EXPECT_EQ(hand.detect_for_video(hands[t], static_cast<int64_t>(t)).hand_landmarks.size(), 1u)
        << t;
  }
  EXPECT_EQ(pose.stats().detector_runs, 8);
  EXPECT_EQ(hand.stats().detector_runs, 8);
}

// The person detector's cadence while somebody is tracked: with room for more it looks on
// every n-th frame only, and the tracked person stays found in between.
TEST_F(Tracking, PoseDetectorCadenceWhileTracking) {
  const auto clip = drifting_clip(photo("pose_yoga_fullbody.jpg"), 12);
  // Frames 0, 5 and 10 with five: the first tracks nobody, the others are due.
  for (const auto& [interval, runs] : {std::pair{1, 12}, std::pair{5, 3}, std::pair{20, 1}}) {
    auto options =
        options_for<PoseLandmarkerOptions>("pose_landmarker_lite.task", RunningMode::VIDEO);
    options.num_poses = 3;
    options.detector_interval_frames = interval;
    PosePipeline pose(options);
    for (size_t t = 0; t < clip.size(); ++t) {
      EXPECT_EQ(pose.detect_for_video(clip[t], static_cast<int64_t>(t)).pose_landmarks.size(), 1u)
          << interval << " " << t;
    }
    EXPECT_EQ(pose.stats().detector_runs, runs) << interval;
  }
  auto bad = options_for<PoseLandmarkerOptions>("pose_landmarker_lite.task", RunningMode::VIDEO);
  bad.detector_interval_frames = 0;
  EXPECT_THROW(PosePipeline{bad}, TaskError);
}

struct ClipCase {
  const char* file;
  bool pose;
  bool hand;
};

class RecordedClip : public Tracking, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(RecordedClip, TrackingHolds) {
  const ClipCase& c = GetParam();
  const auto path = shared_dir() / "testdata/videos" / c.file;
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "missing " << path;
  const auto clip = video_frames(path, 120);
  ASSERT_FALSE(clip.empty()) << path;
  if (c.pose) {
    const auto pose =
        options_for<PoseLandmarkerOptions>("pose_landmarker_lite.task", RunningMode::VIDEO);
    expect_tracking_holds(std::string("pose ") + c.file,
                          run_clip<PosePipeline>(clip, pose, pose, first_pose));
  }
  if (c.hand) {
    const auto hand =
        options_for<HandLandmarkerOptions>("hand_landmarker.task", RunningMode::VIDEO);
    expect_tracking_holds(std::string("hand ") + c.file,
                          run_clip<HandPipeline>(clip, hand, hand, first_hand));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Videos, RecordedClip,
    ::testing::Values(ClipCase{"person_raises_hand_thumbs_up_720p.mp4", true, true},
                      ClipCase{"hand_presented_open_palm_360p.mp4", false, true},
                      ClipCase{"raised_hand_signs_pointing_up.mp4", false, true},
                      ClipCase{"fullbody_arms_raised_short.mp4", true, false},
                      ClipCase{"fullbody_squats.mp4", true, false}),
    [](const ::testing::TestParamInfo<ClipCase>& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      return name;
    });

}  // namespace
}  // namespace vision::tasks
