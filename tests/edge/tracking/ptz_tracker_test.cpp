#include "edge/tracking/ptz_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "edge/core/errors.h"
#include "tests/testing/camera_fixtures.h"

namespace edge {
namespace {

using edge::testing::intrinsics_section;
using edge::testing::LiveSettings;
using edge::testing::ptz_section;
using Command = PtzFollower::Command;

constexpr int W = 1280;
constexpr int H = 720;

BodyResult person(KeypointPx left, KeypointPx right, std::size_t count = 33) {
  BodyResult b;
  b.person_present = true;
  b.keypoints_raw_px.assign(count, KeypointPx{0.0, 0.0, 0.0});
  if (count > 6) {
    b.keypoints_raw_px[5] = left;
    b.keypoints_raw_px[6] = right;
  }
  return b;
}

// Shoulders 120 px apart, centred at (760, 265): 7.6 degrees right of the
// centre and 0.8 degrees below the aim row (0.35 x 720 = 252) at 900 px.
BodyResult off_centre() { return person({700, 265, 0.9}, {820, 265, 0.9}); }
BodyResult centred() { return person({580, 252, 0.9}, {700, 252, 0.9}); }

double deg(double rad) { return rad * 180.0 / std::numbers::pi; }

class PtzFollowerTest : public ::testing::Test {
 protected:
  PtzFollower& make(ojson cfg = ptz_section()) {
    follower = std::make_unique<PtzFollower>(cfg, intrinsics_section(), live.source());
    return *follower;
  }
  std::optional<Command> tick(const BodyResult& body, double now, bool hand = false) {
    return follower->update(body, hand, W, H, &reading, now);
  }
  LiveSettings live;
  GimbalState reading{0.0, 0.0, 100.0};
  std::unique_ptr<PtzFollower> follower;
};

TEST_F(PtzFollowerTest, TickMovesByGainTimesErrorAndWaitsForTheNextTick) {
  make();
  EXPECT_EQ(follower->last_reason(), "idle");
  auto cmd = tick(off_centre(), 10.0);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(follower->last_reason(), "tracking (err +7.6, +0.8)");
  const double err_pan = deg(std::atan2(120.0, 900.0));
  EXPECT_DOUBLE_EQ(cmd->pan_deg, 0.5 * err_pan);
  EXPECT_EQ(cmd->tilt_deg, 0.0);  // 0.8 is inside the 1.0 dead-band
  EXPECT_FALSE(cmd->zoom);
  EXPECT_DOUBLE_EQ(follower->last_error().first, err_pan);
  EXPECT_EQ(follower->last_shoulder_px(), 120.0);

  EXPECT_FALSE(tick(off_centre(), 10.2));
  EXPECT_EQ(follower->last_reason(), "waiting");
  auto next = tick(off_centre(), 10.25);  // exactly update_ms later
  ASSERT_TRUE(next);
  EXPECT_DOUBLE_EQ(next->pan_deg, err_pan);  // accumulates on its own command

  EXPECT_FALSE(tick(centred(), 10.5));
  EXPECT_EQ(follower->last_reason(), "centered (err +0.0, +0.0)");
  EXPECT_FALSE(tick(off_centre(), 10.6));  // a centred tick counts for the interval
  EXPECT_EQ(follower->last_reason(), "waiting");
}

TEST_F(PtzFollowerTest, HoldsAndTheirReasons) {
  ojson off = ptz_section();
  off["tracking_enabled"] = false;
  make(off);
  EXPECT_FALSE(tick(off_centre(), 10.0));
  EXPECT_EQ(follower->last_reason(), "disabled");

  make();
  EXPECT_FALSE(tick(BodyResult{}, 10.0));
  EXPECT_EQ(follower->last_reason(), "no person");
  EXPECT_FALSE(tick(off_centre(), 10.0, true));
  EXPECT_EQ(follower->last_reason(), "holding \xE2\x80\x94 hand presented");
  EXPECT_FALSE(follower->update(off_centre(), false, W, H, nullptr, 0.1));
  EXPECT_EQ(follower->last_reason(), "no gimbal reading");
  EXPECT_EQ(follower->last_sent(), (std::pair<double, double>{0.0, 0.0}));

  // A fresh tick clock starts at 0.0: seeding happens even on a waiting tick.
  reading = {12.0, -3.0, 0.0};
  EXPECT_FALSE(tick(off_centre(), 0.1));
  EXPECT_EQ(follower->last_reason(), "waiting");
  EXPECT_EQ(follower->last_sent(), (std::pair<double, double>{12.0, -3.0}));
  // After seeding an absent reading changes nothing.
  EXPECT_TRUE(follower->update(off_centre(), false, W, H, nullptr, 5.0));

  EXPECT_FALSE(tick(person({0, 0, 1}, {0, 0, 1}, 6), 6.0));
  EXPECT_EQ(follower->last_reason(), "shoulders not visible");
  EXPECT_FALSE(tick(person({700, 265, 0.4}, {820, 265, 0.49}), 6.01));
  EXPECT_EQ(follower->last_reason(), "shoulders not visible");
  EXPECT_TRUE(tick(off_centre(), 6.02));  // tried again at once: holds keep the tick clock
}

TEST_F(PtzFollowerTest, DeadBandAndStepClamp) {
  const double err = deg(std::atan2(120.0, 900.0));
  ojson at = ptz_section();
  at["deadband_deg"] = err;
  make(at);
  EXPECT_TRUE(tick(off_centre(), 10.0));  // an error equal to the dead-band moves
  ojson above = ptz_section();
  above["deadband_deg"] = std::nextafter(err, 100.0);
  make(above);
  EXPECT_FALSE(tick(off_centre(), 10.0));
  EXPECT_EQ(follower->last_reason(), "centered (err +7.6, +0.8)");

  make();
  auto cmd = tick(person({0, 600, 1}, {40, 600, 1}), 10.0);  // far left and low
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->pan_deg, -8.0);
  EXPECT_EQ(cmd->tilt_deg, 8.0);
}

TEST_F(PtzFollowerTest, LimitsBringASeededPositionInsideAndHoldItThere) {
  reading = {170.0, -90.0, 100.0};
  make();
  auto cmd = tick(off_centre(), 10.0);
  ASSERT_TRUE(cmd);  // the first command brings both axes inside
  EXPECT_EQ(*cmd, (Command{145.0, -80.0, std::nullopt}));
  for (double t : {11.0, 12.0}) {
    auto again = tick(off_centre(), t);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pan_deg, 145.0);
    EXPECT_EQ(follower->last_reason(), "tracking (err +7.6, +0.8)");
  }
}

