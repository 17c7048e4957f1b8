/*
 * Recovers the body's camera-space pose from world landmarks paired with their pixels.
 * solve_body() picks the usable pairs, solve() fits the transform and measures its pixel error,
 * and _smooth() filters that transform before deriving distance, angles and camera-space landmarks
 * from it. Each result solve_body() returns passes through _note_result(), which clears the filter
 * history after an invalid one and logs changes of failure reason. The filters and the last reason
 * carry over between calls, so bodies should arrive in capture order.
 */
#include "edge/tracking/pnp_solver.h"

#include <cmath>
#include <numbers>
#include <opencv2/calib3d.hpp>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"

namespace edge {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = get_logger("edge.pnp_solver");
  return log;
}

// A whole count from a settings number; a fraction is cut toward zero.
long long whole(double v) { return static_cast<long long>(std::trunc(v)); }

constexpr double kDegPerRad = 180.0 / std::numbers::pi;

}  // namespace

std::string_view to_text(Pose3DFail reason) {
  switch (reason) {
    case Pose3DFail::none:
      return "";
    case Pose3DFail::no_landmarks:
      return "no_landmarks";
    case Pose3DFail::too_few_points:
      return "too_few_points";
    case Pose3DFail::solver_failed:
      return "solver_failed";
    case Pose3DFail::reproj_error:
      return "reproj_error";
    case Pose3DFail::disabled:
      return "disabled";
  }
  // Reached only by a value that matches no enumerator; without it such a value would run off the
  // end of a non-void function, which is undefined behaviour.
  return "";
}

CameraIntrinsics CameraIntrinsics::from(const SettingsReader& intrinsics) {
  CameraIntrinsics t;
  t.fx_px = intrinsics.number("fx_px");
  t.fy_px = intrinsics.number("fy_px");
  t.reference_height_px = intrinsics.number("reference_height_px");
  t.dist_coeffs = intrinsics.numbers("dist_coeffs");
  return t;
}

Body3dTuning Body3dTuning::from(const SettingsReader& solver) {
  Body3dTuning t;
  const SettingsReader sm = solver.child("smoothing");
  t.smoothing.enabled = sm.truth("enabled");
  t.smoothing.min_cutoff = sm.number("min_cutoff");
  t.smoothing.min_cutoff_depth = sm.number("min_cutoff_depth");
  t.smoothing.beta_metres = sm.number("beta_metres");
  t.smoothing.beta_depth = sm.number("beta_depth");
  t.smoothing.beta_degrees = sm.number("beta_degrees");
  t.smoothing.d_cutoff = sm.number("d_cutoff");
  if (solver.contains("min_visibility")) t.min_visibility = solver.number("min_visibility");
  // A fractional index is cut toward zero, so 11.9 selects landmark 11. Negative indices are
  // accepted here and rejected only when solve_body() uses them.
  for (double v : solver.numbers("keypoint_indices")) t.keypoint_indices.push_back(whole(v));
  t.min_points = whole(solver.number("min_points"));
  t.max_reproj_error_px = solver.number("max_reproj_error_px");
  return t;
}

namespace {

// The body_3d section is read into a local first, so when both sections hold errors the body_3d
// one is reported.
PnPSolver read_solver(const ojson& intrinsics_cfg, const ojson& solver_cfg) {
  const Body3dTuning solver = Body3dTuning::from(SettingsReader(solver_cfg, "body_3d"));
  return PnPSolver(CameraIntrinsics::from(SettingsReader(intrinsics_cfg, "camera_intrinsics")),
                   solver);
}

}  // namespace

PnPSolver::PnPSolver(const CameraIntrinsics& intrinsics, const Body3dTuning& solver)
    : _sm_on(solver.smoothing.enabled),
      _sm_cut(solver.smoothing.min_cutoff),
      _sm_cut_depth(solver.smoothing.min_cutoff_depth),
      _sm_beta_m(solver.smoothing.beta_metres),
      _sm_beta_depth(solver.smoothing.beta_depth),
      _sm_beta_deg(solver.smoothing.beta_degrees),
      _sm_dcut(solver.smoothing.d_cutoff),
      _fx(intrinsics.fx_px),
      _fy(intrinsics.fy_px),
      _ref_h(intrinsics.reference_height_px),
      _dist(intrinsics.dist_coeffs),
      _min_vis(solver.min_visibility),
      _indices(solver.keypoint_indices),
      _min_pts(solver.min_points),
      _max_reproj(solver.max_reproj_error_px) {}

PnPSolver::PnPSolver(const ojson& intrinsics_cfg, const ojson& solver_cfg)
    : PnPSolver(read_solver(intrinsics_cfg, solver_cfg)) {}

cv::Matx33d PnPSolver::camera_matrix(int frame_w, int frame_h) const {
  if (_ref_h == 0.0) throw ZeroDivisionError("float division by zero");
  // Only the height sets the scale, for fx as well as fy: with _ref_h 1080 and _fx 900, a 720-line
  // frame gives fx = 600 whatever its width.
  const double scale = frame_h / _ref_h;
  const double fx = _fx * scale;
  const double fy = _fy * scale;
  return {fx, 0.0, frame_w / 2.0, 0.0, fy, frame_h / 2.0, 0.0, 0.0, 1.0};
}

