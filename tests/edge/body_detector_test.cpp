#include "edge/body_detector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "edge/json_io.h"

namespace edge {
namespace {

TEST(LandmarkConvention, NamesAndModelIndices) {
  struct Row {
    int index;
    std::string_view name;
    int model;
  };
  for (const Row& r :
       {Row{LEFT_WRIST, "left_wrist", 15}, Row{17, "left_eye_inner", 1},
        Row{32, "right_foot_index", 32}, Row{NOSE, "nose", 0}, Row{RIGHT_HIP, "right_hip", 24}}) {
    EXPECT_EQ(LANDMARK_NAMES.at(static_cast<size_t>(r.index)), r.name);
    EXPECT_EQ(_MP_EMIT.at(static_cast<size_t>(r.index)), r.model);
  }
}

TEST(BodyResultRecord, DefaultsAreEmptyAndDistinct) {
  BodyResult a;
  BodyResult b;
  a.keypoints_px.push_back({1.0, 2.0, 0.5});
  EXPECT_TRUE(b.keypoints_px.empty());
  EXPECT_FALSE(b.person_present);
  EXPECT_FALSE(b.left_wrist_px.has_value());
  ASSERT_NE(b.candidates, nullptr);
  EXPECT_TRUE(b.candidates->empty());
  EXPECT_EQ(b.segmentation_mask, nullptr);
  EXPECT_EQ(b.capture_ts_ms, 0);
}

TEST(BodyResultRecord, CandidateMappingKeepsKeyOrder) {
  BodyCandidate c;
  c.bbox_cx = 540.0;
  c.mid = {320.0, 240.0};
  c.track_id = 3;
  EXPECT_EQ(dump_wire(to_json(c)),
            "{\"bbox_cx\": 540.0, \"bbox_cy\": 0.0, \"bbox_w\": 0.0, \"bbox_h\": 0.0, "
            "\"mean_vis\": 0.0, \"mid\": [320.0, 240.0], \"yaw_deg\": 0.0, \"scores\": "
            "{\"center\": 0.0, \"facing\": 0.0, \"vis\": 0.0, \"plant\": 0.0, \"total\": 0.0}, "
            "\"is_chosen\": false, \"track_id\": 3, \"vel_pxps\": 0.0, \"eligible\": false}");
}

}  // namespace
}  // namespace edge