TEST_F(PtzFollowerTest, FocalLengthsFollowFrameHeightAndCommandedZoom) {
  reading = {0.0, 0.0, 200.0};
  live.set("ptz_default_zoom", 200);
  make();
  ASSERT_TRUE(tick(off_centre(), 10.0));
  EXPECT_DOUBLE_EQ(follower->last_error().first, deg(std::atan2(120.0, 1800.0)));
  // Half the frame height halves the focal lengths.
  ASSERT_TRUE(
      follower->update(person({340, 125, 1}, {400, 125, 1}), false, W / 2, H / 2, &reading, 11.0));
  EXPECT_DOUBLE_EQ(follower->last_error().first, deg(std::atan2(50.0, 900.0)));

  EXPECT_EQ(zoom_factor(std::nullopt), 1.0);
  EXPECT_EQ(zoom_factor(0.0), 1.0);
  EXPECT_EQ(zoom_factor(-50.0), 1.0);
  EXPECT_EQ(zoom_factor(200.0), 2.0);
}

TEST_F(PtzFollowerTest, FramingZoomsTheShoulderWidthToItsTarget) {
  live.set("ptz_auto_framing", true);
  live.set("ptz_framing_size", 0.25);  // 180 px at 720 rows
  ojson cfg = ptz_section();
  cfg["zoom_tolerance_frac"] = 0.25;
  struct Case {
    double width, cmd_zoom;
    std::optional<double> want;
  } cases[] = {
      {180.0, 100.0, std::nullopt},  // on target
      {144.0, 100.0, std::nullopt},  // ratio exactly the tolerance away
      {360.0, 200.0, 100.0},         // twice the target from 200
      {360.0, 150.0, 100.0},         // 75 clamped to zoom_min
      {30.0, 100.0, 400.0},          // 600 clamped to zoom_max
  };
  for (const auto& c : cases) {
    reading = {0.0, 0.0, c.cmd_zoom};
    make(cfg);
    const double x = 640.0 - c.width / 2.0;
    auto cmd = tick(person({x, 252, 1}, {x + c.width, 252, 1}), 10.0);
    EXPECT_EQ(cmd ? cmd->zoom : std::nullopt, c.want) << c.width << " at " << c.cmd_zoom;
  }
  reading = {3.0, 4.0, 200.0};
  make(cfg);
  auto cmd = tick(person({460, 252, 1}, {820, 252, 1}), 10.0);
  ASSERT_TRUE(cmd);  // inside the dead-band on both axes: the pan and tilt repeat
  EXPECT_EQ(*cmd, (Command{3.0, 4.0, 100.0}));
  EXPECT_EQ(follower->last_reason(), "tracking (err +0.0, +0.0, zoom -> 100)");
}

