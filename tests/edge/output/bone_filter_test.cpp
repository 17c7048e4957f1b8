// The bone filter: pass-through when off, sign alignment, the step cap, the
// filter clock with its time-step clamp, grace holding and expiry.
#include "edge/output/bone_filter.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "tests/edge/output/output_test_support.h"

namespace edge {
namespace {

using namespace output_test;

ojson smoothing(ojson extra = ojson::object()) {
  ojson c = {{"enabled", true}, {"min_cutoff", 1.0}, {"beta", 0.0}, {"d_cutoff", 1.0}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

BoneMap one(const char* name, const Quat& q) { return BoneMap{{name, q}}; }

Quat scaled(const Quat& q, double s) { return {q[0] * s, q[1] * s, q[2] * s, q[3] * s}; }

std::vector<std::string> names(const BoneMap& m) {
  std::vector<std::string> out;
  for (const auto& [n, q] : m) out.push_back(n);
  return out;
}

TEST(BoneFilter, OffItReturnsTheVeryMapItWasGiven) {
  BoneFilter f(smoothing({{"enabled", false}}));
  EXPECT_FALSE(f.enabled());
  BoneMap m{{"Hips", scaled(about_z(10), 3.0)}, {"Spine", about_z(-5)}};
  const auto* storage = m.data();
  const BoneMap out = f.apply(std::move(m), 1000);
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(*out.find("Hips"), scaled(about_z(10), 3.0));
  EXPECT_TRUE(f.apply(BoneMap{}, 1033).empty());
}

TEST(BoneFilter, AFirstSampleIsItsInputNormalisedAndStartsTheClock) {
  BoneFilter f(smoothing({{"max_dt_ms", 50}, {"max_step_deg_per_s", 1.0}}));
  const Quat big = scaled(about_z(40), -2.0);  // sign kept on a first sample
  const Quat tiny = {1e-10, 0.0, 0.0, 0.0};
  const BoneMap out = f.apply(BoneMap{{"Hips", big}, {"Spine", tiny}}, 5000);
  const Quat h = *out.find("Hips");
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(h[i], scaled(about_z(40), -1.0)[i], 1e-15);
  EXPECT_EQ(*out.find("Spine"), tiny);
  EXPECT_DOUBLE_EQ(f.filter_clock(), 0.05);
  // Without max_dt_ms the clock is the stamp.
  BoneFilter g(smoothing());
  g.apply(one("Hips", about_z(1)), 5000);
  EXPECT_EQ(g.filter_clock(), 5.0);
}

TEST(BoneFilter, AlignsSignsToTheLastOutput) {
  BoneFilter f(smoothing());
  const Quat q = about_z(30);
  Quat last{};
  for (int i = 0; i < 10; ++i) {
    const Quat in = i % 2 ? scaled(q, -1.0) : q;
    last = *f.apply(one("Hips", in), 1000 + 33 * i).find("Hips");
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(last[c], q[c], 1e-12) << i;
  }
  // A dot product of exactly 0 keeps the input's sign.
  BoneFilter g(smoothing({{"max_dt_ms", 1e9}}));
  g.apply(one("Hips", {0.0, 0.0, 0.0, 1.0}), 1000);
  const Quat out = *g.apply(one("Hips", {0.0, 0.0, 1.0, 0.0}), 1100).find("Hips");
  EXPECT_GT(out[2], 0.0);
}

TEST(BoneFilter, TheStepCapMovesAlongTheGreatArcByTheLimit) {
  // 90 degrees per second, 100 ms apart: 9 degrees.
  ojson c = smoothing({{"max_step_deg_per_s", 90}});
  c["min_cutoff"] = 1e9;  // a filter that passes its input, to see the cap alone
  BoneFilter f(c);
  f.apply(one("Hips", about_z(0)), 1000);
  EXPECT_NEAR(angle_deg(*f.apply(one("Hips", about_z(30)), 1100).find("Hips"), about_z(9)), 0.0,
              1e-5);
  // A move within the limit passes.
  EXPECT_NEAR(angle_deg(*f.apply(one("Hips", about_z(17)), 1200).find("Hips"), about_z(17)), 0.0,
              1e-5);

  // A cap of 0 holds every bone at its last output, unless the two lie
  // within 2e-6 rad.
  ojson zero = c;
  zero["max_step_deg_per_s"] = 0;
  BoneFilter z(zero);
  z.apply(one("Hips", about_z(10)), 1000);
  EXPECT_NEAR(angle_deg(*z.apply(one("Hips", about_z(50)), 1100).find("Hips"), about_z(10)), 0.0,
              1e-5);
  const Quat near = _axis_angle_quat({0, 0, 1}, 10 * kDeg + 1.5e-6);
  const Quat passed = *z.apply(one("Hips", near), 1200).find("Hips");
  EXPECT_LT(angle_deg(passed, near), 1e-5);
  EXPECT_GT(angle_deg(passed, about_z(10)), 7e-5);  // 1.5e-6 rad is 8.6e-5 degrees
}

TEST(BoneFilter, TheClockClampSeesALongPauseAsOneMaxStep) {
  ojson c = smoothing({{"max_dt_ms", 50}, {"max_step_deg_per_s", 100}});
  c["min_cutoff"] = 1e9;
  BoneFilter f(c);
  f.apply(one("Hips", about_z(0)), 1000);
  EXPECT_DOUBLE_EQ(f.filter_clock(), 0.05);
  const Quat out = *f.apply(one("Hips", about_z(60)), 3000).find("Hips");
  EXPECT_DOUBLE_EQ(f.filter_clock(), 0.1);
  EXPECT_NEAR(angle_deg(out, about_z(5)), 0.0, 1e-5);  // 100 deg/s over 0.05 s
}

TEST(BoneFilter, SmoothsWithOneEuroPerComponentAndRepeatsOnAnEqualStamp) {
  BoneFilter f(smoothing());
  f.apply(one("Hips", about_z(0)), 1000);
  const Quat out = *f.apply(one("Hips", about_z(40)), 1033).find("Hips");
  // Between the two, nearer the old one at this cutoff.
  EXPECT_GT(angle_deg(out, about_z(0)), 1.0);
  EXPECT_LT(angle_deg(out, about_z(0)), 20.0);
  EXPECT_NEAR(qdot(out, out), 1.0, 1e-12);
  EXPECT_EQ(*f.apply(one("Hips", about_z(80)), 1033).find("Hips"), out);
}

TEST(BoneFilter, WithoutGraceAMissingBoneIsDroppedAndRestartsFromItsInput) {
  BoneFilter f(smoothing());
  f.apply(BoneMap{{"Hips", about_z(0)}, {"Head", about_z(0)}}, 1000);
  EXPECT_EQ(names(f.apply(one("Hips", about_z(0)), 1033)), std::vector<std::string>{"Hips"});
  const Quat back =
      *f.apply(BoneMap{{"Hips", about_z(0)}, {"Head", about_z(70)}}, 1066).find("Head");
  EXPECT_NEAR(angle_deg(back, about_z(70)), 0.0, 1e-9);
}

TEST(BoneFilter, GraceHoldsMissingBonesFirstThenDropsThem) {
  BoneFilter f(smoothing({{"grace_ms", 500}}));
  f.apply(BoneMap{{"Hips", about_z(0)}, {"Head", about_z(20)}}, 1000);
  const BoneMap held = f.apply(one("Hips", about_z(0)), 1500);
  EXPECT_EQ(names(held), (std::vector<std::string>{"Head", "Hips"}));
  EXPECT_NEAR(angle_deg(*held.find("Head"), about_z(20)), 0.0, 1e-9);
  EXPECT_EQ(names(f.apply(one("Hips", about_z(0)), 1501)), std::vector<std::string>{"Hips"});

  // Empty maps within the grace of the last filtered map return its outputs.
  BoneFilter g(smoothing({{"grace_ms", 500}}));
  g.apply(BoneMap{{"Hips", about_z(0)}, {"Head", about_z(20)}}, 1000);
  const BoneMap copy = g.apply(BoneMap{}, 1400);
  EXPECT_EQ(names(copy), (std::vector<std::string>{"Hips", "Head"}));
  EXPECT_EQ(g.apply(BoneMap{}, 1500), copy);
  BoneMap empty;
  const auto* storage = empty.data();
  const BoneMap after = g.apply(std::move(empty), 1600);
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(after.data(), storage);
  // Reset: the next sample is a first sample again.
  const Quat fresh = *g.apply(one("Head", about_z(-60)), 1633).find("Head");
  EXPECT_NEAR(angle_deg(fresh, about_z(-60)), 0.0, 1e-9);
}

TEST(BoneFilter, SettingsNeedTheirKeysAndUsableValues) {
  ojson missing = smoothing();
  missing.erase("beta");
  try {
    BoneFilter f(missing, "body_detection.bone_smoothing");
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "body_detection.bone_smoothing.beta is missing");
  }
  EXPECT_THROW(BoneFilter(smoothing({{"grace_ms", nullptr}})), TypeError);
  EXPECT_NO_THROW(BoneFilter(smoothing({{"max_step_deg_per_s", nullptr}, {"max_dt_ms", nullptr}})));
  EXPECT_THROW(BoneFilter(smoothing({{"min_cutoff", 0}})), ValueError);
  EXPECT_THROW(BoneFilter(smoothing({{"d_cutoff", "1"}})), TypeError);
}

}  // namespace
}  // namespace edge
