/*
 * Checks how OcclusionMask turns landmarks of x, y and visibility into one flag per point, from a
 * frame test and a visibility test that can be switched separately. Each update() returns the
 * flags and replaces the telemetry, so the tests read telemetry() right after the update it
 * describes.
 */
#include "edge/tracking/occlusion.h"

#include <gtest/gtest.h>

#include <cmath>

#include "edge/core/errors.h"

namespace edge {
namespace {

using Points = std::vector<std::array<double, 3>>;

ojson occ_cfg(bool enabled, bool frame, bool vis) {
  return ojson{{"enabled", enabled}, {"test_out_of_frame", frame}, {"test_visibility", vis}};
}

Points inside_points(std::size_t n) { return Points(n, {100.0, 100.0, 0.9}); }

TEST(OcclusionMask, OffGivesFalseFlagsAndEmptyTelemetry) {
  OcclusionMask mask(occ_cfg(false, true, true), 0.5);
  // These points would fail both tests, so the false flags can come only from the master switch.
  // The result still has one entry per landmark.
  Points pts(33, {-50.0, 9000.0, 0.0});
  std::vector<bool> flags = mask.update(pts, 640, 480);
  EXPECT_EQ(flags, std::vector<bool>(33, false));
  EXPECT_TRUE(mask.telemetry().empty());
  EXPECT_FALSE(mask.enabled());
}

TEST(OcclusionMask, FrameBoundsAreInclusiveAndVisibilityGateIsStrict) {
  struct Case {
    std::array<double, 3> p;
    bool flagged;
  };
  // Coordinates equal to 0, 640 or 480 are inside, and visibility equal to the 0.5 cut passes. NaN
  // compares false with everything: a NaN coordinate is not within the range and is flagged, while
  // a NaN visibility is not below the cut and is not.
  const Case cases[] = {
      {{640.0, 480.0, 0.9}, false},   {{0.0, 0.0, 0.9}, false},     {{640.5, 100.0, 0.9}, true},
      {{-0.1, 100.0, 0.9}, true},     {{100.0, 480.01, 0.9}, true}, {{100.0, 100.0, 0.5}, false},
      {{100.0, 100.0, 0.4999}, true}, {{NAN, 100.0, 0.9}, true},    {{100.0, 100.0, NAN}, false},
  };
  OcclusionMask mask(occ_cfg(true, true, true), 0.5);
  for (const Case& c : cases) {
    EXPECT_EQ(mask.update({c.p}, 640, 480), std::vector<bool>{c.flagged})
        << c.p[0] << "," << c.p[1] << "," << c.p[2];
  }
}

TEST(OcclusionMask, CountsEachFlaggedLandmarkOnce) {
  OcclusionMask mask(occ_cfg(true, true, true), 0.5);
  EXPECT_TRUE(mask.telemetry().empty());
  Points pts = inside_points(33);
  pts[3] = {700.0, 10.0, 0.1};  // out of frame and unseen: counted as out of frame only
  pts[4] = {10.0, -1.0, 0.9};
  pts[5] = {10.0, 10.0, 0.2};
  std::vector<bool> flags = mask.update(pts, 640, 480);
  EXPECT_TRUE(flags[3] && flags[4] && flags[5]);
  EXPECT_EQ(dump_wire(mask.telemetry()),
            "{\"stage\": \"masking\", \"landmarks\": 33, \"out_of_frame\": 2, \"not_visible\": 1}");
  // An update without landmarks clears the counts of the previous one.
  mask.update({}, 640, 480);
  EXPECT_TRUE(mask.telemetry().empty());
}

TEST(OcclusionMask, SwitchedTests) {
  // Both points lie beyond x = 640, but with the frame test off only the visibility of 0.3 is
  // flagged.
  Points pts = {{700.0, 10.0, 0.6}, {700.0, 10.0, 0.3}};
  OcclusionMask vis_only(occ_cfg(true, false, true), 0.5);
  EXPECT_EQ(vis_only.update(pts, 640, 480), (std::vector<bool>{false, true}));
  OcclusionMask none(occ_cfg(true, false, false), 0.5);
  EXPECT_EQ(none.update(inside_points(33), 640, 480), std::vector<bool>(33, false));
  // With nothing flagged the mask still reports, under another stage name and with zero counts;
  // empty telemetry is kept for a disabled mask or no landmarks.
  EXPECT_EQ(dump_wire(none.telemetry()),
            "{\"stage\": \"all_visible\", \"landmarks\": 33, \"out_of_frame\": 0, "
            "\"not_visible\": 0}");
}

TEST(OcclusionMask, MissingKeyFailsConstruction) {
  ojson cfg = occ_cfg(true, true, true);
  cfg.erase("test_visibility");
  EXPECT_THROW(OcclusionMask(cfg, 0.5), KeyError);
}

}  // namespace
}  // namespace edge
