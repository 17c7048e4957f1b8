// The record the body detector reports once per body cycle, and the people
// it saw.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/tracking/body_landmarks.h"

namespace edge {

// The scores of one candidate; `plant` comes from the person tracks and
// `total` from the selection.
struct CandidateScores {
  double center = 0.0;
  double facing = 0.0;
  double vis = 0.0;
  double plant = 0.0;
  double total = 0.0;
};

// One person the latest detection saw, in the model's person order. Pixel
// values are screen pixels, rounded as the live messages carry them.
struct BodyCandidate {
  double bbox_cx = 0.0;
  double bbox_cy = 0.0;
  double bbox_w = 0.0;
  double bbox_h = 0.0;
  double mean_vis = 0.0;
  PointPx mid{0.0, 0.0};
  double yaw_deg = 0.0;
  CandidateScores scores;
  bool is_chosen = false;
  long long track_id = 0;
  double vel_pxps = 0.0;
  bool eligible = false;
};

using CandidateList = std::vector<BodyCandidate>;

// The candidate as its mapping: bbox_cx, bbox_cy, bbox_w, bbox_h, mean_vis,
// mid, yaw_deg, scores {center, facing, vis, plant, total}, is_chosen,
// track_id, vel_pxps, eligible, in this order.
ojson to_json(const BodyCandidate& c);
ojson to_json(const CandidateList& list);

// One body cycle. The landmark fields describe the reported person: the
// controlling person or, while nobody controls, the best-scoring candidate
// (with `controls_cursor` false). Every default means "nothing seen".
struct BodyResult {
  bool person_present = false;
  double confidence = 0.0;
  std::optional<PointPx> left_wrist_px;
  std::optional<PointPx> right_wrist_px;
  double left_wrist_vis = 0.0;
  double right_wrist_vis = 0.0;
  std::optional<PointPx> left_hip_px;
  std::optional<PointPx> right_hip_px;
  std::optional<PointPx> left_shoulder_px;
  std::optional<PointPx> right_shoulder_px;
  // 33 entries or none; screen pixels, smoothed.
  std::vector<KeypointPx> keypoints_px;
  // The same points unmirrored: x = frame width - screen x.
  std::vector<KeypointPx> keypoints_raw_px;
  std::vector<double> keypoints_z;
  // 33 entries, or empty when the model gave no world landmarks.
  std::vector<WorldPoint> keypoints_world_m;
  // The detector's own latest list, shared, never changed after hand-out.
  std::shared_ptr<const CandidateList> candidates = std::make_shared<const CandidateList>();
  double camera_horizon_angle_rad = 0.0;
  bool camera_angles_valid = false;
  std::vector<bool> keypoints_occluded;
  bool controls_cursor = false;
  // Full-frame float confidences (CV_32FC1), raw orientation; shared, never
  // changed after hand-out.
  std::shared_ptr<const cv::Mat> segmentation_mask;
  bool detected_this_frame = false;
  std::int64_t capture_ts_ms = 0;
};

}  // namespace edge
