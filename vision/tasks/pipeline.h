// Building blocks the three landmarkers share: a model from a bundle member, the detector
// stage, and the merge of tracked and freshly detected regions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vision/tasks/bundle.h"
#include "vision/tasks/detection.h"
#include "vision/tasks/image_to_tensor.h"
#include "vision/tasks/landmarkers.h"
#include "vision/tasks/roi.h"
#include "vision/tflite/interpreter.h"

namespace vision::tasks {

// One network of a bundle with an NHWC image input (or any float input) and float outputs.
// Runtime errors come out as TaskError naming the bundle and the member.
class Model {
 public:
  Model(const ModelBundle& bundle, const std::string& member, int num_threads);

  const std::string& label() const { return _label; }
  const std::vector<int>& input_shape() const;
  int input_height() const;  // image models only: dimension 1 of [1, H, W, 3]
  int input_width() const;
  size_t input_size() const;
  float* input();
  void invoke();
  size_t output_count() const;
  // The output called `name`, else the one at `fallback_index`; throws when neither exists
  // or its size is not `expected_size` (when given).
  size_t output_named(const std::string& name, size_t fallback_index,
                      size_t expected_size = 0) const;
  // The only output with exactly `size` values; throws when there is none.
  size_t output_sized(size_t size) const;
  size_t output_size(size_t index) const;
  const float* output(size_t index) const;
  // invoke() computes only these outputs (and the operators they need) from now on.
  void select_outputs(const std::vector<size_t>& outputs);

 private:
  std::string _label;
  std::unique_ptr<tflite::Interpreter> _interpreter;
};

struct DetectorConfig {
  SsdAnchorOptions anchors;
  BoxDecodeOptions decode;
  TensorSpec spec;
  float nms_threshold = 0.5f;
};

// Runs a single-shot detector on the whole image: letterboxed crop, decoding, suppression.
// Detections come out in image fractions, best first.
class DetectorStage {
 public:
  DetectorStage(std::unique_ptr<Model> model, DetectorConfig config);
  std::vector<Detection> detect(const Image& rgb, float min_score);

 private:
  std::unique_ptr<Model> _model;
  DetectorConfig _config;
  std::vector<Anchor> _anchors;
  size_t _boxes_out = 0;
  size_t _scores_out = 0;
};

// Tracked regions first, then detected ones; each region replaces every listed region that it
// overlaps by more than `iou_threshold`.
std::vector<NormRect> merge_replacing(const std::vector<NormRect>& tracked,
                                      const std::vector<NormRect>& detected, float iou_threshold);
// Keeps every tracked region and adds a detected one only when it overlaps none of the listed
// regions by more than `iou_threshold`.
std::vector<NormRect> merge_keeping(const std::vector<NormRect>& tracked,
                                    const std::vector<NormRect>& detected, float iou_threshold);

// Common checks of the options every landmarker has.
void check_common_options(const std::string& task, const BaseOptions& base, int max_results,
                          const char* max_results_name,
                          std::initializer_list<std::pair<const char*, float>> confidences);

// A region the crop step must skip: zero or negative size, or not finite.
bool unusable_rect(const NormRect& r);

}  // namespace vision::tasks
