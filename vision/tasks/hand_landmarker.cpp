/*
 * Finds hand landmarks, world landmarks and handedness in image regions. The constructor loads a
 * palm detector and a landmark model from one bundle; region_from_detection and merge then supply
 * regions, and landmarks runs the model on each. Because two regions can settle on the same hand,
 * landmarks compares every new hand with those already kept and drops repeats. Each kept hand also
 * appends to next a region made from its own points, so a dropped one is not followed further.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "vision/tasks/pipelines.h"

namespace vision::tasks {

namespace {

constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0f;
constexpr int kHandLandmarks = 21;
constexpr float kDepthNormalisation = 0.4f;
constexpr RectTransform kDetectionTransform{2.6f, 2.6f, 0.0f, -0.5f, true};
constexpr RectTransform kTrackingTransform{2.0f, 2.0f, 0.0f, -0.1f, true};

struct PixelBox {
  float x0, y0, x1, y1;
};

PixelBox pixel_box(const NormalizedLandmarks& lms, int W, int H) {
  // Starts inside out, so the first point sets all four sides. With no points it stays that way,
  // and box_overlap then returns 0.
  PixelBox b{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
             std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()};
  for (const NormalizedLandmark& lm : lms) {
    b.x0 = std::min(b.x0, lm.x * W);
    b.y0 = std::min(b.y0, lm.y * H);
    b.x1 = std::max(b.x1, lm.x * W);
    b.y1 = std::max(b.y1, lm.y * H);
  }
  return b;
}

// Intersection over union on corner coordinates; boxes that merely touch count as apart.
float box_overlap(const PixelBox& a, const PixelBox& b) {
  const float iw = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  const float ih = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  if (iw <= 0.0f || ih <= 0.0f) return 0.0f;
  const float inter = iw * ih;
  const float uni = (a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

// Distances are measured in pixels because fractions of width and height are different units on an
// image that is not square.
cv::Point2f px(const NormalizedLandmark& lm, int W, int H) { return {lm.x * W, lm.y * H}; }

// The hand's size: the longest side of the wrist / index-base / pinky-base triangle, in pixels.
float palm_base(const NormalizedLandmarks& lms, int W, int H) {
  const cv::Point2f a = px(lms[0], W, H), b = px(lms[5], W, H), c = px(lms[17], W, H);
  return static_cast<float>(std::max({cv::norm(a - b), cv::norm(b - c), cv::norm(a - c)}));
}

// Two hands are the same hand seen twice when most of their points coincide and their boxes
// overlap.
bool same_hand(const NormalizedLandmarks& a, const NormalizedLandmarks& b, int W, int H) {
  // The tolerance grows with the larger hand: palms of 100 and 80 pixels allow 20 pixels between
  // matching points.
  const float limit = 0.2f * std::max(palm_base(a, W, H), palm_base(b, W, H));
  int close = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (cv::norm(px(a[i], W, H) - px(b[i], W, H)) < limit) ++close;
  }
  // Point i is compared only with point i, and ten close pairs are enough. The box test must pass
  // as well, with an overlap above 0.2.
  return close >= 10 && box_overlap(pixel_box(a, W, H), pixel_box(b, W, H)) > 0.2f;
}

}  // namespace

DetectorConfig palm_detector_config() {
  DetectorConfig c;
  c.anchors.strides = {8, 16, 16, 16};
  // 18 values a row: 4 for the box and 7 keypoints of 2. The scales match the 192-pixel input set
  // in the spec below.
  c.decode = BoxDecodeOptions{18, 7, 192, 192, 192, 192, 100.0f, 0.5f};
  c.spec = TensorSpec{192, 192, 0.0f, 1.0f, true, BorderMode::ZERO};
  c.nms_threshold = 0.3f;
  return c;
}

HandPipeline::HandPipeline(const HandLandmarkerOptions& options)
    : TrackedLandmarker("hand landmarker", options.running_mode, options.num_hands,
                        options.min_hand_detection_confidence),
      _options(options) {
  check_common_options("hand landmarker", options.base_options, options.num_hands, "num_hands",
                       {{"min_hand_detection_confidence", options.min_hand_detection_confidence},
                        {"min_hand_presence_confidence", options.min_hand_presence_confidence},
                        {"min_tracking_confidence", options.min_tracking_confidence}});
  const ModelBundle bundle = ModelBundle::open(options.base_options.model_asset_path);
  const int threads = options.base_options.num_threads;
  _detector = std::make_unique<DetectorStage>(
      std::make_unique<Model>(bundle, "hand_detector.tflite", threads), palm_detector_config());
  _landmarks = std::make_unique<Model>(bundle, "hand_landmarks_detector.tflite", threads);
  _landmarks->input_height();
  // Size alone cannot tell these outputs apart: both landmark sets have 63 values, and presence
  // and handedness have one each. That is why they are asked for by name.
  _out_landmarks = _landmarks->output_named("Identity", 0, kHandLandmarks * 3);
  _out_presence = _landmarks->output_named("Identity_1", 1, 1);
  _out_handedness = _landmarks->output_named("Identity_2", 2, 1);
  _out_world = _landmarks->output_named("Identity_3", 3, kHandLandmarks * 3);
}

NormRect HandPipeline::region_from_detection(const Detection& d, int W, int H) const {
  return transform_rect(rect_from_detection_box(d, 0, 2, W, H, kHalfPi), W, H, kDetectionTransform);
}

std::vector<NormRect> HandPipeline::merge(const std::vector<NormRect>& tracked,
                                          const std::vector<NormRect>& detected) const {
  return merge_keeping(tracked, detected, _options.min_tracking_confidence);
}

HandLandmarkerResult HandPipeline::landmarks(const Image& image,
                                             const std::vector<NormRect>& regions,
                                             std::vector<NormRect>& next) {
  const int W = image.cols, H = image.rows;
  const int in_w = _landmarks->input_width(), in_h = _landmarks->input_height();
  const TensorSpec spec{in_w, in_h, 0.0f, 1.0f, false, BorderMode::REPLICATE};
  HandLandmarkerResult result;
  for (const NormRect& rect : regions) {
    image_to_tensor(image, rect, spec, _landmarks->input());
    _landmarks->invoke();
    // Unlike the face flag, this output is compared as it is, without a sigmoid. The negated test
    // also skips NaN.
    if (!(_landmarks->output(_out_presence)[0] > _options.min_hand_presence_confidence)) continue;

    const float* raw = _landmarks->output(_out_landmarks);
    NormalizedLandmarks lms(kHandLandmarks);
    for (size_t i = 0; i < lms.size(); ++i) {
      lms[i].x = raw[i * 3] / in_w;
      lms[i].y = raw[i * 3 + 1] / in_h;
      // Dividing by 0.4 enlarges the depth 2.5 times: a raw 22.4 on a 224-wide input gives 0.1,
      // then 0.25.
      lms[i].z = raw[i * 3 + 2] / in_w / kDepthNormalisation;
    }
    // Must precede the duplicate test, since same_hand takes both hands as fractions of the same
    // image, not of their own regions.
    project_landmarks(lms, rect, W, H, DepthScale::RECT_WIDTH);
    bool duplicate = false;
    for (const NormalizedLandmarks& kept : result.hand_landmarks) {
      duplicate = duplicate || same_hand(lms, kept, W, H);
    }
    // The earlier region wins, so the order of regions decides which copy survives. Leaving here,
    // before anything is pushed, keeps the three result lists and next in step.
    if (duplicate) continue;

    const float* raw_world = _landmarks->output(_out_world);
    Landmarks world(kHandLandmarks);
    for (size_t i = 0; i < world.size(); ++i) {
      world[i] = Landmark{raw_world[i * 3], raw_world[i * 3 + 1], raw_world[i * 3 + 2], {}, {}};
    }
    // The model saw the region turned upright, so its world points are turned by the region's
    // rotation to match the image.
    rotate_world_landmarks(world, rect.rotation);

    // The model's score is the probability of a right hand in an unmirrored image.
    const float p = _landmarks->output(_out_handedness)[0];
    // The score belongs to the chosen side: p = 0.2 gives Left with 0.8. Exactly 0.5 counts as
    // Right.
    Category side =
        p >= 0.5f ? Category{0, p, "Right", "Right"} : Category{1, 1.0f - p, "Left", "Left"};

    // Reads lms, so it has to run before the move on the next line.
    next.push_back(transform_rect(hand_landmarks_to_rect(lms, W, H), W, H, kTrackingTransform));
    result.hand_landmarks.push_back(std::move(lms));
    result.hand_world_landmarks.push_back(std::move(world));
    result.handedness.push_back({std::move(side)});
  }
  return result;
}

// Callers get the pipeline through its interface; a TaskError from the constructor passes straight
// to them.
std::unique_ptr<HandLandmarker> HandLandmarker::create_from_options(
    const HandLandmarkerOptions& options) {
  return std::make_unique<HandPipeline>(options);
}

}  // namespace vision::tasks
