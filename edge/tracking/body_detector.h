// The body detector: once per body cycle, who is there, who controls the
// cursor and where their landmarks are.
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
#include "edge/core/one_euro_filter.h"
#include "edge/core/settings_reader.h"
#include "edge/tracking/body_landmarks.h"
#include "edge/tracking/body_result.h"
#include "edge/tracking/occlusion.h"
#include "vision/tasks/landmarkers.h"

namespace edge {

// The `body_detection` section with its `primary_selection` speed span turned
// from frame heights per second into pixels per second for a capture height
// of `frame_h`: `vel_span_frac_s` is replaced by `vel_span_pxps`. The argument
// is left unchanged; a section without `vel_span_frac_s` (one already
// resolved) throws KeyError "body_detection.primary_selection.vel_span_frac_s
// is missing".
ojson resolve_config(const ojson& cfg_section, int frame_h);

// Finds, once per body cycle, whether a person is there and where their
// landmarks are. Owns one pose landmarker in video mode; scores the detected
// people, keeps person tracks, chooses the controlling person, smooths the
// reported landmarks and debounces presence. Calls never overlap: the body
// thread alone drives it.
// The track and selection settings of body_detection.primary_selection, as
// resolve_config returns them.
struct PrimarySelectionTuning {
  double vel_span_pxps, min_dt_ms, velocity_ema_tau_ms, iou_match_threshold, min_track_age_ms,
      track_ttl_ms;
  double yaw_span_deg, center_min, focus_min, center_exit, focus_exit, weight_center, weight_plant,
      weight_facing, weight_vis, min_primary_score, disengage_ms, switch_margin, switch_duration_ms;
  // min_dt_ms as the settings wrote it, for the log line.
  std::string min_dt_text;

  static PrimarySelectionTuning from(const SettingsReader& section);
};

// The `body_detection` section as resolve_config returns it, but for the
// keys the body thread reads itself (bone_smoothing, update_interval_ms).
struct BodyDetectionTuning {
  std::string model_path;
  int num_poses = 0;
  double min_detection_confidence = 0.0;
  double min_tracking_confidence = 0.0;
  double presence_enter_ms = 0.0;
  double presence_exit_ms = 0.0;
  double presence_confidence = 0.0;
  double presence_min_visible = 0.0;
  PrimarySelectionTuning primary_selection{};
  struct LandmarkSmoothing {
    bool enabled = false;
    double min_cutoff = 0.0;
    double beta = 0.0;
    double d_cutoff = 0.0;
    double world_beta = 0.0;
    double z_beta = 0.0;
  } landmark_smoothing;
  OcclusionTuning occlusion;

  // Every key is required, with the settings reader's errors.
  static BodyDetectionTuning from(const SettingsReader& section);
};

class BodyDetector {
 public:
  // `cfg` is the body_detection section as resolve_config returns it; every
  // key is read here, with the settings reader's errors.
  explicit BodyDetector(const ojson& cfg, vision::tasks::PoseLandmarkerFactory factory =
                                              vision::tasks::default_pose_landmarker_factory());
  BodyDetector(const BodyDetectionTuning& tuning, vision::tasks::PoseLandmarkerFactory factory);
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

  using SelectionSettings = PrimarySelectionTuning;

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
  std::array<LandmarkFilters, kNumLandmarks> _smooth_filters;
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
