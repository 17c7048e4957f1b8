/*
 * Turns an image into body landmarks with two networks: a detector that proposes regions and a
 * landmark model that runs once per region. The constructor loads both and looks up the output
 * indices that landmarks() later reads. The base class calls region_from_detection() and merge()
 * on frames where the detector runs, then landmarks() on every frame. Results stay in crop
 * fractions until project_landmarks() moves them to the image, and two extra points of the same
 * output give the region for the next video frame.
 */
#include <cmath>
#include <numbers>
#include <string>

#include "vision/tasks/pipelines.h"

namespace vision::tasks {

namespace {

// As target angle this means upright: the rotation is 0 when the second alignment point lies
// straight above the first.
constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0f;
constexpr int kModelLandmarks = 39;  // 33 body points, 2 for the next region, 4 unused
constexpr int kBodyLandmarks = 33;
constexpr int kValuesPerLandmark = 5;  // x, y, z, visibility logit, presence logit
constexpr int kRefineKernel = 7;
constexpr float kRefineMinConfidence = 0.5f;
// Squares the region on its longer pixel side, then grows it by a quarter: 400 pixels become 500.
// Detected and carried regions both go through it, so the model sees the same framing either way.
constexpr RectTransform kRegionTransform{1.25f, 1.25f, 0.0f, 0.0f, true};

// Moves each landmark to the confidence-weighted centre of the heatmap around it.
void refine_from_heatmap(NormalizedLandmarks& lms, const float* heatmap, int side) {
  const int half = kRefineKernel / 2;
  for (int k = 0; k < static_cast<int>(lms.size()); ++k) {
    NormalizedLandmark& lm = lms[static_cast<size_t>(k)];
    // Casting NaN or infinity to int is undefined, so such landmarks are left as they are.
    if (!std::isfinite(lm.x) || !std::isfinite(lm.y)) continue;
    const int col = static_cast<int>(lm.x * static_cast<float>(side));
    const int row = static_cast<int>(lm.y * static_cast<float>(side));
    if (col < 0 || col >= side || row < 0 || row >= side) continue;
    float sum = 0.0f, sx = 0.0f, sy = 0.0f, best = 0.0f;
    // The window is clipped at the heatmap border, so a landmark near an edge averages fewer than
    // 7 x 7 cells.
    for (int r = std::max(0, row - half); r <= std::min(side - 1, row + half); ++r) {
      for (int c = std::max(0, col - half); c <= std::min(side - 1, col + half); ++c) {
        const float conf =
            sigmoid(heatmap[(static_cast<size_t>(r) * side + c) * kModelLandmarks + k]);
        sum += conf;
        sx += static_cast<float>(c) * conf;
        sy += static_cast<float>(r) * conf;
        best = std::max(best, conf);
      }
    }
    // A weak peak leaves the model's own coordinate in place. Otherwise, with confidence 0.6 in
    // column 10 and 0.2 in column 11, x becomes (6 + 2.2) / 0.8 = 10.25 cells, or about 0.16 for a
    // side of 64.
    if (best >= kRefineMinConfidence && sum > 0.0f) {
      lm.x = sx / sum / static_cast<float>(side);
      lm.y = sy / sum / static_cast<float>(side);
    }
  }
}

}  // namespace

// The decoding has to yield at least two keypoints per detection, because region_from_detection()
// reads keypoints 0 and 1.
DetectorConfig pose_detector_config() {
  DetectorConfig c;
  c.anchors.strides = {8, 16, 32, 32, 32};
  c.decode = BoxDecodeOptions{12, 4, 224, 224, 224, 224, 100.0f, 0.5f};
  c.spec = TensorSpec{224, 224, -1.0f, 1.0f, true, BorderMode::ZERO};
  c.nms_threshold = 0.5f;
  return c;
}

PosePipeline::PosePipeline(const PoseLandmarkerOptions& options)
    : TrackedLandmarker("pose landmarker", options.running_mode, options.num_poses,
                        options.min_pose_detection_confidence),
      _options(options) {
  check_common_options("pose landmarker", options.base_options, options.num_poses, "num_poses",
                       {{"min_pose_detection_confidence", options.min_pose_detection_confidence},
                        {"min_pose_presence_confidence", options.min_pose_presence_confidence},
                        {"min_tracking_confidence", options.min_tracking_confidence}});
  if (options.detector_interval_frames < 1) {
    throw TaskError("pose landmarker: detector_interval_frames must be at least 1, got " +
                    std::to_string(options.detector_interval_frames));
  }
  set_detector_interval(static_cast<size_t>(options.detector_interval_frames));
  const ModelBundle bundle = ModelBundle::open(options.base_options.model_asset_path);
  const int threads = options.base_options.num_threads;
  _detector = std::make_unique<DetectorStage>(
      std::make_unique<Model>(bundle, "pose_detector.tflite", threads), pose_detector_config());
  _landmarks = std::make_unique<Model>(bundle, "pose_landmarks_detector.tflite", threads);
  const size_t w = static_cast<size_t>(_landmarks->input_width());
  const size_t h = static_cast<size_t>(_landmarks->input_height());
  _out_landmarks = _landmarks->output_named("Identity", 0, kModelLandmarks * kValuesPerLandmark);
  _out_presence = _landmarks->output_named("Identity_1", 1, 1);
  _out_mask = _landmarks->output_named("Identity_2", 2, w * h);
  // No size is expected here because the side of the heatmap is only learned from the output
  // itself, just below.
  _out_heatmap = _landmarks->output_named("Identity_3", 3);
  _out_world = _landmarks->output_named("Identity_4", 4, kModelLandmarks * 3);
  const size_t cells = _landmarks->output_size(_out_heatmap) / kModelLandmarks;
  _heatmap_side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(cells))));
  // Rejects a heatmap that is not square or not a multiple of 39 values, as refine_from_heatmap()
  // indexes by this side. 64 x 64 x 39 values pass with side 64; 63 x 64 cells round to side 63
  // and throw.
  if (static_cast<size_t>(_heatmap_side * _heatmap_side) * kModelLandmarks !=
      _landmarks->output_size(_out_heatmap)) {
    throw TaskError("model " + _landmarks->label() + ": heatmap output has an unexpected size");
  }
  // Has to follow the output lookups, since it passes those indices to the model.
  set_output_segmentation_masks(options.output_segmentation_masks);
}

