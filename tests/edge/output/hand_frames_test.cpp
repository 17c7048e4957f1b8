// Hand frames, the image-space hand rotation and the finger chains from the
// hand model's landmarks.
#include "edge/output/hand_frames.h"

#include <gtest/gtest.h>

#include <cmath>

#include "edge/core/errors.h"
#include "tests/edge/output/output_test_support.h"

namespace edge {
namespace {

using namespace output_test;

std::span<const HandPoint> rows(const HandLandmarks& lm, std::size_t n = 21) {
  return std::span<const HandPoint>(lm.data(), n);
}

// A hand held up (fingers toward +y), palm to the camera, in image fractions:
// wrist low, middle knuckle above it; `thumb_x` and the knuckles' x decide
// which way the cross product and the thumb say the palm faces.
HandLandmarks raised_hand(double thumb_x, double index_x, double pinky_x) {
  HandLandmarks lm{};
  for (auto& p : lm) p = {0.5, 0.6, 0.0};
  lm[0] = {0.5, 0.8, 0.0};
  lm[2] = {thumb_x, 0.72, 0.0};
  lm[5] = {index_x, 0.62, 0.0};
  lm[9] = {0.5, 0.6, 0.0};
  lm[17] = {pinky_x, 0.63, 0.0};
  return lm;
}

TEST(HandFrames, HandPointsPutImageLandmarksOnTheHeightScaleWithoutMirroring) {
  const HandLandmarks lm = raised_hand(0.44, 0.47, 0.56);
  const std::vector<Vec3> u = _hand_points(HandSide::Right, rows(lm), 16.0 / 9.0);
  ASSERT_EQ(u.size(), 21u);
  EXPECT_DOUBLE_EQ(u[0][0], 0.5 * 16.0 / 9.0);
  EXPECT_EQ(u[0][1], -0.8);
  EXPECT_EQ(u[0][2], -0.0);
  // A right hand palm to the camera: the thumb at smaller x than the little finger.
  EXPECT_LT(u[2][0], u[17][0]);
  EXPECT_EQ(_hand_points(HandSide::Left, rows(lm), 1.0), _hand_points(HandSide::Right, rows(lm)));
}

TEST(HandFrames, PalmToTheCameraFacesPlusZForEitherHand) {
  const auto right = _hand_frame(HandSide::Right, rows(raised_hand(0.44, 0.47, 0.56)));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->direction, (Vec3{0.0, 1.0, 0.0}));
  EXPECT_NEAR(right->palm_normal[2], 1.0, 1e-12);
  // The left hand in the mirrored pose.
  const auto left = _hand_frame(HandSide::Left, rows(raised_hand(0.56, 0.53, 0.44)));
  ASSERT_TRUE(left);
  EXPECT_NEAR(left->palm_normal[2], 1.0, 1e-12);
}

TEST(HandFrames, TooFewOrDegenerateLandmarksGiveNoFrame) {
  const HandLandmarks lm = raised_hand(0.44, 0.47, 0.56);
  EXPECT_FALSE(_hand_frame(HandSide::Right, {}));
  EXPECT_FALSE(_hand_frame(HandSide::Right, rows(lm, 17)));
  EXPECT_TRUE(_hand_frame(HandSide::Right, rows(lm, 18)));
  HandLandmarks wrist_at_knuckle = lm;
  wrist_at_knuckle[0] = wrist_at_knuckle[9];
  EXPECT_FALSE(_hand_frame(HandSide::Right, rows(wrist_at_knuckle)));
  HandLandmarks no_palm = lm;
  no_palm[5] = no_palm[17];
  EXPECT_FALSE(_hand_frame(HandSide::Right, rows(no_palm)));
}

TEST(HandFrames, TheThumbOverridesTheCrossProductOnlyWhenBothSignalsAreStrong) {
  const BoneSolveSettings cfg(bone_solve_cfg());  // lever 0.15, facing 0.35
  // Knuckles swapped: the cross product says the palm faces away (z < 0) while
  // the thumb sits on the counter-clockwise side (lever 0.3) of a right hand.
  const HandLandmarks contradicted = raised_hand(0.44, 0.56, 0.47);
  EXPECT_LT(_hand_frame(HandSide::Right, rows(contradicted))->palm_normal[2], 0.0);
  EXPECT_GT(_hand_frame(HandSide::Right, rows(contradicted), 1.0, &cfg)->palm_normal[2], 0.0);
  // Agreement keeps the normal.
  EXPECT_GT(
      _hand_frame(HandSide::Right, rows(raised_hand(0.44, 0.47, 0.56)), 1.0, &cfg)->palm_normal[2],
      0.0);
  // A left hand with positive lever and positive z is turned round.
  EXPECT_LT(
      _hand_frame(HandSide::Left, rows(raised_hand(0.44, 0.53, 0.44)), 1.0, &cfg)->palm_normal[2],
      0.0);

  // |lever| exactly at the threshold runs the comparison; just below it does not.
  const std::vector<Vec3> u = _hand_points(HandSide::Right, rows(contradicted));
  const Vec3 dir = *_v_norm({u[9][0] - u[0][0], u[9][1] - u[0][1], u[9][2] - u[0][2]});
  const Vec3 s2 = *_v_norm({dir[0], dir[1], 0.0});
  const double span = std::hypot(u[9][0] - u[0][0], u[9][1] - u[0][1]);
  const double lever_at =
      (s2[0] * (u[2][1] - u[0][1]) - s2[1] * (u[2][0] - u[0][0])) / span;  // about 0.3
  const auto with_lever_min = [](double v) {
    ojson c = bone_solve_cfg();
    c["chirality_lever_min"] = v;
    return BoneSolveSettings(c);
  };
  const BoneSolveSettings at = with_lever_min(lever_at);
  const BoneSolveSettings above = with_lever_min(std::nextafter(lever_at, 1.0));
  EXPECT_GT(_hand_frame(HandSide::Right, rows(contradicted), 1.0, &at)->palm_normal[2], 0.0);
  EXPECT_LT(_hand_frame(HandSide::Right, rows(contradicted), 1.0, &above)->palm_normal[2], 0.0);

  // Without the section the cross product stands, even against the thumb.
  EXPECT_LT(_hand_frame(HandSide::Right, rows(contradicted), 1.0, nullptr)->palm_normal[2], 0.0);
  // A section without the keys is an error when the check reaches them.
  const BoneSolveSettings bare(ojson{{"vis_enter", 0.5}});
  EXPECT_THROW(_hand_frame(HandSide::Right, rows(contradicted), 1.0, &bare), KeyError);
}

TEST(HandFrames, ChiralityEdgesZeroLeverAndHandsPointingAtTheCamera) {
  ojson c = bone_solve_cfg();
  c["chirality_lever_min"] = 0.0;
  c["chirality_facing_min"] = 0.0;
  const BoneSolveSettings zero(c);
  // Thumb on the axis: lever 0 counts as "not toward" for both sides, so a
  // palm normal facing the camera is negated.
  EXPECT_LT(
      _hand_frame(HandSide::Right, rows(raised_hand(0.5, 0.47, 0.56)), 1.0, &zero)->palm_normal[2],
      0.0);
  EXPECT_LT(
      _hand_frame(HandSide::Left, rows(raised_hand(0.5, 0.53, 0.44)), 1.0, &zero)->palm_normal[2],
      0.0);
  // A hand pointing straight at the camera has no image-plane axis: the
  // cross product stands.
  HandLandmarks at_camera = raised_hand(0.44, 0.47, 0.56);
  at_camera[9] = {0.5, 0.8, -0.2};
  const auto plain = _hand_frame(HandSide::Right, rows(at_camera));
  const auto checked = _hand_frame(HandSide::Right, rows(at_camera), 1.0, &zero);
  ASSERT_TRUE(plain && checked);
  EXPECT_EQ(plain->palm_normal, checked->palm_normal);
}

TEST(HandFrames, ImageFrameOfTheRestPoseIsTheIdentity) {
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    const Quat q = *_hand_image_frame(side, {hand_rest_axis(side), REST_PALM_NORMAL});
    EXPECT_EQ(q, kIdentityQuat) << to_text(side);
    EXPECT_FALSE(_hand_image_frame(side, {hand_rest_axis(side), hand_rest_axis(side)}));
  }
  // A turned frame carries the rest axis onto the direction and the rest
  // palm normal onto the palm normal.
  const HandFrame hf{{0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  const Quat q = *_hand_image_frame(HandSide::Right, hf);
  const Vec3 d = _q_rot(q, hand_rest_axis(HandSide::Right));
  const Vec3 n = _q_rot(q, REST_PALM_NORMAL);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(d[i], hf.direction[i], 1e-12);
    EXPECT_NEAR(n[i], hf.palm_normal[i], 1e-12);
  }
}

TEST(HandFrames, FingerChainsOfTheRestHandAreIdentitiesInTheirOrder) {
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    const std::array<Vec3, 21> u = rest_hand(side);
    const BoneMap fingers = finger_rotations(side, u, kIdentityQuat);
    ASSERT_EQ(fingers.size(), 15u);
    const std::string s(to_text(side));
    std::vector<std::string> want;
    for (const char* f : {"Thumb", "Index", "Middle", "Ring", "Little"}) {
      for (const char* p : {"Proximal", "Intermediate", "Distal"}) want.push_back(s + f + p);
    }
    std::vector<std::string> got;
    for (const auto& [name, q] : fingers) {
      got.push_back(name);
      EXPECT_EQ(q, kIdentityQuat) << name;
    }
    EXPECT_EQ(got, want);
    // The landmarks of that hand yield the same frame.
    const HandLandmarks lm = to_landmarks(u);
    const auto hf = _hand_frame(side, rows(lm));
    ASSERT_TRUE(hf);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(hf->direction[i], hand_rest_axis(side)[i], 1e-12);
      EXPECT_NEAR(hf->palm_normal[i], REST_PALM_NORMAL[i], 1e-12);
    }
  }
}

