/*
 * Pins the 33-entry table that picks body landmarks out of the 133 whole-body points, the check
 * that guards such a table, and the split between the two hand blocks. The table is compared once
 * as a set and once by landmark name, because the set comparison alone would still pass with two
 * entries swapped.
 */
#include "edge/gpu/rtmw_landmarks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace edge {
namespace {

TEST(RtmwLandmarks, TableTakesExactlyTheseWholeBodyPoints) {
  static_assert(RTMW_TO_QM33.size() == 33);
  // 0 to 17 gives 18 values and the list below adds 15, so equality with this set also proves that
  // the 33 entries hold no duplicate.
  std::set<int> taken(RTMW_TO_QM33.begin(), RTMW_TO_QM33.end());
  std::set<int> want;
  for (int i = 0; i <= 17; ++i) want.insert(i);
  for (int i : {19, 20, 22, 59, 62, 65, 68, 71, 77, 95, 96, 108, 116, 117, 129}) want.insert(i);
  EXPECT_EQ(taken, want);
  EXPECT_TRUE(landmark_map_holds(as_landmark_map(RTMW_TO_QM33)));
}

TEST(RtmwLandmarks, NamedRowsLandOnTheRightBodyPart) {
  struct Row {
    std::string_view name;
    int wholebody;
  };
  const Row rows[] = {{"left_eye_inner", 65},   {"left_eye_outer", 68}, {"right_eye_inner", 62},
                      {"right_eye_outer", 59},  {"mouth_left", 77},     {"mouth_right", 71},
                      {"left_pinky", 108},      {"right_pinky", 129},   {"left_index", 96},
                      {"right_index", 117},     {"left_thumb", 95},     {"right_thumb", 116},
                      {"left_heel", 19},        {"right_heel", 22},     {"left_foot_index", 17},
                      {"right_foot_index", 20}, {"right_wrist", 10},    {"nose", 0}};
  for (const Row& r : rows) {
    const auto at = std::find(LANDMARK_NAMES.begin(), LANDMARK_NAMES.end(), r.name);
    ASSERT_NE(at, LANDMARK_NAMES.end()) << r.name;
    EXPECT_EQ(RTMW_TO_QM33[static_cast<std::size_t>(at - LANDMARK_NAMES.begin())], r.wholebody)
        << r.name;
  }
  EXPECT_EQ(RTMW_TO_QM33[31], FOOT_BASE);
}

TEST(RtmwLandmarks, CheckRefusesOutOfRangeAndRepeatedEntriesAndAdmitsNone) {
  auto table = as_landmark_map(RTMW_TO_QM33);
  // Each case changes one entry in a fresh copy of the valid table, so a refusal can only come
  // from that entry.
  auto with = [&](std::size_t k, std::optional<int> v) {
    auto t = table;
    t[k] = v;
    return t;
  };
  // Valid indices run from 0 to 132, so 133 is the first one past the end.
  EXPECT_FALSE(landmark_map_holds(with(5, 133)));
  EXPECT_FALSE(landmark_map_holds(with(5, -1)));
  EXPECT_FALSE(landmark_map_holds(with(32, 0)));  // the nose twice
  EXPECT_TRUE(landmark_map_holds(with(20, std::nullopt)));
  EXPECT_TRUE(landmark_map_holds(with(5, 132)));  // 132 is free and in range
}

TEST(RtmwLandmarks, HandSliceSelectsTheLeftBlockOnlyForExactlyLeft) {
  EXPECT_EQ(hand_slice("Left"), std::make_pair(91, 112));
  EXPECT_EQ(hand_slice("Right"), std::make_pair(112, 133));
  // The match is exact in case and length; any other text falls through to the right-hand block
  // instead of failing.
  for (std::string_view other : {"left", "", "LEFT", "Left "})
    EXPECT_EQ(hand_slice(other), std::make_pair(112, 133)) << other;
  const auto [lo, hi] = hand_slice("Left");
  EXPECT_EQ(hi - lo, HAND_POINTS);
}

}  // namespace
}  // namespace edge
