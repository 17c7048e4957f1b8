/*
 * Pins down what untouched HandResult and RoiResult records say, and the order in which
 * crop_bounds() returns its four numbers.
 */
#include "edge/hand_tracker.h"

#include <gtest/gtest.h>

#include "edge/roi_pipeline.h"

namespace edge {
namespace {

TEST(HandRecords, DefaultsMeanNothingSeen) {
  HandResult h;
  EXPECT_FALSE(h.hand_present);
  EXPECT_EQ(h.confidence, 0.0);
  EXPECT_TRUE(h.handedness.empty());
  EXPECT_FALSE(h.landmarks.has_value());
  EXPECT_FALSE(h.landmarks_world.has_value());
  EXPECT_FALSE(h.palm_center_norm.has_value());
  EXPECT_EQ(h.palm_width_px, 0.0);
  EXPECT_EQ(h.inference_ts_ms, 0);

  RoiResult r;
  EXPECT_EQ(r.mode, "none");
  EXPECT_EQ(r.active_hand, "none");
  EXPECT_EQ(r.crop_bounds(), (std::array<int, 4>{0, 0, 0, 0}));
  // All four numbers differ, so two swapped fields could not go unnoticed.
  r = RoiResult{10, 20, 30, 40, "tracking", "left", 0.5, 0.25};
  auto [x, y, w, hh] = r.crop_bounds();
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 20);
  EXPECT_EQ(w, 30);
  EXPECT_EQ(hh, 40);
}

}  // namespace
}  // namespace edge
