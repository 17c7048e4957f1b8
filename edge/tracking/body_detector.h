// Body landmarks: the one numbering, naming and visibility gate of the whole
// program, and the record the body detector reports once per body cycle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/tracking/occlusion.h"
#include "edge/core/one_euro_filter.h"
#include "vision/tasks/landmarkers.h"

namespace edge {

// Emitted landmark indices: the 17 COCO body keypoints first, at frozen
// positions; the pose model's other 16 landmarks follow at 17..32 and are
// addressed by number or by name. Left and right are the person's own.
inline constexpr int NOSE = 0;
inline constexpr int LEFT_EYE = 1;
inline constexpr int RIGHT_EYE = 2;
inline constexpr int LEFT_EAR = 3;
inline constexpr int RIGHT_EAR = 4;
inline constexpr int LEFT_SHOULDER = 5;
inline constexpr int RIGHT_SHOULDER = 6;
inline constexpr int LEFT_ELBOW = 7;
inline constexpr int RIGHT_ELBOW = 8;
inline constexpr int LEFT_WRIST = 9;
inline constexpr int RIGHT_WRIST = 10;
inline constexpr int LEFT_HIP = 11;
inline constexpr int RIGHT_HIP = 12;
inline constexpr int LEFT_KNEE = 13;
inline constexpr int RIGHT_KNEE = 14;
inline constexpr int LEFT_ANKLE = 15;
inline constexpr int RIGHT_ANKLE = 16;

inline constexpr std::size_t NUM_LANDMARKS = 33;

// Pose-model indices of the COCO part, in emitted order.
inline constexpr std::array<int, 17> _MP_TO_COCO = {0,  2,  5,  7,  8,  11, 12, 13, 14,
                                                    15, 16, 23, 24, 25, 26, 27, 28};
// The pose model's remaining indices, ascending.
inline constexpr std::array<int, 16> _MP_EXTRA = {1,  3,  4,  6,  9,  10, 17, 18,
                                                  19, 20, 21, 22, 29, 30, 31, 32};

namespace detail {
constexpr std::array<int, NUM_LANDMARKS> concat_emit() {
  std::array<int, NUM_LANDMARKS> out{};
  std::size_t k = 0;
  for (int v : _MP_TO_COCO) out[k++] = v;
  for (int v : _MP_EXTRA) out[k++] = v;
  return out;
}
}  // namespace detail

// Entry i is the pose-model index of emitted landmark i.
inline constexpr std::array<int, NUM_LANDMARKS> _MP_EMIT = detail::concat_emit();

inline constexpr std::array<std::string_view, NUM_LANDMARKS> LANDMARK_NAMES = {
    "nose",           "left_eye",        "right_eye",
    "left_ear",       "right_ear",       "left_shoulder",
    "right_shoulder", "left_elbow",      "right_elbow",
    "left_wrist",     "right_wrist",     "left_hip",
    "right_hip",      "left_knee",       "right_knee",
    "left_ankle",     "right_ankle",     "left_eye_inner",
    "left_eye_outer", "right_eye_inner", "right_eye_outer",
    "mouth_left",     "mouth_right",     "left_pinky",
    "right_pinky",    "left_index",      "right_index",
    "left_thumb",     "right_thumb",     "left_heel",
    "right_heel",     "left_foot_index", "right_foot_index"};

namespace detail {
constexpr bool emit_is_permutation() {
  std::array<int, NUM_LANDMARKS> seen{};
  for (int v : _MP_EMIT) {
    if (v < 0 || v >= static_cast<int>(NUM_LANDMARKS) || seen[static_cast<std::size_t>(v)] != 0)
      return false;
    seen[static_cast<std::size_t>(v)] = 1;
  }
  return true;
}
constexpr bool names_all_set() {
  for (std::string_view n : LANDMARK_NAMES)
    if (n.empty()) return false;
  return true;
}
}  // namespace detail

static_assert(_MP_TO_COCO.size() + _MP_EXTRA.size() == NUM_LANDMARKS);
static_assert(detail::emit_is_permutation(), "_MP_EMIT must hold every model index once");
static_assert(detail::names_all_set(), "LANDMARK_NAMES must name all 33 landmarks");

// Pose-model indices for work on one person's landmarks in model order.
inline constexpr int _MP_LEFT_SHOULDER = 11;
inline constexpr int _MP_RIGHT_SHOULDER = 12;
inline constexpr int _MP_LEFT_HIP = 23;
inline constexpr int _MP_RIGHT_HIP = 24;

// A landmark is seen at a visibility of at least this, unseen below it.
inline constexpr double MIN_VISIBILITY = 0.5;

// (x, y) in screen pixels.
using PointPx = std::array<double, 2>;
// (x, y, visibility) in screen or raw pixels.
using KeypointPx = std::array<double, 3>;
// (x, y, z, visibility) in metres, body world space.
using WorldPoint = std::array<double, 4>;

// The scores of one candidate; `plant` comes from the person tracks and
// `total` from the selection.
struct CandidateScores {
  double center = 0.0;
  double facing = 0.0;
  double vis = 0.0;
  double plant = 0.0;
  double total = 0.0;
};

// One person the latest detection saw, in the model's person order. Pixel
// values are screen pixels, rounded as the live messages carry them.
struct BodyCandidate {
  double bbox_cx = 0.0;
  double bbox_cy = 0.0;
  double bbox_w = 0.0;
  double bbox_h = 0.0;
  double mean_vis = 0.0;
  PointPx mid{0.0, 0.0};
  double yaw_deg = 0.0;
  CandidateScores scores;
  bool is_chosen = false;
  long long track_id = 0;
  double vel_pxps = 0.0;
  bool eligible = false;
};

using CandidateList = std::vector<BodyCandidate>;

// The candidate as its mapping: bbox_cx, bbox_cy, bbox_w, bbox_h, mean_vis,
// mid, yaw_deg, scores {center, facing, vis, plant, total}, is_chosen,
// track_id, vel_pxps, eligible, in this order.
ojson to_json(const BodyCandidate& c);
ojson to_json(const CandidateList& list);

// One body cycle. The landmark fields describe the reported person: the
// controlling person or, while nobody controls, the best-scoring candidate
// (with `controls_cursor` false). Every default means "nothing seen".
struct BodyResult {
  bool person_present = false;
  double confidence = 0.0;
  std::optional<PointPx> left_wrist_px;
  std::optional<PointPx> right_wrist_px;
  double left_wrist_vis = 0.0;
  double right_wrist_vis = 0.0;
  std::optional<PointPx> left_hip_px;
  std::optional<PointPx> right_hip_px;
  std::optional<PointPx> left_shoulder_px;
  std::optional<PointPx> right_shoulder_px;
  // 33 entries or none; screen pixels, smoothed.
  std::vector<KeypointPx> keypoints_px;
  // The same points unmirrored: x = frame width - screen x.
  std::vector<KeypointPx> keypoints_raw_px;
  std::vector<double> keypoints_z;
  // 33 entries, or empty when the model gave no world landmarks.
  std::vector<WorldPoint> keypoints_world_m;
  // The detector's own latest list, shared, never changed after hand-out.
  std::shared_ptr<const CandidateList> candidates = std::make_shared<const CandidateList>();
  double camera_horizon_angle_rad = 0.0;
  bool camera_angles_valid = false;
  std::vector<bool> keypoints_occluded;
  bool controls_cursor = false;
  // Full-frame float confidences (CV_32FC1), raw orientation; shared, never
  // changed after hand-out.
  std::shared_ptr<const cv::Mat> segmentation_mask;
  bool detected_this_frame = false;
  std::int64_t capture_ts_ms = 0;
};

// The `body_detection` section with its `primary_selection` speed span turned
// from frame heights per second into pixels per second for a capture height
// of `frame_h`: `vel_span_frac_s` is replaced by `vel_span_pxps`. The argument
// is left unchanged; a section without `vel_span_frac_s` (one already
// resolved) throws KeyError.
ojson resolve_config(const ojson& cfg_section, int frame_h);

// Finds, once per body cycle, whether a person is there and where their
// landmarks are. Owns one pose landmarker in video mode; scores the detected
// people, keeps person tracks, chooses the controlling person, smooths the
// reported landmarks and debounces presence. Calls never overlap: the body
// thread alone drives it.
class BodyDetector {
 public:
  // `cfg` is the body_detection section as resolve_config returns it; every
  // key is read here, and a missing one throws KeyError naming it.
  explicit BodyDetector(const ojson& cfg, vision::tasks::PoseLandmarkerFactory factory =
                                              vision::tasks::default_pose_landmarker_factory());
  virtual ~BodyDetector();
  BodyDetector(const BodyDetector&) = delete;
  BodyDetector& operator=(const BodyDetector&) = delete;

