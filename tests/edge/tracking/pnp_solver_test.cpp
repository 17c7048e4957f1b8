/*
 * Checks PnPSolver by projecting a synthetic body through a known camera pose and asking the
 * solver to find that pose again. Scene supplies matching metre and pixel landmarks, and the JSON
 * helpers supply settings that a test alters before building a solver. From there the tests follow
 * solve_body() through its stages: the visibility gate and point count, the solve, the
 * reprojection limit, then smoothing and logging. Smoothing and logging depend on earlier calls to
 * the same solver, so those tests rely on their call order.
 */
#include "edge/tracking/pnp_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "edge/core/errors.h"
#include "tests/edge/tracking/body_test_support.h"

namespace edge {
namespace {

using body_test::LogCapture;

// The focal length is given for a 1080 px high frame; at 720 px it becomes 900 * 720 / 1080 = 600,
// the value Scene projects with. Zero distortion matches the projection without coefficients.
// Changing either side alone breaks the pose recovery tests.
ojson intrinsics() {
  return ojson::parse(
      R"({"fx_px": 900.0, "fy_px": 900.0, "reference_height_px": 1080, "dist_coeffs": [0, 0, 0, 0, 0]})");
}

// Twelve landmarks, 5 to 16, take part in the solve and six are enough. The tests that hide points
// count on both numbers.
ojson body_3d(bool smoothing = false) {
  ojson j = ojson::parse(R"({
    "smoothing": {"enabled": false, "min_cutoff": 1.0, "min_cutoff_depth": 0.5,
                  "beta_metres": 0.5, "beta_depth": 0.3, "beta_degrees": 0.01, "d_cutoff": 1.0},
    "min_visibility": 0.5,
    "keypoint_indices": [5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16],
    "min_points": 6,
    "max_reproj_error_px": 8.0
  })");
  j["smoothing"]["enabled"] = smoothing;
  return j;
}

constexpr int W = 1280;
constexpr int H = 720;

// A rigid body seen by the 600 px camera of a 1280 x 720 frame.
struct Scene {
  // The rotation is a Rodrigues vector in radians and the translation is in metres, with the body
  // 2.5 m in front of the camera.
  cv::Vec3d rvec{0.1, -0.2, 0.05};
  cv::Vec3d tvec{0.1, -0.05, 2.5};

