// Pose, hand and face landmarkers: what the trackers of the main program call.
//
// Each landmarker is built from its options with `create_from_options`, fed RGB frames with
// `detect` (image mode) or `detect_for_video` (video mode, strictly increasing millisecond
// stamps) and released with `close`. Failures are thrown as `TaskError` with a readable text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vision/tasks/task_error.h"

namespace vision::tasks {

// A frame: 8-bit, 3 channels (CV_8UC3), channel order R, G, B, row 0 at the top. Callers that
// hold BGR camera frames convert with cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB).
using Image = cv::Mat;

enum class RunningMode {
  IMAGE,  // every frame on its own; `detect`
  VIDEO,  // a stream with temporal state; `detect_for_video`
};

struct BaseOptions {
  std::string model_asset_path;  // the .task bundle (a ZIP file)
  int num_threads = 1;           // inference threads per model
};

// A landmark in image coordinates: x and y are fractions of the image width and height (they
// may lie outside 0..1 for points the model places off the picture); z is a relative depth on
// the scale of x, smaller is closer. Visibility and presence are probabilities 0..1 and are
// only set by the pose landmarker.
struct NormalizedLandmark {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  std::optional<float> visibility;
  std::optional<float> presence;
};

// A landmark in metres in the model's own body or hand space.
struct Landmark {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  std::optional<float> visibility;
  std::optional<float> presence;
};

using NormalizedLandmarks = std::vector<NormalizedLandmark>;
using Landmarks = std::vector<Landmark>;

// One class of a classifier output (handedness, one blendshape).
struct Category {
  int index = 0;
  float score = 0.0f;
  std::string category_name;
  std::string display_name;
};

using Categories = std::vector<Category>;

// ---- pose ----

struct PoseLandmarkerOptions {
  BaseOptions base_options;
  RunningMode running_mode = RunningMode::IMAGE;
  int num_poses = 1;
  float min_pose_detection_confidence = 0.5f;
  float min_pose_presence_confidence = 0.5f;
  // Overlap (IoU) above which a fresh detection is taken for a person already tracked.
  float min_tracking_confidence = 0.5f;
  bool output_segmentation_masks = false;
  // Video mode, while at least one but fewer than num_poses people are tracked: the person
  // detector looks for more on every n-th frame only (1: on every frame). A frame that tracks
  // nobody always runs it.
  int detector_interval_frames = 1;
};

struct PoseLandmarkerResult {
  std::vector<NormalizedLandmarks> pose_landmarks;  // per person, 33 points
  std::vector<Landmarks> pose_world_landmarks;      // per person, 33 points, metres, hip centre
  // Per person when masks were asked for: CV_32FC1 of the image's size, 1 = person.
  std::vector<cv::Mat> segmentation_masks;
};

class PoseLandmarker {
 public:
  virtual ~PoseLandmarker() = default;
  // Loads the bundle's detector and landmark models; throws TaskError naming the file when the
  // bundle is missing or damaged, or when an option is out of range.
  static std::unique_ptr<PoseLandmarker> create_from_options(const PoseLandmarkerOptions& options);
  virtual PoseLandmarkerResult detect(const Image& image) = 0;
  virtual PoseLandmarkerResult detect_for_video(const Image& image, int64_t timestamp_ms) = 0;
  // Turns the segmentation masks on or off from the next frame on, without reloading the
  // models, and returns true; a landmarker that cannot returns false (the caller then builds a
  // new one with the option changed).
  virtual bool set_output_segmentation_masks(bool) { return false; }
  // Releases the models; any later detect call throws. Closing twice is harmless.
  virtual void close() = 0;
};

// ---- hand ----

struct HandLandmarkerOptions {
  BaseOptions base_options;
  RunningMode running_mode = RunningMode::IMAGE;
  int num_hands = 1;
  float min_hand_detection_confidence = 0.5f;
  float min_hand_presence_confidence = 0.5f;
  float min_tracking_confidence = 0.5f;
};

struct HandLandmarkerResult {
  std::vector<NormalizedLandmarks> hand_landmarks;  // per hand, 21 points
  std::vector<Landmarks> hand_world_landmarks;      // per hand, 21 points, metres
  // Per hand, one category: index 0 "Right" or index 1 "Left", the anatomical hand as seen in
  // an unmirrored camera image, with its probability.
  std::vector<Categories> handedness;
};

class HandLandmarker {
 public:
  virtual ~HandLandmarker() = default;
  static std::unique_ptr<HandLandmarker> create_from_options(const HandLandmarkerOptions& options);
  virtual HandLandmarkerResult detect(const Image& image) = 0;
  virtual HandLandmarkerResult detect_for_video(const Image& image, int64_t timestamp_ms) = 0;
  virtual void close() = 0;
};

// ---- face ----

struct FaceLandmarkerOptions {
  BaseOptions base_options;
  RunningMode running_mode = RunningMode::IMAGE;
  int num_faces = 1;
  float min_face_detection_confidence = 0.5f;
  float min_face_presence_confidence = 0.5f;
  float min_tracking_confidence = 0.5f;
  // Needs a bundle with a blendshape model; creation fails otherwise.
  bool output_face_blendshapes = false;
  bool output_facial_transformation_matrixes = false;
};

struct FaceLandmarkerResult {
  std::vector<NormalizedLandmarks> face_landmarks;  // per face, 478 (or 468) points
  // Per face when asked for: the 52 blendshape categories in model order, named as the model
  // names them ("_neutral", "browDownLeft", ..., "noseSneerRight").
  std::vector<Categories> face_blendshapes;
  std::vector<cv::Matx44f> facial_transformation_matrixes;
};

class FaceLandmarker {
 public:
  virtual ~FaceLandmarker() = default;
  static std::unique_ptr<FaceLandmarker> create_from_options(const FaceLandmarkerOptions& options);
  virtual FaceLandmarkerResult detect(const Image& image) = 0;
  virtual FaceLandmarkerResult detect_for_video(const Image& image, int64_t timestamp_ms) = 0;
  virtual void close() = 0;
};

// Factories that the trackers take so tests can hand them scripted landmarkers. The defaults
// build the real ones.
using PoseLandmarkerFactory =
    std::function<std::unique_ptr<PoseLandmarker>(const PoseLandmarkerOptions&)>;
using HandLandmarkerFactory =
    std::function<std::unique_ptr<HandLandmarker>(const HandLandmarkerOptions&)>;
using FaceLandmarkerFactory =
    std::function<std::unique_ptr<FaceLandmarker>(const FaceLandmarkerOptions&)>;

inline PoseLandmarkerFactory default_pose_landmarker_factory() {
  return [](const PoseLandmarkerOptions& o) { return PoseLandmarker::create_from_options(o); };
}
inline HandLandmarkerFactory default_hand_landmarker_factory() {
  return [](const HandLandmarkerOptions& o) { return HandLandmarker::create_from_options(o); };
}
inline FaceLandmarkerFactory default_face_landmarker_factory() {
  return [](const FaceLandmarkerOptions& o) { return FaceLandmarker::create_from_options(o); };
}

}  // namespace vision::tasks