double PnPSolver::_rms_error(const std::vector<cv::Point2d>& projected,
                             const std::vector<cv::Point2d>& observed) {
  // An empty list would divide by zero below, and a shorter observed list would be read past its
  // end.
  if (projected.empty() || projected.size() != observed.size()) {
    throw ValueError("reprojection needs one projected point per observed point");
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < projected.size(); ++i) {
    const cv::Point2d d = projected[i] - observed[i];
    sum += d.x * d.x + d.y * d.y;
  }
  // Squared distances are averaged before the root, so large misses weigh more: distances of 3 and
  // 4 px give sqrt((9 + 16) / 2), about 3.54 px.
  return std::sqrt(sum / static_cast<double>(projected.size()));
}

PnPSolver::Solve PnPSolver::solve(const std::vector<cv::Point3d>& object_pts_m,
                                  const std::vector<cv::Point2d>& image_pts_px, int frame_w,
                                  int frame_h) const {
  const cv::Matx33d K = camera_matrix(frame_w, frame_h);
  cv::Mat rvec, tvec;
  bool ok = false;
  // OpenCV throws on input it cannot accept, such as too few points; here that becomes the same ok
  // = false as a solve that finds no pose.
  try {
    ok = cv::solvePnP(object_pts_m, image_pts_px, K, _dist, rvec, tvec, false, cv::SOLVEPNP_SQPNP);
  } catch (const cv::Exception&) {
    ok = false;
  }
  // The default record leaves rvec and tvec empty, so callers must test ok before dereferencing
  // them.
  if (!ok) return {};
  std::vector<cv::Point2d> projected;
  cv::projectPoints(object_pts_m, rvec, tvec, K, _dist, projected);
  Solve out;
  out.ok = true;
  out.rvec = cv::Vec3d(rvec.at<double>(0), rvec.at<double>(1), rvec.at<double>(2));
  out.tvec = cv::Vec3d(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));
  out.reproj_rms_px = _rms_error(projected, image_pts_px);
  return out;
}

Pose3DResult PnPSolver::solve_body(const BodyResult& body, int frame_w, int frame_h) {
  Pose3DResult result;
  const auto& raw = body.keypoints_raw_px;
  const auto& world = body.keypoints_world_m;
  if (raw.empty() || world.empty()) {
    result.fail_reason = Pose3DFail::no_landmarks;
    return _note_result(std::move(result));
  }
  std::vector<cv::Point3d> object_pts;
  std::vector<cv::Point2d> image_pts;
  for (long long index : _indices) {
    const auto i = static_cast<std::size_t>(index);
    // A configured index beyond either list throws instead of yielding a failed result, and so
    // bypasses _note_result(). The index < 0 test comes first because the cast turns a negative
    // index into a huge unsigned one.
    if (index < 0 || i >= raw.size() || i >= world.size()) {
      throw IndexError("keypoint index " + std::to_string(index) + " out of range");
    }
    const KeypointPx& p = raw[i];
    const WorldPoint& w = world[i];
    // Both the image and the world visibility must reach the threshold; a value equal to it is
    // kept. Skipping the pair as a whole keeps the two vectors aligned, which solve() needs
    // because it matches them row by row.
    if (p[2] < _min_vis || w[3] < _min_vis) continue;
    object_pts.emplace_back(w[0], w[1], w[2]);
    image_pts.emplace_back(p[0], p[1]);
  }
  // Stored before the gate so that a too_few_points result and its log line still carry the count.
  result.num_points = static_cast<int>(object_pts.size());
  if (result.num_points < _min_pts) {
    result.fail_reason = Pose3DFail::too_few_points;
    return _note_result(std::move(result));
  }
  const Solve s = solve(object_pts, image_pts, frame_w, frame_h);
  if (!s.ok) {
    result.fail_reason = Pose3DFail::solver_failed;
    return _note_result(std::move(result));
  }
  result.translation_m = {(*s.tvec)[0], (*s.tvec)[1], (*s.tvec)[2]};
  result.reproj_error_px = s.reproj_rms_px;
  // Takes in the whole world list, not just the points used in the solve, so keypoints_cam_m keeps
  // the landmark numbering.
  std::vector<cv::Vec3d> world_xyz;
  world_xyz.reserve(world.size());
  for (const WorldPoint& w : world) world_xyz.emplace_back(w[0], w[1], w[2]);
  // An error exactly at the limit passes. A rejected pose still gets its distance, angles and
  // landmarks, but through _smooth_off(), so it never enters the filters.
  if (s.reproj_rms_px > _max_reproj) {
    result.fail_reason = Pose3DFail::reproj_error;
    _smooth_off(result, &world_xyz, s.rvec);
  } else {
    result.valid = true;
    _smooth(result, body.capture_ts_ms, &world_xyz, s.rvec);
  }
  return _note_result(std::move(result));
}

