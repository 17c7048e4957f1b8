// The body bone solve: gates, point sources, the torso and head frames, the
// limbs, the hand path with its forearm roll share, the fingers and the
// per-side sources.
#include "edge/output/bone_solve.h"

#include <gtest/gtest.h>

#include <cmath>

#include "edge/core/errors.h"
#include "tests/edge/output/output_test_support.h"

namespace edge {
namespace {

using namespace output_test;

std::vector<std::string> names(const BoneMap& m) {
  std::vector<std::string> out;
  for (const auto& [n, q] : m) out.push_back(n);
  return out;
}

void expect_near(const Quat& got, const Quat& want, double tol = 1e-9) {
  // q and -q are one rotation; the solve keeps a fixed sign, so compare as given.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

const std::vector<std::string> kBodyBones = {
    "Hips",          "Spine",         "Head",         "LeftUpperArm", "LeftLowerArm",
    "RightUpperArm", "RightLowerArm", "LeftUpperLeg", "LeftLowerLeg", "RightUpperLeg",
    "RightLowerLeg", "LeftHand",      "RightHand",    "LeftFoot",     "RightFoot"};

// A left hand along the left forearm (-x), palm down, rolled by `roll_deg`
// about the forearm, as the hand tracker reports it.
HandsMap left_hand(double roll_deg) {
  const auto u = rolled(rest_hand(HandSide::Left), {-1, 0, 0}, roll_deg * kDeg);
  return {{HandSide::Left, live_hand(to_landmarks(u))}};
}

TEST(BoneSolve, AFullBodyGivesEveryBodyBoneInOrderWithTheLimbsAsSwings) {
  const TPoseBody body;
  HandSources sources;
  GateState gates;
  const BoneSolveSettings cfg(bone_solve_cfg());
  const BoneMap m = vmc_bone_rotations(body.world(), nullptr, nullptr, 1.0, &cfg, &sources, &gates);
  EXPECT_EQ(names(m), kBodyBones);
  // The forward lean of the shoulders is the model's own; hips and spine are upright.
  expect_near(*m.find("Hips"), kIdentityQuat, 1e-12);
  expect_near(*m.find("Spine"), kIdentityQuat, 1e-12);
  // T-pose arms and straight legs lie along their rest directions.
  for (const char* b : {"LeftUpperArm", "LeftLowerArm", "RightUpperArm", "RightLowerArm",
                        "LeftUpperLeg", "RightLowerLeg", "LeftHand", "RightHand"}) {
    expect_near(*m.find(b), kIdentityQuat, 1e-12);
  }
  for (const auto& [n, q] : m) EXPECT_NEAR(std::sqrt(qdot(q, q)), 1.0, 1e-12) << n;
  EXPECT_EQ(sources, (HandSources{HandSource::body, HandSource::body}));
  EXPECT_EQ(gates.size(), 14u);  // torso, Head and the twelve limbs

  // A left arm hanging down: a quarter turn about +z from its rest along -x.
  TPoseBody hanging;
  hanging.u[7] = {-0.2, hanging.u[5][1] - 0.3, hanging.u[5][2]};
  hanging.u[9] = {-0.2, hanging.u[5][1] - 0.6, hanging.u[5][2]};
  const BoneMap h = vmc_bone_rotations(hanging.world(), nullptr, nullptr, 1.0, &cfg);
  expect_near(*h.find("LeftUpperArm"), {0.0, 0.0, 0.7071067811865475, 0.7071067811865476});
  expect_near(*h.find("LeftLowerArm"), kIdentityQuat);
}

TEST(BoneSolve, TheTorsoGateEntersAtVisEnterAndHoldsDownToVisExit) {
  const BoneSolveSettings cfg(bone_solve_cfg());  // enter 0.6, exit 0.4
  const auto with_torso_vis = [](double v) {
    TPoseBody b;
    for (int i : {5, 6, 11, 12}) b.vis[i] = v;
    return b.world();
  };
  enum class Gate { none, missing, on, off };  // no state at all, or the torso key's value
  struct Case {
    Gate before;
    double vis;
    bool solved;
  };
  const Case cases[] = {
      {Gate::none, 0.6, true},     {Gate::none, std::nextafter(0.6, 0.0), false},
      {Gate::on, 0.5, true},       {Gate::on, 0.4, true},
      {Gate::on, 0.39, false},     {Gate::off, 0.5, false},
      {Gate::missing, 0.5, false}, {Gate::missing, 0.6, true},
  };
  for (const Case& c : cases) {
    GateState gates;
    if (c.before == Gate::on || c.before == Gate::off) gates["torso"] = c.before == Gate::on;
    HandSources sources{HandSource::hand, HandSource::hand};
    const BoneMap m = vmc_bone_rotations(with_torso_vis(c.vis), nullptr, nullptr, 1.0, &cfg,
                                         &sources, c.before == Gate::none ? nullptr : &gates);
    EXPECT_EQ(!m.empty(), c.solved) << c.vis;
    if (!c.solved) {
      EXPECT_EQ(sources, HandSources{});
    }
    if (c.before != Gate::none) {
      EXPECT_EQ(gates.at("torso"), c.solved);
      // A cycle stopped at the torso records nothing else.
      if (!c.solved) {
        EXPECT_EQ(gates.size(), 1u);
      }
    }
  }
}

TEST(BoneSolve, WithoutASectionTheGatesUseHalfAndTheHeadItsModelPitch) {
  TPoseBody b;
  for (int i : {5, 6, 11, 12}) b.vis[i] = 0.5;
  EXPECT_FALSE(vmc_bone_rotations(b.world()).empty());
  const BoneSolveSettings empty(ojson::object());
  EXPECT_FALSE(vmc_bone_rotations(b.world(), nullptr, nullptr, 1.0, &empty).empty());
  for (int i : {5, 6, 11, 12}) b.vis[i] = 0.49;
  EXPECT_TRUE(vmc_bone_rotations(b.world()).empty());

  const TPoseBody body;
  const BoneSolveSettings cfg(bone_solve_cfg());  // head_pitch_deg 18.6
  ojson other = bone_solve_cfg();
  other["head_pitch_deg"] = 10.0;
  const BoneSolveSettings pitched(other);
  const Quat plain = *vmc_bone_rotations(body.world()).find("Head");
  EXPECT_EQ(*vmc_bone_rotations(body.world(), nullptr, nullptr, 1.0, &cfg).find("Head"), plain);
  EXPECT_EQ(*vmc_bone_rotations(body.world(), nullptr, nullptr, 1.0, &empty).find("Head"), plain);
  EXPECT_NE(*vmc_bone_rotations(body.world(), nullptr, nullptr, 1.0, &pitched).find("Head"), plain);
  // The correction turns the head about its ear-to-ear axis by its own amount.
  ojson none = bone_solve_cfg();
  none["head_pitch_deg"] = 0.0;
  const BoneSolveSettings flat(none);
  const Quat level = *vmc_bone_rotations(body.world(), nullptr, nullptr, 1.0, &flat).find("Head");
  EXPECT_NEAR(angle_deg(level, plain), 18.6, 1e-9);
}

TEST(BoneSolve, CameraSpaceJointsAreUsedOnlyWhenTheyAreComplete) {
  const TPoseBody body;
  Pose3DResult pose;
  pose.valid = true;
  pose.keypoints_cam_m = body.camera({0.3, -0.1, -2.5});
  // Translation does not change directions; the head takes the ray-corrected pitch.
  const BoneMap world = vmc_bone_rotations(body.world());
  const BoneMap cam = vmc_bone_rotations(body.world(), &pose);
  EXPECT_EQ(names(cam), names(world));
  expect_near(*cam.find("LeftUpperArm"), *world.find("LeftUpperArm"), 1e-12);
  EXPECT_GT(angle_deg(*cam.find("Head"), *world.find("Head")), 1.0);
  // The ray-corrected pitch is 6.4 degrees unless the section sets another.
  const BoneSolveSettings cfg(bone_solve_cfg());  // head_pitch_ray_deg 6.4
  ojson other = bone_solve_cfg();
  other["head_pitch_ray_deg"] = 2.0;
  const BoneSolveSettings ray2(other);
  EXPECT_EQ(*vmc_bone_rotations(body.world(), &pose, nullptr, 1.0, &cfg).find("Head"),
            *cam.find("Head"));
  EXPECT_NEAR(angle_deg(*vmc_bone_rotations(body.world(), &pose, nullptr, 1.0, &ray2).find("Head"),
                        *cam.find("Head")),
              4.4, 1e-9);

  Pose3DResult short_pose = pose;
  short_pose.keypoints_cam_m.pop_back();
  EXPECT_EQ(vmc_bone_rotations(body.world(), &short_pose), world);
  Pose3DResult invalid = pose;
  invalid.valid = false;
  EXPECT_EQ(vmc_bone_rotations(body.world(), &invalid), world);

  // An ear midpoint at the lens skips the ray step and uses head_pitch_deg.
  const Vec3 ear_mid = {(body.u[3][0] + body.u[4][0]) / 2, (body.u[3][1] + body.u[4][1]) / 2,
                        (body.u[3][2] + body.u[4][2]) / 2};
  Pose3DResult at_lens = pose;
  at_lens.keypoints_cam_m = body.camera({-ear_mid[0], -ear_mid[1], -ear_mid[2]});
  expect_near(*vmc_bone_rotations(body.world(), &at_lens).find("Head"), *world.find("Head"), 1e-12);
}

TEST(BoneSolve, DegenerateTorsoAndHeadGiveAnEmptyMapOrAnAbsentBone) {
  TPoseBody slumped;
  for (int i : {5, 6}) slumped.u[i][1] = 0.0;  // shoulders level with the hips
  HandSources sources;
  EXPECT_TRUE(
      vmc_bone_rotations(slumped.world(), nullptr, nullptr, 1.0, nullptr, &sources).empty());
  EXPECT_EQ(sources, HandSources{});

  TPoseBody no_head;
  no_head.u[4] = no_head.u[3];
  const BoneMap m = vmc_bone_rotations(no_head.world());
  EXPECT_FALSE(m.contains("Head"));
  EXPECT_TRUE(m.contains("LeftUpperArm"));

  EXPECT_THROW(vmc_bone_rotations(std::vector<WorldPoint>(32)), IndexError);
}

TEST(BoneSolve, ALowerArmGatedOffTakesItsHandAndFingersAlong) {
  TPoseBody body;
  body.vis[9] = 0.1;  // the left wrist
  const BoneSolveSettings cfg(bone_solve_cfg());
  HandSources sources;
  GateState gates;
  const HandsMap hands = left_hand(0.0);
  const BoneMap m = vmc_bone_rotations(body.world(), nullptr, &hands, 1.0, &cfg, &sources, &gates);
  EXPECT_FALSE(m.contains("LeftLowerArm"));
  EXPECT_FALSE(m.contains("LeftHand"));
  EXPECT_FALSE(m.contains("LeftIndexProximal"));
  EXPECT_EQ(sources.left, HandSource::absent);
  EXPECT_FALSE(gates.contains("LeftHand"));  // skipped with its parent
  EXPECT_EQ(sources.right, HandSource::body);
}

TEST(BoneSolve, ALiveHandDrivesItsHandBoneFingersAndShareOfTheRoll) {
  const TPoseBody body;
  HandSources sources;
  GateState gates;
  const BoneSolveSettings cfg(bone_solve_cfg());  // forearm_roll_split 0.5
  const HandsMap hands = left_hand(60.0);
  const BoneMap m = vmc_bone_rotations(body.world(), nullptr, &hands, 1.0, &cfg, &sources, &gates);
  EXPECT_EQ(sources, (HandSources{HandSource::hand, HandSource::body}));
  EXPECT_FALSE(gates.contains("LeftHand"));  // the hand path has no gate
  std::vector<std::string> want = kBodyBones;
  for (const char* f : {"Thumb", "Index", "Middle", "Ring", "Little"}) {
    for (const char* p : {"Proximal", "Intermediate", "Distal"}) {
      want.push_back(std::string("Left") + f + p);
    }
  }
  EXPECT_EQ(names(m), want);  // the rewritten LowerArm keeps its place
  const Vec3 forearm = {-1, 0, 0};
  expect_near(*m.find("LeftLowerArm"), _axis_angle_quat(forearm, 30 * kDeg));
  expect_near(*m.find("LeftHand"), _axis_angle_quat(forearm, 30 * kDeg));
  for (const char* f : {"LeftIndexProximal", "LeftThumbDistal", "LeftLittleIntermediate"}) {
    expect_near(*m.find(f), kIdentityQuat);
  }

  // The split decides who takes the roll.
  for (const auto& [split, lower, hand] :
       {std::tuple{0.0, 0.0, 60.0}, std::tuple{1.0, 60.0, 0.0}}) {
    ojson c = bone_solve_cfg();
    c["forearm_roll_split"] = split;
    const BoneSolveSettings s(c);
    const BoneMap r = vmc_bone_rotations(body.world(), nullptr, &hands, 1.0, &s);
    expect_near(*r.find("LeftLowerArm"), _axis_angle_quat(forearm, lower * kDeg));
    expect_near(*r.find("LeftHand"), _axis_angle_quat(forearm, hand * kDeg));
  }
}

TEST(BoneSolve, HandPathEdgesNoTwistCoincidentJointsAndTheMissingSection) {
  const BoneSolveSettings cfg(bone_solve_cfg());
  const TPoseBody body;
  // A palm normal along the forearm: no roll can be measured, the Hand is a
  // pure swing and the LowerArm stays the limb's.
  std::array<Vec3, 21> up = rest_hand(HandSide::Left);
  for (Vec3& p : up) p = _rotate_about_axis(p, {0, 0, 1}, -90 * kDeg);  // fingers up, palm to -x
  const HandsMap hands = {{HandSide::Left, live_hand(to_landmarks(up))}};
  HandSources sources;
  const BoneMap m = vmc_bone_rotations(body.world(), nullptr, &hands, 1.0, &cfg, &sources);
  EXPECT_EQ(sources.left, HandSource::hand);
  expect_near(*m.find("LeftLowerArm"), kIdentityQuat);
  expect_near(*m.find("LeftHand"), _swing_quat({-1, 0, 0}, {0, 1, 0}));

  // Elbow and wrist at one point: no Hand bone, and no body fallback.
  TPoseBody folded;
  folded.u[9] = folded.u[7];
  const HandsMap rest = left_hand(0.0);
  const BoneMap f = vmc_bone_rotations(folded.world(), nullptr, &rest, 1.0, &cfg, &sources);
  EXPECT_FALSE(f.contains("LeftHand"));
  EXPECT_FALSE(f.contains("LeftThumbProximal"));
  EXPECT_EQ(sources.left, HandSource::absent);

  // A live hand needs the section; what was written before the failure stays.
  const HandsMap two = {{HandSide::Left, HandResult{}},
                        {HandSide::Right, live_hand(to_landmarks(rest_hand(HandSide::Right)))}};
  GateState gates;
  try {
    vmc_bone_rotations(body.world(), nullptr, &two, 1.0, nullptr, &sources, &gates);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "vmc_bone_rotations: the bone_solve config section is required when hand "
                 "landmarks are live");
  }
  EXPECT_EQ(sources, (HandSources{HandSource::body, HandSource::absent}));
  EXPECT_TRUE(gates.contains("LeftHand"));

  // A key the cycle needs and the section lacks.
  ojson no_split = bone_solve_cfg();
  no_split.erase("forearm_roll_split");
  const BoneSolveSettings lacking(no_split);
  EXPECT_NO_THROW(vmc_bone_rotations(body.world(), nullptr, nullptr, 1.0, &lacking));
  try {
    vmc_bone_rotations(body.world(), nullptr, &rest, 1.0, &lacking);
    ADD_FAILURE() << "no error";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "bone_solve.forearm_roll_split is missing");
  }
  ojson no_exit = bone_solve_cfg();
  no_exit.erase("vis_exit");
  const BoneSolveSettings no_exit_cfg(no_exit);
  EXPECT_THROW(vmc_bone_rotations(body.world(), nullptr, nullptr, 1.0, &no_exit_cfg), KeyError);
}

TEST(BoneSolve, FingersFollowTheHandsMappingOrder) {
  const TPoseBody body;
  const BoneSolveSettings cfg(bone_solve_cfg());
  const HandsMap hands = {{HandSide::Right, live_hand(to_landmarks(rest_hand(HandSide::Right)))},
                          {HandSide::Left, live_hand(to_landmarks(rest_hand(HandSide::Left)))}};
  const std::vector<std::string> n =
      names(vmc_bone_rotations(body.world(), nullptr, &hands, 1.0, &cfg));
  ASSERT_EQ(n.size(), kBodyBones.size() + 30);
  EXPECT_EQ(n[kBodyBones.size()], "RightThumbProximal");
  EXPECT_EQ(n[kBodyBones.size() + 15], "LeftThumbProximal");
}

TEST(BoneSolve, TheBodyFallbackGateResumesFromItsDecisionBeforeTheHandPath) {
  const BoneSolveSettings cfg(bone_solve_cfg());  // enter 0.6, exit 0.4
  TPoseBody body;
  body.vis[25] = 0.5;  // the left index landmark: between exit and enter
  const HandsMap hand = left_hand(0.0);
  for (bool was_on : {true, false}) {
    GateState gates;
    gates["LeftHand"] = was_on;
    HandSources sources;
    vmc_bone_rotations(body.world(), nullptr, &hand, 1.0, &cfg, &sources, &gates);
    EXPECT_EQ(sources.left, HandSource::hand);
    EXPECT_EQ(gates.at("LeftHand"), was_on);
    const BoneMap m =
        vmc_bone_rotations(body.world(), nullptr, nullptr, 1.0, &cfg, &sources, &gates);
    EXPECT_EQ(m.contains("LeftHand"), was_on);
    EXPECT_EQ(sources.left, was_on ? HandSource::body : HandSource::absent);
  }
}

TEST(BoneSolve, GateRecordsOnlyWhenAStateIsGiven) {
  EXPECT_TRUE(_gate_on(nullptr, "x", 0.5, 0.5, 0.3));
  EXPECT_FALSE(_gate_on(nullptr, "x", 0.49, 0.5, 0.3));
  GateState g;
  EXPECT_FALSE(_gate_on(&g, "x", 0.4, 0.5, 0.3));
  EXPECT_FALSE(g.at("x"));
  EXPECT_TRUE(_gate_on(&g, "x", 0.5, 0.5, 0.3));
  EXPECT_TRUE(_gate_on(&g, "x", 0.3, 0.5, 0.3));
  EXPECT_FALSE(_gate_on(&g, "x", 0.29, 0.5, 0.3));
  EXPECT_FALSE(g.at("x"));
}

}  // namespace
}  // namespace edge
