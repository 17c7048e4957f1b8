/*
 * Turns the raw output of a single-shot detector into merged boxes. generate_anchors lays out the
 * reference boxes, decode_detections reads box row i and score i against anchor i, and
 * weighted_nms fuses the overlapping results using box_iou. The order in which anchors are
 * generated is therefore part of the contract with the model: a changed loop order would pair
 * every row with the wrong place. No state is kept between calls.
 */
#include "vision/tasks/detection.h"

#include <algorithm>
#include <cmath>

namespace vision::tasks {

namespace {

// Interpolates linearly from min_scale at layer 0 to max_scale at layer n - 1. A single layer
// takes the midpoint, which also avoids dividing by zero. With 0.15, 0.75 and four layers, layer 1
// gets 0.35.
float layer_scale(float min_scale, float max_scale, size_t i, size_t n) {
  if (n == 1) return (min_scale + max_scale) / 2.0f;
  return min_scale + (max_scale - min_scale) * static_cast<float>(i) / static_cast<float>(n - 1);
}

}  // namespace

std::vector<Anchor> generate_anchors(const SsdAnchorOptions& o) {
  std::vector<Anchor> anchors;
  const size_t n = o.strides.size();
  size_t layer = 0;
  while (layer < n) {
    std::vector<float> ratios;
    std::vector<float> scales;
    size_t last = layer;
    // Neighbouring layers of equal stride share one grid, their anchors stored together cell by
    // cell. Strides 8, 16, 16, 16 on a 128 x 128 input with the default ratios give 16 * 16 * 2 +
    // 8 * 8 * 6 = 896 anchors.
    for (; last < n && o.strides[last] == o.strides[layer]; ++last) {
      float s = layer_scale(o.min_scale, o.max_scale, last, n);
      if (last == 0 && o.reduce_boxes_in_lowest_layer) {
        ratios.insert(ratios.end(), {1.0f, 2.0f, 0.5f});
        scales.insert(scales.end(), {0.1f, s, s});
        continue;
      }
      for (float ar : o.aspect_ratios) {
        ratios.push_back(ar);
        scales.push_back(s);
      }
      if (o.interpolated_scale_aspect_ratio > 0.0f) {
        // The extra anchor's scale is the geometric mean of this layer's and the next one's; the
        // last layer has no next, so 1.0 stands in.
        float next = last + 1 == n ? 1.0f : layer_scale(o.min_scale, o.max_scale, last + 1, n);
        ratios.push_back(o.interpolated_scale_aspect_ratio);
        scales.push_back(std::sqrt(s * next));
      }
    }
    const int stride = o.strides[layer];
    // Rounded up, so a partial cell at the edge still gets anchors: 130 pixels at stride 8 give 17
    // cells.
    const int fh = (o.input_height + stride - 1) / stride;
    const int fw = (o.input_width + stride - 1) / stride;
    for (int y = 0; y < fh; ++y) {
      for (int x = 0; x < fw; ++x) {
        for (size_t k = 0; k < ratios.size(); ++k) {
          Anchor a;
          a.x_center = (static_cast<float>(x) + o.anchor_offset_x) / static_cast<float>(fw);
          a.y_center = (static_cast<float>(y) + o.anchor_offset_y) / static_cast<float>(fh);
          // With a fixed size the anchor keeps its default width and height of 1, and decoded
          // sizes do not depend on the layer's scale. Otherwise the square root keeps the area at
          // scale squared while width / height equals the ratio.
          if (!o.fixed_anchor_size) {
            float r = std::sqrt(ratios[k]);
            a.width = scales[k] * r;
            a.height = scales[k] / r;
          }
          anchors.push_back(a);
        }
      }
    }
    layer = last;
  }
  return anchors;
}

std::vector<Detection> decode_detections(const float* boxes, const float* scores,
                                         const std::vector<Anchor>& anchors,
                                         const BoxDecodeOptions& o) {
  std::vector<Detection> out;
  for (size_t i = 0; i < anchors.size(); ++i) {
    float raw = std::clamp(scores[i], -o.score_clip, o.score_clip);
    float score = sigmoid(raw);
    // Written as a negation so that a NaN score is dropped too.
    if (!(score >= o.min_score)) continue;
    const float* r = boxes + i * static_cast<size_t>(o.num_coords);
    const Anchor& a = anchors[i];
    // Dividing by the scale turns input pixels into fractions: a raw 16 with x_scale 128 and
    // anchor width 1 moves the centre by 0.125.
    float xc = r[0] / o.x_scale * a.width + a.x_center;
    float yc = r[1] / o.y_scale * a.height + a.y_center;
    float w = r[2] / o.w_scale * a.width;
    float h = r[3] / o.h_scale * a.height;
    if (!(w >= 0.0f) || !(h >= 0.0f) || !std::isfinite(xc) || !std::isfinite(yc)) continue;
    Detection d;
    d.score = score;
    d.xmin = xc - w / 2.0f;
    d.ymin = yc - h / 2.0f;
    d.width = w;
    d.height = h;
    for (int k = 0; k < o.num_keypoints; ++k) {
      // Keypoints follow the four box values and decode like the centre, so num_coords must be at
      // least 4 + 2 * num_keypoints.
      d.keypoints.emplace_back(r[4 + 2 * k] / o.x_scale * a.width + a.x_center,
                               r[5 + 2 * k] / o.y_scale * a.height + a.y_center);
    }
    out.push_back(std::move(d));
  }
  return out;
}

float box_iou(const Detection& a, const Detection& b) {
  float ix0 = std::max(a.xmin, b.xmin);
  float iy0 = std::max(a.ymin, b.ymin);
  float ix1 = std::min(a.xmin + a.width, b.xmin + b.width);
  float iy1 = std::min(a.ymin + a.height, b.ymin + b.height);
  if (ix1 <= ix0 || iy1 <= iy0) return 0.0f;
  float inter = (ix1 - ix0) * (iy1 - iy0);
  float uni = a.width * a.height + b.width * b.height - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

std::vector<Detection> weighted_nms(std::vector<Detection> remaining, float iou_threshold) {
  std::stable_sort(remaining.begin(), remaining.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  std::vector<Detection> out;
  while (!remaining.empty()) {
    const Detection top = remaining.front();
    std::vector<Detection> rest;
    float total = 0.0f, x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
    std::vector<cv::Point2f> kps(top.keypoints.size(), cv::Point2f(0.0f, 0.0f));
    for (const Detection& d : remaining) {
      // The address test keeps the top box in its own group even when its overlap with itself is
      // 0, as for an empty box. Without it such a box would return to rest each time and the loop
      // would never end.
      if (&d != &remaining.front() && box_iou(top, d) <= iou_threshold) {
        rest.push_back(d);
        continue;
      }
      total += d.score;
      x0 += d.xmin * d.score;
      y0 += d.ymin * d.score;
      x1 += (d.xmin + d.width) * d.score;
      y1 += (d.ymin + d.height) * d.score;
      for (size_t k = 0; k < kps.size() && k < d.keypoints.size(); ++k) {
        kps[k] += d.keypoints[k] * d.score;
      }
    }
    // The merged box keeps the top score, and keeps the top geometry when the scores sum to zero.
    // Left edges 0.10 and 0.20 with scores 0.9 and 0.6 merge to 0.21 / 1.5 = 0.14.
    Detection merged = top;
    if (total > 0.0f) {
      merged.xmin = x0 / total;
      merged.ymin = y0 / total;
      merged.width = x1 / total - merged.xmin;
      merged.height = y1 / total - merged.ymin;
      for (size_t k = 0; k < kps.size(); ++k) merged.keypoints[k] = kps[k] / total;
    }
    out.push_back(std::move(merged));
    // rest was filled in order, so it is still sorted and its front is the next best box.
    remaining = std::move(rest);
  }
  return out;
}

}  // namespace vision::tasks