// The cutoff and beta take effect only when the slot is first filled; later calls reuse the
// existing filter whatever they pass.
double PnPSolver::_filtered(std::optional<OneEuroFilter>& slot, double value, double cutoff,
                            double beta, double t) {
  if (!slot) slot.emplace(cutoff, beta, _sm_dcut);
  return slot->filter(value, t);
}

// Updates `result` in place, while `rvec` is a copy, so the caller's rotation stays unfiltered.
// With _sm_on false only the derivation below the filter block runs.
void PnPSolver::_smooth(Pose3DResult& result, std::int64_t timestamp_ms,
                        const std::vector<cv::Vec3d>* world_xyz, std::optional<cv::Vec3d> rvec) {
  if (_sm_on) {
    const double t = static_cast<double>(timestamp_ms) / 1000.0;
    // The third component is camera z, the depth, which has its own cutoff and beta; x and y share
    // one pair.
    const std::array<double, 3> cutoff{_sm_cut, _sm_cut, _sm_cut_depth};
    const std::array<double, 3> beta{_sm_beta_m, _sm_beta_m, _sm_beta_depth};
    for (std::size_t i = 0; i < 3; ++i) {
      result.translation_m[i] = _filtered(_sm_t[i], result.translation_m[i], cutoff[i], beta[i], t);
    }
    if (rvec) {
      for (int i = 0; i < 3; ++i) {
        // The filter works in degrees to match _sm_beta_deg, so 0.5 rad enters as about 28.6. The
        // output is turned back because Rodrigues expects radians.
        const double deg = (*rvec)[i] * kDegPerRad;
        (*rvec)[i] = _filtered(_sm_rv[static_cast<std::size_t>(i)], deg, _sm_cut, _sm_beta_deg, t) /
                     kDegPerRad;
      }
    }
  }
  const auto& tr = result.translation_m;
  // Computed after filtering so that it agrees with the published translation: (0.3, 0.4, 1.2)
  // gives 1.3 m.
  result.distance_m = std::sqrt(tr[0] * tr[0] + tr[1] * tr[1] + tr[2] * tr[2]);
  if (!rvec) return;
  cv::Matx33d R;
  cv::Rodrigues(*rvec, R);
  cv::Matx33d Rq, Qq;
  // The returned angles are already in degrees. Rq and Qq are outputs the call demands and are not
  // used afterwards.
  const cv::Vec3d angles = cv::RQDecomp3x3(R, Rq, Qq);
  result.rotation_deg = {angles[0], angles[1], angles[2]};
  if (world_xyz && !world_xyz->empty()) {
    const cv::Vec3d t(tr[0], tr[1], tr[2]);
    result.keypoints_cam_m.clear();
    result.keypoints_cam_m.reserve(world_xyz->size());
    for (const cv::Vec3d& p : *world_xyz) {
      // Uses the same filtered R and t as the reported angles and translation, so the landmarks
      // move as one rigid body with them.
      const cv::Vec3d c = R * p + t;
      result.keypoints_cam_m.push_back({c[0], c[1], c[2]});
    }
  }
}

void PnPSolver::_smooth_off(Pose3DResult& result, const std::vector<cv::Vec3d>* world_xyz,
                            std::optional<cv::Vec3d> rvec) {
  // The destructor puts the flag back even if _smooth() throws; otherwise one exception would
  // leave smoothing off for later frames. The old value is saved before the flag is cleared.
  struct Restore {
    bool& flag;
    bool saved;
    ~Restore() { flag = saved; }
  } restore{_sm_on, _sm_on};
  _sm_on = false;
  // The timestamp 0 is never used, because only the filter block reads it.
  _smooth(result, 0, world_xyz, rvec);
}

void PnPSolver::reset_smoothing() {
  for (auto& f : _sm_t)
    if (f) f->reset();
  for (auto& f : _sm_rv)
    if (f) f->reset();
}

// Logs on a change of reason, not per frame: three too_few_points frames followed by a valid one
// give two lines, one failing and one recovered. Moving from one failure to another also logs,
// while a first solve that succeeds is silent because the stored reason starts as none.
Pose3DResult PnPSolver::_note_result(Pose3DResult result) {
  // A gap ends the motion the filters were following; without the reset the next valid pose would
  // be pulled toward the one before the gap.
  if (!result.valid) reset_smoothing();
  if (result.fail_reason != _last_fail_reason) {
    if (result.fail_reason != Pose3DFail::none) {
      logger()->info("Body PnP solve now failing: {} (n={}, reproj={}px)",
                     to_text(result.fail_reason), result.num_points,
                     fixed(result.reproj_error_px, 1));
    } else {
      logger()->info("Body PnP solve recovered (n={}, reproj={}px)", result.num_points,
                     fixed(result.reproj_error_px, 1));
    }
    _last_fail_reason = result.fail_reason;
  }
  return result;
}

}  // namespace edge