  BodyResult body(std::int64_t ts = 1000, double vis = 0.9) const {
    BodyResult b;
    b.capture_ts_ms = ts;
    std::vector<cv::Point3d> obj;
    for (int i = 0; i < 33; ++i) {
      // The sine and cosine spread the points in width and depth, so the body is neither flat nor
      // symmetric and the pose is well determined.
      const double x = 0.3 * std::sin(1.7 * i);
      const double y = -0.8 + 0.05 * i;
      const double z = 0.15 * std::cos(2.3 * i);
      obj.emplace_back(x, y, z);
      b.keypoints_world_m.push_back({x, y, z, vis});
    }
    const cv::Matx33d K(600, 0, 640, 0, 600, 360, 0, 0, 1);
    std::vector<cv::Point2d> px;
    cv::projectPoints(obj, rvec, tvec, K, cv::noArray(), px);
    for (const auto& p : px) b.keypoints_raw_px.push_back({p.x, p.y, vis});
    return b;
  }
  // Gives the expected camera-space position of a world point, R * X + t, independently of the
  // solver.
  cv::Vec3d cam(const WorldPoint& w) const {
    cv::Matx33d R;
    cv::Rodrigues(rvec, R);
    return R * cv::Vec3d(w[0], w[1], w[2]) + tvec;
  }
};

TEST(PnPSolver, CameraMatrixScalesWithTheFrameHeight) {
  PnPSolver s(intrinsics(), body_3d());
  const cv::Matx33d K = s.camera_matrix(W, H);
  EXPECT_EQ(K(0, 0), 600.0);
  EXPECT_EQ(K(1, 1), 600.0);
  // The principal point is taken as the frame centre, 1280 / 2 and 720 / 2; the settings carry no
  // value for it.
  EXPECT_EQ(K(0, 2), 640.0);
  EXPECT_EQ(K(1, 2), 360.0);
  EXPECT_EQ(K(2, 2), 1.0);
  ojson zero = intrinsics();
  zero["reference_height_px"] = 0;
  EXPECT_THROW(PnPSolver(zero, body_3d()).camera_matrix(W, H), ZeroDivisionError);
}

TEST(PnPSolver, ReprojectionErrorIsTheRmsOfPointDistances) {
  struct Case {
    std::vector<cv::Point2d> projected, observed;
    double rms;
  };
  // In the first case the offsets are (3, 4) and (0, 0), so the squared distances 25 and 0 average
  // to 12.5. The mean is over points, not over x and y separately, which would give 6.25.
  const Case cases[] = {
      {{{13, 24}, {5, 5}}, {{10, 20}, {5, 5}}, std::sqrt(12.5)},
      {{{1, 1}}, {{1, 1}}, 0.0},
      {{{0, 0}, {6, 8}}, {{3, 4}, {0, 0}}, std::sqrt(62.5)},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(PnPSolver::_rms_error(c.projected, c.observed), c.rms);
  EXPECT_NEAR(std::sqrt(12.5), 3.5355, 1e-4);
}

TEST(PnPSolver, MissingKeysFailConstructionInOrder) {
  struct Case {
    bool intrinsic;
    std::vector<std::string> path;
  };
  const Case cases[] = {
      {false, {"smoothing"}},  {false, {"smoothing", "d_cutoff"}}, {true, {"fx_px"}},
      {true, {"dist_coeffs"}}, {false, {"keypoint_indices"}},      {false, {"max_reproj_error_px"}},
  };
  for (const Case& c : cases) {
    ojson in = intrinsics();
    ojson b3 = body_3d();
    ojson* node = c.intrinsic ? &in : &b3;
    // Stops at the parent of the last key, so that only this one key is erased and the error must
    // name its full dotted path.
    for (std::size_t i = 0; i + 1 < c.path.size(); ++i) node = &(*node)[c.path[i]];
    node->erase(c.path.back());
    try {
      PnPSolver s(in, b3);
      ADD_FAILURE() << c.path.back();
    } catch (const KeyError& e) {
      std::string dotted = c.intrinsic ? "camera_intrinsics" : "body_3d";
      for (const std::string& part : c.path) dotted += "." + part;
      EXPECT_EQ(e.what(), dotted + " is missing");
    }
  }
  ojson b3 = body_3d();
  // Unlike the keys above, min_visibility may be absent. The points then pass at 0.5, so the
  // default cut is no higher than that.
  b3.erase("min_visibility");
  b3["min_points"] = 6.9;  // cut toward zero
  PnPSolver s(intrinsics(), b3);
  Scene scene;
  BodyResult b = scene.body(1000, 0.5);
  EXPECT_TRUE(s.solve_body(b, W, H).valid);
}

TEST(PnPSolver, ValidSolveRecoversThePose) {
  PnPSolver s(intrinsics(), body_3d());
  Scene scene;
  BodyResult b = scene.body();
  Pose3DResult r = s.solve_body(b, W, H);
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(to_text(r.fail_reason), "");
  EXPECT_EQ(r.num_points, 12);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.translation_m[i], scene.tvec[i], 1e-6);
  EXPECT_LT(r.reproj_error_px, 1e-6);
  const auto& t = r.translation_m;
  EXPECT_DOUBLE_EQ(r.distance_m, std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]));
  // All 33 landmarks are moved into camera space, not only the 12 that were used to solve.
  ASSERT_EQ(r.keypoints_cam_m.size(), 33u);
  for (std::size_t i = 0; i < 33; ++i) {
    const cv::Vec3d expected = scene.cam(b.keypoints_world_m[i]);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.keypoints_cam_m[i][a], expected[a], 1e-6);
  }
  // The angles describe the solved rotation.
  cv::Matx33d R;
  cv::Rodrigues(scene.rvec, R);
  cv::Matx33d Rq, Qq;
  // RQDecomp3x3 returns Euler angles in degrees, the same form as rotation_deg, while scene.rvec
  // cannot be compared with it directly.
  const cv::Vec3d angles = cv::RQDecomp3x3(R, Rq, Qq);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.rotation_deg[a], angles[a], 1e-5);
}