  // Builds the landmarker from `model_path` (the configured path when empty);
  // false, logged, when the model does not load.
  virtual bool initialize(const std::string& model_path = "", bool segmentation = false);
  // The mask state last asked for.
  bool segmentation_on() const { return _segmentation; }
  // Rebuilds the landmarker with or without person masks. The new one is
  // built before the running one is released; false when nothing was asked
  // (the state is already `on`) or the new model did not load, in which case
  // the running landmarker stays.
  virtual bool set_segmentation(bool on);
  // One body cycle on an unmirrored BGR frame; `timestamp_ms` grows strictly
  // from call to call.
  BodyResult update(const cv::Mat& frame_bgr, std::int64_t timestamp_ms);
  // Releases the landmarker; later updates report nothing but the stamp.
  virtual void close();

  // One detected person's landmark in model order, normalised to the
  // unmirrored frame.
  struct Keypoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double visibility = 0.5;
  };

  // A person identity kept across cycles by box overlap.
  struct PersonTrack {
    long long id = 0;
    std::array<double, 4> bbox{};  // cx, cy, w, h in screen pixels
    PointPx mid{};
    double velocity_ema = 0.0;
    std::int64_t created_ts = 0;
    std::int64_t last_seen_ts = 0;
  };

  enum class Action { select, hold, none };