TEST(HandFrames, AFingerStopsAtItsFirstUnusableSegment) {
  std::array<Vec3, 21> u = rest_hand(HandSide::Left);
  u[7] = u[6];
  const BoneMap fingers = finger_rotations(HandSide::Left, u, kIdentityQuat);
  EXPECT_EQ(fingers.size(), 13u);
  EXPECT_TRUE(fingers.contains("LeftIndexProximal"));
  EXPECT_FALSE(fingers.contains("LeftIndexIntermediate"));
  EXPECT_FALSE(fingers.contains("LeftIndexDistal"));
  EXPECT_TRUE(fingers.contains("LeftLittleDistal"));
  EXPECT_TRUE(finger_rotations(HandSide::Left, std::span(u.data(), 20), kIdentityQuat).empty());

  // A bent index finger: each joint carries its own bend relative to its parent.
  std::array<Vec3, 21> bent = rest_hand(HandSide::Right);
  bent[7] = {bent[6][0], -0.2, bent[6][2]};
  bent[8] = {bent[6][0], -0.4, bent[6][2]};
  const BoneMap b = finger_rotations(HandSide::Right, bent, kIdentityQuat);
  EXPECT_EQ(*b.find("RightIndexProximal"), kIdentityQuat);
  EXPECT_NEAR(angle_deg(*b.find("RightIndexIntermediate"), kIdentityQuat), 90.0, 1e-9);
  EXPECT_NEAR(angle_deg(*b.find("RightIndexDistal"), kIdentityQuat), 0.0, 1e-5);
}

}  // namespace
}  // namespace edge
