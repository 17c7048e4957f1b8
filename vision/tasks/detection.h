// Single-shot detector post-processing: anchor generation, box and keypoint decoding, and
// score-weighted non-maximum suppression.
#pragma once

#include <cmath>
#include <opencv2/core/types.hpp>
#include <vector>

namespace vision::tasks {

// A probability from a model's raw score (logit).
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

struct SsdAnchorOptions {
  int input_width = 0;
  int input_height = 0;
  float min_scale = 0.1484375f;
  float max_scale = 0.75f;
  float anchor_offset_x = 0.5f;
  float anchor_offset_y = 0.5f;
  std::vector<int> strides;  // one per layer
  std::vector<float> aspect_ratios{1.0f};
  float interpolated_scale_aspect_ratio = 1.0f;
  bool fixed_anchor_size = true;
  bool reduce_boxes_in_lowest_layer = false;
};

struct Anchor {
  float x_center = 0.0f;
  float y_center = 0.0f;
  float width = 1.0f;
  float height = 1.0f;
};

std::vector<Anchor> generate_anchors(const SsdAnchorOptions& options);

// A detection in fractions of the detector's input (or, after un-padding, of the image).
struct Detection {
  float score = 0.0f;
  float xmin = 0.0f;
  float ymin = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  std::vector<cv::Point2f> keypoints;
};

struct BoxDecodeOptions {
  int num_coords = 0;  // values per box row: 4 box values, then keypoints as (x, y)
  int num_keypoints = 0;
  float x_scale = 0.0f;  // the input size the raw offsets are measured in
  float y_scale = 0.0f;
  float w_scale = 0.0f;
  float h_scale = 0.0f;
  float score_clip = 100.0f;
  float min_score = 0.5f;
};

// boxes: anchors.size() rows of num_coords (x, y, w, h offsets first); scores: one raw logit per
// anchor. Keeps the detections whose sigmoid score reaches min_score, in anchor order.
std::vector<Detection> decode_detections(const float* boxes, const float* scores,
                                         const std::vector<Anchor>& anchors,
                                         const BoxDecodeOptions& options);

// Intersection over union of two axis-aligned boxes; 0 when they do not overlap.
float box_iou(const Detection& a, const Detection& b);

// Weighted suppression: the best box absorbs every box overlapping it by more than
// iou_threshold; its corners and keypoints become their score-weighted mean. Output sorted by
// descending score.
std::vector<Detection> weighted_nms(std::vector<Detection> detections, float iou_threshold);

}  // namespace vision::tasks