  struct Geometry {
    double center = 0.0;
    double facing = 0.0;
    PointPx mid{};
    double yaw_deg = 0.0;
  };

  struct Selection {
    std::optional<std::size_t> index;
    Action action = Action::none;
  };

  static double _bbox_iou(const std::array<double, 4>& a, const std::array<double, 4>& b);

 protected:
  // The detection step: true when it stored a fresh reported pose. Never
  // throws; a failure is logged and reported as false.
  virtual bool _run_detection(const cv::Mat& frame_bgr, std::int64_t timestamp_ms);
  void _update_presence(std::int64_t timestamp_ms, const BodyResult& result);

  Geometry _candidate_geometry(const vision::tasks::NormalizedLandmarks& lm_list, int w,
                               int h) const;
  void _update_tracks(CandidateList& candidates, std::int64_t timestamp_ms);
  Selection _select_primary_pose(CandidateList& candidates, std::int64_t timestamp_ms);
  void _reset_primary();

  std::pair<std::vector<KeypointPx>, std::vector<double>> _smooth_keypoints(
      std::vector<KeypointPx> kp_px, std::vector<double> kp_z, std::int64_t timestamp_ms);
  std::vector<WorldPoint> _smooth_world(const std::vector<WorldPoint>& world,
                                        std::int64_t timestamp_ms);
  void _reset_landmark_filters();
  // How many landmark filters exist (they are made on first use).
  std::size_t _smooth_filter_count() const;

  // The track and selection settings of primary_selection, all read at
  // construction.
  struct SelectionSettings {
    double vel_span_pxps, min_dt_ms, velocity_ema_tau_ms, iou_match_threshold, min_track_age_ms,
        track_ttl_ms;
    double yaw_span_deg, center_min, focus_min, center_exit, focus_exit, weight_center,
        weight_plant, weight_facing, weight_vis, min_primary_score, disengage_ms, switch_margin,
        switch_duration_ms;
    // min_dt_ms as the settings wrote it, for the log line.
    std::string min_dt_text;
  };
  static SelectionSettings _read_selection(const ojson& sel);

  std::unique_ptr<vision::tasks::PoseLandmarker> _build_landmarker(const std::string& path,
                                                                   bool segmentation);
  void _close_landmarker(std::unique_ptr<vision::tasks::PoseLandmarker> landmarker);

  vision::tasks::PoseLandmarkerFactory _factory;
  std::string _model_path;
  int _num_poses;
  double _min_detection_conf;
  double _min_tracking_conf;
  double _presence_enter_ms;
  double _presence_exit_ms;
  double _presence_confidence;
  double _presence_min_visible;
  SelectionSettings _sel;
  std::unique_ptr<vision::tasks::PoseLandmarker> _landmarker;
  bool _initialized = false;
  std::optional<std::vector<Keypoint>> _last_keypoints;
  bool _smooth_on;
  double _smooth_min_cutoff;
  double _smooth_beta;
  double _smooth_d_cutoff;
  double _smooth_world_beta;
  double _smooth_z_beta;
  // Filters per landmark: screen x and y, relative depth, world x, y and z.
  struct LandmarkFilters {
    std::array<std::optional<OneEuroFilter>, 2> px;
    std::optional<OneEuroFilter> z;
    std::array<std::optional<OneEuroFilter>, 3> world;
  };
  std::array<LandmarkFilters, NUM_LANDMARKS> _smooth_filters;
  OcclusionMask _occlusion;
  std::optional<std::vector<WorldPoint>> _last_world;
  std::shared_ptr<const CandidateList> _last_candidates;
  bool _segmentation = false;
  std::shared_ptr<const cv::Mat> _last_mask;
  double _last_confidence = 0.0;
  std::vector<PersonTrack> _tracks;
  long long _next_track_id = 1;
  std::optional<std::int64_t> _prev_update_ts;
  std::optional<long long> _primary_track_id;
  std::optional<std::int64_t> _disengage_since;
  std::optional<long long> _switch_candidate_id;
  std::optional<std::int64_t> _switch_since;
  bool _controls = false;
  bool _person_present = false;
  std::optional<std::int64_t> _enter_start_ms;
  std::optional<std::int64_t> _exit_start_ms;
  // Start of the current run of detections that saw nobody.
  std::optional<std::int64_t> _nobody_since_ms;
};

}  // namespace edge
