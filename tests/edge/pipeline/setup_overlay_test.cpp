/*
 * Checks how compute_metrics turns a body result, a hand result, a brightness value and the
 * camera_setup thresholds into one SetupMetrics record. setup_cfg and torso build the inputs, so a
 * test can vary just the number it is about and then compare readings, valid flags, ok flags and
 * all_ok(). The last two tests pin the rounded wire form and the errors for a threshold that is
 * absent or not a number.
 */
#include "edge/pipeline/setup_overlay.h"

#include <gtest/gtest.h>

#include <numbers>

#include "edge/core/errors.h"

namespace edge {
namespace {

ojson setup_cfg(double tilt = 3.0, double centering = 0.15, double lighting = 60.0) {
  return {{"tilt_tolerance_deg", tilt},
          {"centering_tolerance_frac", centering},
          {"lighting_min_brightness", lighting},
          {"stream_throttle_ms", 100},
          {"jpeg_quality", 70}};
}

// A person whose torso points all stand at `x`, shoulders tilted by `deg`.
BodyResult torso(double x, double deg = 0.0) {
  BodyResult b;
  b.person_present = true;
  b.camera_angles_valid = true;
  // The tilt is given here and not through the shoulder points, which stay level whatever `deg`
  // is.
  b.camera_horizon_angle_rad = deg * std::numbers::pi / 180.0;
  b.left_shoulder_px = PointPx{x, 300};
  b.right_shoulder_px = PointPx{x, 300};
  b.left_hip_px = PointPx{x, 500};
  b.right_hip_px = PointPx{x, 500};
  return b;
}

TEST(SetupMetrics, NothingSeen) {
  SetupMetrics m = compute_metrics(BodyResult{}, HandResult{}, 0.0, 1280, 720, setup_cfg());
  EXPECT_FALSE(m.tilt_valid || m.centering_valid || m.distance_valid || m.lighting_ok);
  EXPECT_EQ(m.tilt_deg, 0.0);
  EXPECT_EQ(m.centering_frac, 0.0);
  EXPECT_EQ(m.palm_px, 0.0);
  EXPECT_FALSE(m.all_ok());
  // Limits are inclusive, so a minimum of 0.0 accepts even a brightness of 0.0.
  EXPECT_TRUE(compute_metrics({}, {}, 0.0, 1280, 720, setup_cfg(3, 0.15, 0.0)).lighting_ok);
}

TEST(SetupMetrics, BoundsPassInclusively) {
  // The limit goes through radians and back as torso's angle does, so a rounding error in the last
  // bit cannot put a 2.5 degree reading above it.
  const double tilt = 2.5 * std::numbers::pi / 180.0 * 180.0 / std::numbers::pi;
  // At width 1000 the middle is 500, so x = 575 gives 75 / 500 = 0.15, right on the limit, while
  // 576 gives 0.152 and fails.
  ojson cfg = setup_cfg(tilt, 75.0 / 500.0, 60.0);
  SetupMetrics m = compute_metrics(torso(575.0, -2.5), {}, 60.0, 1000, 720, cfg);
  EXPECT_TRUE(m.tilt_ok && m.centering_ok && m.lighting_ok && m.all_ok());
  EXPECT_FALSE(compute_metrics(torso(576.0), {}, 60.0, 1000, 720, cfg).centering_ok);
  EXPECT_FALSE(compute_metrics(torso(500.0), {}, 59.9, 1000, 720, cfg).lighting_ok);
  EXPECT_FALSE(compute_metrics(torso(500.0, 180.0), {}, 90.0, 1000, 720, cfg).tilt_ok);
}

TEST(SetupMetrics, CenteringFromTheTorsoMean) {
  struct Case {
    double x, want;
  } cases[] = {{640.0, 0.0}, {0.0, 1.0}, {1280.0, 1.0}, {1600.0, 1.5}, {320.0, 0.5}};
  // The reading is the distance from the middle over half the width, without a cap: 1600 gives 960
  // / 640 = 1.5.
  for (const auto& c : cases) {
    EXPECT_EQ(compute_metrics(torso(c.x), {}, 100, 1280, 720, setup_cfg()).centering_frac, c.want)
        << c.x;
  }
  BodyResult no_hip = torso(640.0);
  no_hip.right_hip_px.reset();
  SetupMetrics m = compute_metrics(no_hip, {}, 100, 1280, 720, setup_cfg());
  EXPECT_FALSE(m.centering_valid);
  // An invalid reading is 0.0, which alone would look perfectly centred, so centering_valid has to
  // be read with it.
  EXPECT_EQ(m.centering_frac, 0.0);
  EXPECT_TRUE(m.tilt_ok && m.lighting_ok);
  EXPECT_FALSE(m.all_ok());
  // The frame height enters no reading.
  EXPECT_EQ(compute_metrics(torso(320.0, 1.0), {}, 100, 1280, 1, setup_cfg()).to_dict(),
            compute_metrics(torso(320.0, 1.0), {}, 100, 1280, 2160, setup_cfg()).to_dict());
  EXPECT_THROW(compute_metrics(torso(0.0), {}, 100, 0, 720, setup_cfg()), ZeroDivisionError);
}

TEST(SetupMetrics, PalmWidthIsAReadoutOnly) {
  HandResult hand;
  hand.hand_present = true;
  SetupMetrics none = compute_metrics(torso(640.0), hand, 100, 1280, 720, setup_cfg());
  EXPECT_FALSE(none.distance_valid);
  hand.palm_width_px = 87.25;
  SetupMetrics some = compute_metrics(torso(640.0), hand, 100, 1280, 720, setup_cfg());
  EXPECT_TRUE(some.distance_valid);
  EXPECT_EQ(some.palm_px, 87.25);
  EXPECT_EQ(none.all_ok(), some.all_ok());
  // A width left in the result does not count once the hand is gone.
  hand.hand_present = false;
  EXPECT_FALSE(compute_metrics({}, hand, 100, 1280, 720, setup_cfg()).distance_valid);
}

TEST(SetupMetrics, DictRoundsHalfToEvenInFieldOrder) {
  SetupMetrics m;
  // The first three values are exact in binary and so true ties: 0.125 becomes 0.12, where
  // rounding half up would give 0.13.
  m.tilt_deg = 0.125;
  m.centering_frac = 0.0625;
  m.palm_px = 12.25;
  m.lighting_brightness = 2.675;
  EXPECT_EQ(dump_wire(m.to_dict()),
            "{\"tilt_deg\": 0.12, \"tilt_ok\": false, \"tilt_valid\": false, \"centering_frac\": "
            "0.062, \"centering_ok\": false, \"centering_valid\": false, \"palm_px\": 12.2, "
            "\"distance_valid\": false, \"lighting_brightness\": 2.7, \"lighting_ok\": false, "
            "\"all_ok\": false}");
}

TEST(SetupMetrics, ThresholdsAreRequiredNumbers) {
  ojson cfg = setup_cfg();
  cfg.erase("lighting_min_brightness");
  try {
    compute_metrics(torso(640.0), {}, 100, 1280, 720, cfg);
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "camera_setup.lighting_min_brightness is missing");
  }
  cfg = setup_cfg();
  cfg["tilt_tolerance_deg"] = "3";
  try {
    // Nobody is in view, yet the bad threshold still throws: the settings are checked whether or
    // not there is a reading to compare.
    compute_metrics({}, {}, 100, 1280, 720, cfg);
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "camera_setup.tilt_tolerance_deg must be a number, found \"3\"");
  }
}

}  // namespace
}  // namespace edge
