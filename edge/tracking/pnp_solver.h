// The controlling person's body as a metric pose in camera space: a
// Perspective-n-Point solve between the pose model's world landmarks and the
// same landmarks in the image, gated on visibility, point count and
// reprojection error, then smoothed once as a rigid transform from which every
// reported quantity is derived.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/core/one_euro_filter.h"
#include "edge/core/settings_reader.h"
#include "edge/tracking/body_result.h"

namespace edge {

// Why a solve gave no valid pose. Texts: "" for none, "no_landmarks",
// "too_few_points", "solver_failed", "reproj_error", and "disabled" (the frame
// pipeline's while the solve is switched off).
enum class Pose3DFail { none, no_landmarks, too_few_points, solver_failed, reproj_error, disabled };
std::string_view to_text(Pose3DFail reason);

// One solve. A reproj_error record still carries the unsmoothed pose, so
// consumers gate on `valid`.
struct Pose3DResult {
  bool valid = false;
  // none exactly when valid.
  Pose3DFail fail_reason = Pose3DFail::none;
  int num_points = 0;
  // Camera-space position of the body-world origin (the hip midpoint), metres.
  std::array<double, 3> translation_m{0.0, 0.0, 0.0};
  // The angles RQDecomp3x3 gives for the body rotation, degrees.
  std::array<double, 3> rotation_deg{0.0, 0.0, 0.0};
  double distance_m = 0.0;
  double reproj_error_px = 0.0;
  // R * p + t for every world landmark of the body, in landmark order.
  std::vector<std::array<double, 3>> keypoints_cam_m;
};

// The `camera_intrinsics` section.
struct CameraIntrinsics {
  double fx_px = 0.0;
  double fy_px = 0.0;
  double reference_height_px = 0.0;  // the focal lengths hold at this frame height
  std::vector<double> dist_coeffs;

  // Every key is required.
  static CameraIntrinsics from(const SettingsReader& section);
};

// The `body_3d` section.
struct Body3dTuning {
  struct Smoothing {
    bool enabled = false;
    double min_cutoff = 0.0;
    double min_cutoff_depth = 0.0;
    double beta_metres = 0.0;
    double beta_depth = 0.0;
    double beta_degrees = 0.0;
    double d_cutoff = 0.0;
  } smoothing;
  double min_visibility = MIN_VISIBILITY;  // the one key that may be absent
  std::vector<long long> keypoint_indices;
  long long min_points = 0;  // a fraction is cut toward zero
  double max_reproj_error_px = 0.0;

  static Body3dTuning from(const SettingsReader& section);
};

class PnPSolver {
 public:
  PnPSolver(const CameraIntrinsics& intrinsics, const Body3dTuning& solver);
  // `intrinsics_cfg` is the camera_intrinsics section, `solver_cfg` the
  // body_3d section, read with the settings reader's errors (only
  // min_visibility falls back to MIN_VISIBILITY).
  PnPSolver(const ojson& intrinsics_cfg, const ojson& solver_cfg);

  // The pinhole matrix for a frame of this size: the calibrated focal lengths
  // scaled by frame_h / reference height, the principal point at the exact
  // frame centre. Throws ZeroDivisionError for a zero reference height.
  cv::Matx33d camera_matrix(int frame_w, int frame_h) const;

  struct Solve {
    bool ok = false;
    std::optional<cv::Vec3d> rvec;  // radians
    std::optional<cv::Vec3d> tvec;  // metres
    double reproj_rms_px = 0.0;
  };
  // SQPnP over any rigid object's correspondences: object points in metres,
  // image points in raw full-frame pixels, row by row.
  Solve solve(const std::vector<cv::Point3d>& object_pts_m,
              const std::vector<cv::Point2d>& image_pts_px, int frame_w, int frame_h) const;

  // The body's pose from its raw pixels and world landmarks.
  Pose3DResult solve_body(const BodyResult& body, int frame_w, int frame_h);

  double min_visibility() const { return _min_vis; }
  void set_min_visibility(double value) { _min_vis = value; }
  // Forgets every pose filter's history (the filters stay).
  void reset_smoothing();

  // Root mean square of the per-point Euclidean distances.
  static double _rms_error(const std::vector<cv::Point2d>& projected,
                           const std::vector<cv::Point2d>& observed);

 private:
  void _smooth(Pose3DResult& result, std::int64_t timestamp_ms,
               const std::vector<cv::Vec3d>* world_xyz, std::optional<cv::Vec3d> rvec);
  void _smooth_off(Pose3DResult& result, const std::vector<cv::Vec3d>* world_xyz,
                   std::optional<cv::Vec3d> rvec);
  Pose3DResult _note_result(Pose3DResult result);
  double _filtered(std::optional<OneEuroFilter>& slot, double value, double cutoff, double beta,
                   double t);

  bool _sm_on;
  double _sm_cut;
  double _sm_cut_depth;
  double _sm_beta_m;
  double _sm_beta_depth;
  double _sm_beta_deg;
  double _sm_dcut;
  // ("t", i) and ("rv", i): made on first use, never removed.
  std::array<std::optional<OneEuroFilter>, 3> _sm_t;
  std::array<std::optional<OneEuroFilter>, 3> _sm_rv;
  double _fx;
  double _fy;
  double _ref_h;
  std::vector<double> _dist;
  double _min_vis;
  std::vector<long long> _indices;
  long long _min_pts;
  double _max_reproj;
  Pose3DFail _last_fail_reason = Pose3DFail::none;
};

}  // namespace edge