// The flag and the output selection change together, so landmarks() reads the mask only when
// invoke() computes it. After close() the model is gone and only the flag is stored.
bool PosePipeline::set_output_segmentation_masks(bool on) {
  _options.output_segmentation_masks = on;
  std::vector<size_t> outputs = {_out_landmarks, _out_presence, _out_heatmap, _out_world};
  if (on) outputs.push_back(_out_mask);
  if (_landmarks) _landmarks->select_outputs(outputs);
  return true;
}

// Keypoint 0 is the centre and keypoint 1 sets size and direction; the detection's box is not
// used.
NormRect PosePipeline::region_from_detection(const Detection& d, int W, int H) const {
  NormRect r = rect_from_alignment_points(d.keypoints.at(0), d.keypoints.at(1), W, H, kHalfPi);
  return transform_rect(r, W, H, kRegionTransform);
}

std::vector<NormRect> PosePipeline::merge(const std::vector<NormRect>& tracked,
                                          const std::vector<NormRect>& detected) const {
  // min_tracking_confidence acts as an overlap limit here, not as a score. A fresh region wins
  // over a carried one that it overlaps by more than this.
  return merge_replacing(tracked, detected, _options.min_tracking_confidence);
}

PoseLandmarkerResult PosePipeline::landmarks(const Image& image,
                                             const std::vector<NormRect>& regions,
                                             std::vector<NormRect>& next) {
  const int W = image.cols, H = image.rows;
  const int in_w = _landmarks->input_width(), in_h = _landmarks->input_height();
  const TensorSpec spec{in_w, in_h, 0.0f, 1.0f, false, BorderMode::REPLICATE};
  PoseLandmarkerResult result;
  for (const NormRect& rect : regions) {
    image_to_tensor(image, rect, spec, _landmarks->input());
    _landmarks->invoke();
    // The negated test also skips a NaN score. A skipped region adds nothing to `next`, so that
    // pose is no longer tracked.
    if (!(_landmarks->output(_out_presence)[0] > _options.min_pose_presence_confidence)) continue;

    const float* raw = _landmarks->output(_out_landmarks);
    NormalizedLandmarks lms(kModelLandmarks);
    for (size_t i = 0; i < lms.size(); ++i) {
      const float* v = raw + i * kValuesPerLandmark;
      // Pixels of the model input become crop fractions: 128 of 256 gives 0.5. Depth is divided by
      // the width because it shares the scale of x.
      lms[i] =
          NormalizedLandmark{v[0] / in_w, v[1] / in_h, v[2] / in_w, sigmoid(v[3]), sigmoid(v[4])};
    }
    refine_from_heatmap(lms, _landmarks->output(_out_heatmap), _heatmap_side);
    project_landmarks(lms, rect, W, H, DepthScale::RECT_WIDTH);

    const float* raw_world = _landmarks->output(_out_world);
    Landmarks world(kBodyLandmarks);
    for (size_t i = 0; i < world.size(); ++i) {
      world[i] = Landmark{raw_world[i * 3], raw_world[i * 3 + 1], raw_world[i * 3 + 2],
                          lms[i].visibility, lms[i].presence};
    }
    // The crop was taken along the rotated region, so the world points are turned back to the
    // image's orientation.
    rotate_world_landmarks(world, rect.rotation);

    if (_options.output_segmentation_masks) {
      // Wraps the model's output without copying. The sigmoid below writes to `probs`, which has
      // its own memory, so the tensor is only read.
      cv::Mat logits(in_h, in_w, CV_32FC1, const_cast<float*>(_landmarks->output(_out_mask)));
      cv::Mat probs;
      cv::exp(-logits, probs);
      probs = 1.0f / (1.0f + probs);
      result.segmentation_masks.push_back(crop_to_image(probs, rect, W, H));
    }

    // Points 33 and 34 are already image fractions here, which is what the helper expects. If they
    // coincide the region has size zero, and frame() drops it through unusable_rect.
    NormRect following =
        rect_from_alignment_points({lms[33].x, lms[33].y}, {lms[34].x, lms[34].y}, W, H, kHalfPi);
    next.push_back(transform_rect(following, W, H, kRegionTransform));
    // Only now may the extra points go, as the next region needed them.
    lms.resize(kBodyLandmarks);
    result.pose_landmarks.push_back(std::move(lms));
    result.pose_world_landmarks.push_back(std::move(world));
  }
  return result;
}

std::unique_ptr<PoseLandmarker> PoseLandmarker::create_from_options(
    const PoseLandmarkerOptions& options) {
  return std::make_unique<PosePipeline>(options);
}

}  // namespace vision::tasks
