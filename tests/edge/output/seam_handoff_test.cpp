// The hand seam: crossfades across changes of owner, the hysteresis hold, the
// bridged reappearance, the rate clamp, its telemetry and its log lines.
#include "edge/output/seam_handoff.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "tests/edge/output/output_test_support.h"

namespace edge {
namespace {

using namespace output_test;
using Reason = SeamHandoff::Reason;
using Tel = SeamHandoff::Telemetry;

constexpr HandSource kHand = HandSource::hand;
constexpr HandSource kBody = HandSource::body;
constexpr HandSource kAbsent = HandSource::absent;

// blend 200 ms (so the clamp allows 0.9 degrees per ms), hysteresis 250 ms,
// bridge 400 ms; `split` decides whether the LowerArm is a seam bone.
ojson cfg(double split = 0.0, double blend_ms = 200) {
  ojson c = bone_solve_cfg();
  c["forearm_roll_split"] = split;
  c["handoff_blend_ms"] = blend_ms;
  return c;
}

BoneMap left(double hand_deg, std::optional<double> lower_deg = std::nullopt) {
  BoneMap m{{"Hips", kIdentityQuat}};
  if (lower_deg) m.append("LeftLowerArm", about_z(*lower_deg));
  m.append("LeftHand", about_z(hand_deg));
  return m;
}

double hand_deg(const BoneMap& m, const char* bone = "LeftHand") {
  const Quat q = *m.find(bone);
  return 2.0 * std::atan2(q[2], q[3]) / kDeg;
}

struct Fixture {
  explicit Fixture(const ojson& c = cfg()) : seam(c) {}
  // One cycle with only the left side present (from `src`).
  BoneMap step(std::int64_t ts, HandSource src, double deg,
               std::optional<double> lower = std::nullopt) {
    BoneMap m = left(deg, lower);
    seam.apply(m, HandSources{src, kAbsent}, ts);
    return m;
  }
  SeamHandoff seam;
  LogLines log{"edge.seam_handoff"};
};

TEST(SeamHandoff, SlerpAndAngleAreSignBlindAndTakeTheShortArc) {
  EXPECT_NEAR(_angle_deg(about_z(30), about_z(90)), 60.0, 1e-9);
  Quat neg = about_z(40);
  for (double& c : neg) c = -c;
  EXPECT_NEAR(_angle_deg(about_z(40), neg), 0.0, 1e-6);
  EXPECT_NEAR(angle_deg(_slerp(about_z(0), about_z(90), 0.5), about_z(45)), 0.0, 1e-9);
  const Quat s = _slerp(about_z(0), about_z(-170), 0.5);  // via -85, not +95
  EXPECT_NEAR(angle_deg(s, about_z(-85)), 0.0, 1e-5);
  EXPECT_NEAR(angle_deg(_slerp(about_z(10), neg, 1.0), about_z(40)), 0.0, 1e-9);
  // Nearly equal rotations interpolate linearly and come back unit length.
  const Quat lin = _slerp(about_z(0), about_z(1), 0.5);
  EXPECT_NEAR(qdot(lin, lin), 1.0, 1e-15);
}

TEST(SeamHandoff, FirstAppearanceAndResetPassTheLivePoseAndLogOnce) {
  Fixture f;
  const BoneMap m = f.step(1000, kBody, 70);
  EXPECT_NEAR(hand_deg(m), 70.0, 1e-9);
  EXPECT_EQ(f.seam.telemetry(HandSide::Left), (Tel{kBody, std::nullopt, Reason::acquired}));
  EXPECT_EQ(f.seam.telemetry(HandSide::Right), Tel{});
  EXPECT_EQ(f.log.messages("info"), std::vector<std::string>{"Hand seam Left: absent -> body"});
  EXPECT_EQ(f.seam.telemetry().dump(),
            R"({"Left":{"source":"body","blend":null,"reason":"acquired"},)"
            R"("Right":{"source":"absent","blend":null,"reason":"absent"}})");

  // An empty map resets silently; the next appearance is not bridged.
  f.log.clear();
  BoneMap empty;
  EXPECT_EQ(&f.seam.apply(empty, HandSources{kBody, kBody}, 1033), &empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(f.log.messages("info").empty());
  EXPECT_NEAR(hand_deg(f.step(1066, kHand, -40)), -40.0, 1e-9);
  EXPECT_EQ(f.log.messages("info"), std::vector<std::string>{"Hand seam Left: absent -> hand"});
}

TEST(SeamHandoff, AMissingHandBoneMakesTheSideAbsentAndLeavesTheRestAlone) {
  Fixture f(cfg(0.5));
  f.step(1000, kBody, 10, 5);
  BoneMap m{{"LeftLowerArm", about_z(80)}};
  f.seam.apply(m, HandSources{kBody, kAbsent}, 1033);
  EXPECT_NEAR(hand_deg(m, "LeftLowerArm"), 80.0, 1e-9);
  EXPECT_EQ(f.seam.telemetry(HandSide::Left), Tel{});
  EXPECT_EQ(f.log.messages("info").back(), "Hand seam Left: body -> absent");
  // `last` kept the pose of 1000, not the LowerArm of 1033: the bridge shows it.
  const BoneMap back = f.step(1066, kBody, 50, 60);
  EXPECT_NEAR(hand_deg(back), 10.0, 1e-9);
  EXPECT_NEAR(hand_deg(back, "LeftLowerArm"), 5.0, 1e-9);
}

TEST(SeamHandoff, TheHandTakesOverAfterTheHysteresisAndCrossfades) {
  Fixture f;
  f.step(1000, kBody, 0);
  f.step(1100, kBody, 0);
  // Held for 250 ms: the last body output repeats.
  for (std::int64_t ts : {1200, 1300, 1449}) {
    EXPECT_NEAR(hand_deg(f.step(ts, kHand, 60)), 0.0, 1e-9) << ts;
    EXPECT_EQ(f.seam.telemetry(HandSide::Left), (Tel{kBody, std::nullopt, Reason::held}));
  }
  // Exactly the hysteresis after the first hand frame: acquired, blend 0.
  EXPECT_NEAR(hand_deg(f.step(1450, kHand, 60)), 0.0, 1e-9);
  EXPECT_EQ(f.seam.telemetry(HandSide::Left), (Tel{kHand, 0.0, Reason::acquired}));
  EXPECT_EQ(f.log.messages("info").back(), "Hand seam Left: body -> hand (acquired)");
  // Linear in time from the fixed anchor towards each frame's live pose.
  EXPECT_NEAR(hand_deg(f.step(1500, kHand, 60)), 15.0, 1e-9);
  EXPECT_EQ(f.seam.telemetry(HandSide::Left), (Tel{kHand, 0.25, Reason::acquired}));
  EXPECT_NEAR(hand_deg(f.step(1550, kHand, 60)), 30.0, 1e-9);
  // Progress exactly 1.0 ends the crossfade on that frame.
  EXPECT_NEAR(hand_deg(f.step(1650, kHand, 60)), 60.0, 1e-9);
  EXPECT_EQ(f.seam.telemetry(HandSide::Left), (Tel{kHand, std::nullopt, Reason::steady}));
}

TEST(SeamHandoff, AHandThatDoesNotLastFadesTheBodyInFromTheHeldPoseSilently) {
  Fixture f;
  f.step(1000, kBody, 0);
  f.step(1100, kHand, 50);
  f.step(1200, kHand, 50);
  f.log.clear();
  const BoneMap m = f.step(1300, kBody, 40);
  EXPECT_NEAR(hand_deg(m), 0.0, 1e-9);
  EXPECT_EQ(f.seam.telemetry(HandSide::Left), (Tel{kBody, 0.0, Reason::lost}));
  EXPECT_NEAR(hand_deg(f.step(1400, kBody, 40)), 20.0, 1e-9);
  EXPECT_TRUE(f.log.messages("info").empty());
}

TEST(SeamHandoff, ALossMidCrossfadeStartsFromTheHalfBlendedOutput) {
  ojson c = cfg();
  c["handoff_hysteresis_ms"] = 0;
  Fixture f(c);
  f.step(1000, kBody, 0);
  f.step(1100, kHand, 80);  // acquired at once, blend 0: emits 0
  EXPECT_NEAR(hand_deg(f.step(1200, kHand, 80)), 40.0, 1e-9);
  EXPECT_NEAR(hand_deg(f.step(1250, kBody, -20)), 40.0, 1e-9);
  EXPECT_EQ(f.log.messages("info").back(), "Hand seam Left: hand -> body (lost)");
  EXPECT_EQ(f.seam.telemetry(HandSide::Left), (Tel{kBody, 0.0, Reason::lost}));
  EXPECT_NEAR(hand_deg(f.step(1350, kBody, -20)), 10.0, 1e-9);
}

TEST(SeamHandoff, AShortAbsenceIsBridgedFromThePoseEmittedBeforeIt) {
  for (const auto& [gap_end, bridged] : {std::pair{1500, true}, std::pair{1501, false}}) {
    Fixture f;
    f.step(1000, kBody, 20);
    f.step(1100, kAbsent, 20);  // absence from 1100
    const BoneMap m = f.step(gap_end, kHand, 100);
    EXPECT_NEAR(hand_deg(m), bridged ? 20.0 : 100.0, 1e-9) << gap_end;
    EXPECT_EQ(f.log.messages("info").back(), bridged ? "Hand seam Left: absent -> hand (bridged)"
                                                     : "Hand seam Left: absent -> hand");
    EXPECT_EQ(f.seam.telemetry(HandSide::Left),
              (Tel{kHand, bridged ? std::optional(0.0) : std::nullopt, Reason::acquired}));
    if (bridged) {
      EXPECT_NEAR(hand_deg(f.step(gap_end + 50, kHand, 100)), 40.0, 1e-9);
      EXPECT_EQ(f.seam.telemetry(HandSide::Left), (Tel{kHand, 0.25, Reason::acquired}));
    }
  }
  // With the body as the new source the crossfade reports "lost".
  Fixture f;
  f.step(1000, kBody, 20);
  f.step(1100, kAbsent, 20);
  f.step(1200, kBody, 60);
  f.step(1300, kBody, 60);
  EXPECT_EQ(f.seam.telemetry(HandSide::Left), (Tel{kBody, 0.5, Reason::lost}));
}

TEST(SeamHandoff, AnAbsenceMidCrossfadeResumesFromItsHalfBlendedPose) {
  ojson c = cfg();
  c["handoff_hysteresis_ms"] = 0;
  Fixture f(c);
  f.step(1000, kBody, 0);
  f.step(1100, kHand, 80);
  f.step(1200, kHand, 80);  // 40
  f.step(1233, kAbsent, 80);
  EXPECT_NEAR(hand_deg(f.step(1300, kHand, 80)), 40.0, 1e-9);
  // A whole blend time from there.
  EXPECT_NEAR(hand_deg(f.step(1400, kHand, 80)), 60.0, 1e-9);
  EXPECT_NEAR(hand_deg(f.step(1500, kHand, 80)), 80.0, 1e-9);
}

TEST(SeamHandoff, TheRateClampCutsJumpsToAHalfTurnPerBlendTime) {
  Fixture f;  // 0.9 degrees per ms
  f.step(1000, kBody, 0);
  // 30 ms allow 27 degrees.
  EXPECT_NEAR(hand_deg(f.step(1030, kBody, 26.9)), 26.9, 1e-9);
  EXPECT_EQ(f.seam.telemetry(HandSide::Left).reason, Reason::steady);
  EXPECT_NEAR(hand_deg(f.step(1060, kBody, 90)), 53.9, 1e-9);
  EXPECT_EQ(f.seam.telemetry(HandSide::Left), (Tel{kBody, std::nullopt, Reason::glitch}));
  EXPECT_NEAR(hand_deg(f.step(1120, kBody, 90)), 90.0, 1e-9);
  EXPECT_EQ(f.seam.telemetry(HandSide::Left).reason, Reason::steady);
  // The same stamp again skips the clamp.
  EXPECT_NEAR(hand_deg(f.step(1120, kBody, -90)), -90.0, 1e-9);
  // Opposite signs of one rotation are no step at all.
  BoneMap flipped = left(-90);
  for (double& x : *flipped.find("LeftHand")) x = -x;
  f.seam.apply(flipped, HandSources{kBody, kAbsent}, 1121);
  EXPECT_EQ(f.seam.telemetry(HandSide::Left).reason, Reason::steady);
  EXPECT_NEAR(hand_deg(flipped), 270.0, 1e-9);  // passed through, sign and all
}

TEST(SeamHandoff, TheLowerArmIsASeamBoneOnlyWithARollSplit) {
  for (double split : {0.0, 0.5}) {
    ojson c = cfg(split);
    c["handoff_hysteresis_ms"] = 0;
    Fixture f(c);
    f.step(1000, kBody, 0, 0);
    f.step(1100, kHand, 80, 40);
    const BoneMap m = f.step(1200, kHand, 80, 40);
    EXPECT_NEAR(hand_deg(m), 40.0, 1e-9);
    EXPECT_NEAR(hand_deg(m, "LeftLowerArm"), split == 0.0 ? 40.0 : 20.0, 1e-9) << split;
  }
}

TEST(SeamHandoff, BothSidesAreIndependentAndSettingsAreChecked) {
  SeamHandoff seam(cfg());
  BoneMap m = left(10);
  m.append("RightHand", about_z(-10));
  seam.apply(m, HandSources{kBody, kHand}, 1000);
  EXPECT_EQ(seam.telemetry(HandSide::Right), (Tel{kHand, std::nullopt, Reason::acquired}));
  EXPECT_EQ(seam.telemetry(HandSide::Left), (Tel{kBody, std::nullopt, Reason::acquired}));

  ojson missing = cfg();
  missing.erase("handoff_reappear_ms");
  try {
    SeamHandoff s(missing);
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "bone_solve.handoff_reappear_ms is missing");
  }
  EXPECT_THROW(SeamHandoff(cfg(0.0, 0.0)), ValueError);
  ojson text = cfg();
  text["handoff_hysteresis_ms"] = "250";
  EXPECT_THROW(SeamHandoff{text}, TypeError);
}

}  // namespace
}  // namespace edge