TEST(PnPSolver, VisibilityGateAndPointCount) {
  Scene scene;
  struct Case {
    double raw_vis, world_vis;  // of the first six correspondences
    int num_points;
    const char* reason;
  };
  const Case cases[] = {
      {0.5, 0.5, 12, ""},    // equal to the cut passes
      {0.4999, 0.9, 6, ""},  // exactly min_points
      {0.9, 0.4999, 6, ""},
      {0.9, 0.9, 12, ""},
  };
  for (const Case& c : cases) {
    PnPSolver s(intrinsics(), body_3d());
    BodyResult b = scene.body();
    // Landmarks 5 to 10 are six of the twelve correspondences. Hiding them in either the pixel or
    // the world list drops them, since both visibilities must reach the cut, and the six left just
    // meet min_points.
    for (int i = 5; i < 11; ++i) {
      b.keypoints_raw_px[i][2] = c.raw_vis;
      b.keypoints_world_m[i][3] = c.world_vis;
    }
    Pose3DResult r = s.solve_body(b, W, H);
    EXPECT_EQ(r.num_points, c.num_points);
    EXPECT_EQ(to_text(r.fail_reason), c.reason);
  }
  PnPSolver s(intrinsics(), body_3d());
  BodyResult b = scene.body();
  // One more hidden landmark leaves 12 - 7 = 5, below the minimum of 6. The solve is skipped, so
  // the pose stays at zero and there are no camera-space points, but num_points still tells how
  // many passed.
  for (int i = 5; i < 12; ++i) b.keypoints_raw_px[i][2] = 0.1;
  Pose3DResult r = s.solve_body(b, W, H);
  EXPECT_EQ(to_text(r.fail_reason), "too_few_points");
  EXPECT_EQ(r.num_points, 5);
  EXPECT_EQ(r.translation_m, (std::array<double, 3>{0, 0, 0}));
  EXPECT_TRUE(r.keypoints_cam_m.empty());

  // The new cut applies to the next solve without rebuilding the solver: 0.1 is above 0.05, so the
  // hidden points count again.
  s.set_min_visibility(0.05);
  EXPECT_TRUE(s.solve_body(b, W, H).valid);
}

TEST(PnPSolver, NoLandmarksAndSolverFailure) {
  PnPSolver s(intrinsics(), body_3d());
  BodyResult empty;
  Pose3DResult r = s.solve_body(empty, W, H);
  EXPECT_EQ(to_text(r.fail_reason), "no_landmarks");
  EXPECT_EQ(r.num_points, 0);
  EXPECT_FALSE(r.valid);

  ojson b3 = body_3d();
  b3["keypoint_indices"] = {5, 6};
  // Lowering min_points to 2 lets two correspondences past the count check, so that the solver
  // itself fails; two points cannot fix a pose.
  b3["min_points"] = 2;
  PnPSolver two(intrinsics(), b3);
  Scene scene;
  r = two.solve_body(scene.body(), W, H);
  EXPECT_EQ(to_text(r.fail_reason), "solver_failed");
  EXPECT_EQ(r.num_points, 2);
  EXPECT_EQ(r.reproj_error_px, 0.0);

  // An index past the 33 landmarks is accepted at construction and raises only when a body is
  // solved.
  b3["keypoint_indices"] = {5, 40};
  PnPSolver beyond(intrinsics(), b3);
  EXPECT_THROW(beyond.solve_body(scene.body(), W, H), IndexError);
}

