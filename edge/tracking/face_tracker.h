// The face on the body-tracking path: the face landmarker's blendshape dials
// and landmarks from a head-sized window of the frame (the face tracker), and
// the choice of that window frame by frame (the face follower).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/tracking/body_result.h"
#include "edge/tracking/follow_core.h"
#include "vision/tasks/landmarkers.h"

namespace edge {

// One frame's face state; every field at its default means no face was seen.
struct FaceResult {
  bool face_present = false;
  // Category name exactly as the model reports it -> score 0..1, in the
  // model's order.
  ojson blendshapes = ojson::object();
  // Every landmark of the face, [x, y] in screen pixels, rounded to 0.1.
  std::optional<std::vector<std::array<double, 2>>> landmarks_px;
  // Centre of the landmarks' bounding box in screen fractions.
  std::optional<std::array<double, 2>> face_center_norm;
  // The longer side of that box, frame pixels.
  double face_size_px = 0.0;
  // The stamp the landmarker was given for this detection.
  std::int64_t inference_ts_ms = 0;
};

// Runs the face landmarker on head windows. Keeps no result between calls: a
// frame without a detection gives the empty record, never the last dials.
// One worker drives it; calls never overlap.
class FaceTracker {
 public:
  explicit FaceTracker(vision::tasks::FaceLandmarkerFactory factory =
                           vision::tasks::default_face_landmarker_factory());
  ~FaceTracker();
  FaceTracker(const FaceTracker&) = delete;
  FaceTracker& operator=(const FaceTracker&) = delete;

  // Builds the landmarker in video mode with blendshapes; false, logged, when
  // the model does not load.
  bool initialize(const std::string& model_path = "models/face_landmarker.task");
  // `frame_bgr`: the unmirrored frame; `box`: the head window (x, y, w, h) in
  // raw pixels, or none for no inference. A window reaching past the frame is
  // cut to the frame, and the model's fractions are mapped on that cut.
  FaceResult update(const cv::Mat& frame_bgr, const std::optional<Box>& box,
                    std::int64_t timestamp_ms);
  void close();

 private:
  vision::tasks::FaceLandmarkerFactory _factory;
  std::unique_ptr<vision::tasks::FaceLandmarker> _landmarker;
  bool _initialized = false;
  // The last stamp given to the landmarker; only grows.
  std::int64_t _last_ts = 0;
};

// Chooses the head window: a net on the eye midpoint (else the nose) sized
// from the shoulder width while no face is known, then a window on the
// detected face sized from its size, kept so that it still holds the body's
// own head; centre and size smoothed over time, with a snap on a jump. Holds
// no lock: the caller serialises every call.
// The keys of the `face` section the follower reads.
struct FaceFollowTuning {
  double acquiring_scale_sw = 0.0;  // the net's side in shoulder widths
  FollowTuning follow;              // tracking_scale .. detection_ttl_ms

  // Reads acquiring_scale_sw, tracking_scale, min_size_px, max_size_px,
  // smoothing_tau_ms and detection_ttl_ms with the settings reader's errors.
  static FaceFollowTuning from(const SettingsReader& section);
};

class FaceFollower {
 public:
  explicit FaceFollower(const FaceFollowTuning& tuning);
  // `face_cfg`: the face section.
  explicit FaceFollower(const ojson& face_cfg);

  // The head window for this frame, or none (after a reset) when the body has
  // no landmarks, no visible head anchor or no usable shoulder width.
  std::optional<Box> crop(const BodyResult& body, int frame_w, int frame_h,
                          std::int64_t frame_ts_ms);
  // Keeps a usable detection (face present, positive size, a centre).
  void feed(const FaceResult& face, std::int64_t timestamp_ms);
  void reset();

 private:
  double _acquiring_sw;
  // The hand crop follower's mechanics, steered by the face.
  SteeredFollow _follow;
};

}  // namespace edge