TEST_F(PtzFollowerTest, OneShoulderOrAZeroWidthAimsWithoutFraming) {
  live.set("ptz_auto_framing", true);
  make();
  auto framed = tick(off_centre(), 10.0);
  ASSERT_TRUE(framed);
  EXPECT_EQ(follower->last_shoulder_px(), 120.0);
  const double zoom = 100.0 * (H * 0.3 / 120.0);
  EXPECT_DOUBLE_EQ(*framed->zoom, zoom);
  auto one = tick(person({900, 252, 0.9}, {1000, 252, 0.1}), 11.0);
  ASSERT_TRUE(one);  // aims at the left shoulder, at the commanded zoom
  EXPECT_DOUBLE_EQ(follower->last_error().first, deg(std::atan2(260.0, 900.0 * zoom / 100.0)));
  EXPECT_FALSE(one->zoom);
  EXPECT_EQ(follower->last_shoulder_px(), 120.0);
  auto same_pixel = tick(person({900, 252, 0.9}, {900, 252, 0.9}), 12.0);
  ASSERT_TRUE(same_pixel);
  EXPECT_FALSE(same_pixel->zoom);
  EXPECT_EQ(follower->last_shoulder_px(), 120.0);

  // With framing off the default zoom comes back, one shoulder or not.
  live.set("ptz_auto_framing", false);
  live.set("ptz_default_zoom", 101);
  auto back = tick(person({640, 252, 0.1}, {640, 252, 0.9}), 13.0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->zoom, 101.0);  // exactly 1.0 from the commanded zoom
  live.set("ptz_default_zoom", 101.5);
  EXPECT_FALSE(tick(centred(), 14.0));
  live.set("ptz_default_zoom", 900);
  EXPECT_EQ(tick(centred(), 15.0)->zoom, 400.0);  // the operator range, not zoom_max
}

TEST_F(PtzFollowerTest, NotifyMovedAdoptsTheHomePosition) {
  make();
  ASSERT_TRUE(tick(off_centre(), 10.0));
  follower->notify_moved(-20.0, 5.0, 200.0);
  EXPECT_EQ(follower->last_reason(), "tracking (err +7.6, +0.8)");
  auto cmd = tick(off_centre(), 11.0);
  ASSERT_TRUE(cmd);
  // The error is measured at zoom 200 now, and adds to the adopted pan.
  EXPECT_DOUBLE_EQ(cmd->pan_deg, -20.0 + 0.5 * deg(std::atan2(120.0, 1800.0)));
  EXPECT_EQ(cmd->tilt_deg, 5.0);
  EXPECT_EQ(cmd->zoom, 100.0);  // framing off: back to the default from 200
}

TEST_F(PtzFollowerTest, MissingSettingsFailLoudly) {
  make();
  live.erase("ptz_vertical_position");
  EXPECT_THROW(tick(off_centre(), 10.0), KeyError);
  EXPECT_EQ(follower->last_shoulder_px(), 120.0);  // written before the failing read
  EXPECT_EQ(follower->last_sent(), (std::pair<double, double>{0.0, 0.0}));

  ojson cfg = ptz_section();
  cfg.erase("zoom_max");
  try {
    PtzFollower f(cfg, intrinsics_section(), live.source());
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "ptz.zoom_max is missing");
  }
  ojson intr = intrinsics_section();
  intr["reference_height_px"] = 0;
  EXPECT_EQ(testing::error_of([&] { PtzFollower(ptz_section(), intr, live.source()); }),
            "camera_intrinsics.reference_height_px must be greater than 0 (got 0.0)");
  intr["reference_height_px"] = "720";
  EXPECT_EQ(testing::error_of([&] { PtzFollower(ptz_section(), intr, live.source()); }),
            "camera_intrinsics.reference_height_px must be a number, found \"720\"");
}

}  // namespace
}  // namespace edge