TEST(PnPSolver, ReprojectionCeilingIsInclusive) {
  Scene scene;
  BodyResult b = scene.body();
  // Shifting neighbouring landmarks 6 px in opposite directions is something no rigid pose can
  // explain, so a real residual remains after the solve.
  for (std::size_t i = 0; i < b.keypoints_raw_px.size(); ++i)
    b.keypoints_raw_px[i][0] += (i % 2 ? 6.0 : -6.0);
  ojson loose = body_3d();
  loose["max_reproj_error_px"] = 1000.0;
  const double err = PnPSolver(intrinsics(), loose).solve_body(b, W, H).reproj_error_px;
  ASSERT_GT(err, 1.0);

  ojson at = body_3d(true);
  // The limit is set to the measured error itself, which must pass; the next smaller double, used
  // below, must fail. This needs the solve to give the same bits for the same input.
  at["max_reproj_error_px"] = err;
  EXPECT_TRUE(PnPSolver(intrinsics(), at).solve_body(b, W, H).valid);

  ojson below = body_3d(true);
  below["max_reproj_error_px"] = std::nextafter(err, 0.0);
  PnPSolver strict(intrinsics(), below);
  Pose3DResult bad = strict.solve_body(b, W, H);
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(to_text(bad.fail_reason), "reproj_error");
  EXPECT_EQ(bad.reproj_error_px, err);
  // A pose rejected for its error is still returned in full, with the solved values and
  // camera-space points, so callers must test `valid` and not whether data is there.
  EXPECT_EQ(bad.keypoints_cam_m.size(), 33u);
  const Pose3DResult unsmoothed = PnPSolver(intrinsics(), loose).solve_body(b, W, H);
  EXPECT_EQ(bad.translation_m, unsmoothed.translation_m);
  EXPECT_EQ(bad.rotation_deg, unsmoothed.rotation_deg);
  EXPECT_EQ(bad.distance_m, unsmoothed.distance_m);
}

TEST(PnPSolver, SmoothingResumesFromTheFirstValidPose) {
  Scene a;
  Scene b;
  b.tvec = {0.3, 0.0, 2.0};
  b.rvec = {0.0, 0.3, 0.0};
  PnPSolver s(intrinsics(), body_3d(true));
  PnPSolver plain(intrinsics(), body_3d(false));

  const Pose3DResult first = s.solve_body(a.body(1000), W, H);
  EXPECT_EQ(first.translation_m, plain.solve_body(a.body(1000), W, H).translation_m);
  const Pose3DResult moved = s.solve_body(b.body(1033), W, H);
  const Pose3DResult moved_plain = plain.solve_body(b.body(1033), W, H);
  // The depth really drops from 2.5 to 2.0 m within 33 ms. The filter lags behind that jump, so
  // its depth must differ from the plain solve by more than 1 cm.
  EXPECT_GT(std::fabs(moved.translation_m[2] - moved_plain.translation_m[2]), 0.01);
  const auto& t = moved.translation_m;
  // The distance is recomputed from the smoothed translation, so the two fields of a result agree.
  EXPECT_DOUBLE_EQ(moved.distance_m, std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]));
  // The same capture stamp returns the previous smoothed pose.
  const Pose3DResult again = s.solve_body(a.body(1033), W, H);
  EXPECT_EQ(again.translation_m, moved.translation_m);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(again.rotation_deg[i], moved.rotation_deg[i], 1e-9);

  // An invalid result resets the filters: the next valid pose passes unchanged.
  s.solve_body(BodyResult{}, W, H);
  // The body has the pose that moved_plain was solved from, and only the stamp differs. Any filter
  // state left from before the invalid result would shift the values.
  const Pose3DResult back = s.solve_body(b.body(1100), W, H);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(back.translation_m[i], moved_plain.translation_m[i]);
    EXPECT_NEAR(back.rotation_deg[i], moved_plain.rotation_deg[i], 1e-9);
  }
}

TEST(PnPSolver, LogsOnlyChangesOfTheFailureReason) {
  LogCapture log("edge.pnp_solver");
  PnPSolver s(intrinsics(), body_3d());
  Scene scene;
  BodyResult few = scene.body();
  for (int i = 5; i < 12; ++i) few.keypoints_raw_px[i][2] = 0.1;

  // Six solves give three lines: the first success is silent, the second no_landmarks repeats the
  // reason before it, and the last success follows another success. A switch from one failure to
  // another is logged too, with its own point count.
  s.solve_body(scene.body(1000), W, H);
  s.solve_body(BodyResult{}, W, H);
  s.solve_body(BodyResult{}, W, H);
  s.solve_body(few, W, H);
  s.solve_body(scene.body(1200), W, H);
  s.solve_body(scene.body(1300), W, H);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info|Body PnP solve now failing: no_landmarks (n=0, reproj=0.0px)",
                             "info|Body PnP solve now failing: too_few_points (n=5, reproj=0.0px)",
                             "info|Body PnP solve recovered (n=12, reproj=0.0px)"}));
}

}  // namespace
}  // namespace edge
