/*
 * Wraps one interpreter per model of a bundle, runs a detector on top of it and merges the
 * resulting regions with tracked ones. DetectorStage takes its input size and anchors from the
 * model, then for each frame crops into the input buffer, invokes, decodes, suppresses overlaps
 * and undoes the letterbox. Interpreter exceptions at load and invoke become TaskErrors that carry
 * the model's label. The remaining helpers check options and region geometry.
 */
#include "vision/tasks/pipeline.h"

#include <cmath>

namespace vision::tasks {

Model::Model(const ModelBundle& bundle, const std::string& member, int num_threads)
    : _label(bundle.path() + ": " + member) {
  std::vector<uint8_t> bytes = bundle.member(member);
  try {
    _interpreter = tflite::Interpreter::from_buffer(std::move(bytes), num_threads, _label);
  } catch (const std::exception& e) {
    throw TaskError("model " + _label + " cannot be loaded: " + e.what());
  }
  // One input is required because the accessors below read input 0 only.
  if (_interpreter->input_count() != 1 || _interpreter->output_count() == 0) {
    throw TaskError("model " + _label +
                    " has an unexpected interface: " + std::to_string(_interpreter->input_count()) +
                    " inputs, " + std::to_string(_interpreter->output_count()) + " outputs");
  }
}

const std::vector<int>& Model::input_shape() const { return _interpreter->input_info(0).shape; }

int Model::input_height() const {
  const std::vector<int>& s = input_shape();
  // Checked here rather than in the constructor, so a model with another input layout can still be
  // loaded and used through input_size and input.
  if (s.size() != 4 || s[0] != 1 || s[3] != 3 || s[1] <= 0 || s[2] <= 0) {
    throw TaskError("model " + _label + " does not take one RGB image of shape [1, H, W, 3]");
  }
  return s[1];
}

int Model::input_width() const {
  // Called for its shape check alone, which makes index 2 valid below.
  input_height();
  return input_shape()[2];
}

size_t Model::input_size() const { return _interpreter->input_info(0).element_count(); }

float* Model::input() { return _interpreter->input_data(0); }

void Model::invoke() {
  try {
    _interpreter->invoke();
  } catch (const std::exception& e) {
    throw TaskError("model " + _label + " failed: " + e.what());
  }
}

size_t Model::output_count() const { return _interpreter->output_count(); }

// Looks the output up by name and uses fallback_index when the name is unknown (negative index).
// An expected_size of 0 skips the size check.
size_t Model::output_named(const std::string& name, size_t fallback_index,
                           size_t expected_size) const {
  int index = _interpreter->output_index(name);
  size_t i = index >= 0 ? static_cast<size_t>(index) : fallback_index;
  if (i >= output_count()) {
    throw TaskError("model " + _label + " has no output " + name);
  }
  if (expected_size != 0 && output_size(i) != expected_size) {
    throw TaskError("model " + _label + ": output " + name + " has " +
                    std::to_string(output_size(i)) + " values, expected " +
                    std::to_string(expected_size));
  }
  return i;
}

// Returns the first match, so a size identifies an output only if no earlier one shares it.
size_t Model::output_sized(size_t size) const {
  for (size_t i = 0; i < output_count(); ++i) {
    if (output_size(i) == size) return i;
  }
  throw TaskError("model " + _label + " has no output of " + std::to_string(size) + " values");
}

size_t Model::output_size(size_t index) const {
  return _interpreter->output_info(index).element_count();
}

const float* Model::output(size_t index) const { return _interpreter->output_data(index); }

void Model::select_outputs(const std::vector<size_t>& outputs) {
  _interpreter->select_outputs(outputs);
}

DetectorStage::DetectorStage(std::unique_ptr<Model> model, DetectorConfig config)
    : _model(std::move(model)), _config(std::move(config)) {
  // The model's size overrides whatever the config held, and must be set before the anchors are
  // generated from it.
  _config.spec.height = _model->input_height();
  _config.spec.width = _model->input_width();
  _config.anchors.input_height = _config.spec.height;
  _config.anchors.input_width = _config.spec.width;
  _anchors = generate_anchors(_config.anchors);
  const size_t n = _anchors.size();
  // Outputs are told apart by size: with 100 anchors and 16 coordinates, boxes hold 1600 values
  // and scores 100.
  _boxes_out = _model->output_sized(n * static_cast<size_t>(_config.decode.num_coords));
  _scores_out = _model->output_sized(n);
  _model->select_outputs({_boxes_out, _scores_out});
}

std::vector<Detection> DetectorStage::detect(const Image& rgb, float min_score) {
  CropResult crop = image_to_tensor(rgb, NormRect{}, _config.spec, _model->input());
  _model->invoke();
  // A copy, so the per-call threshold leaves the stored config unchanged.
  BoxDecodeOptions decode = _config.decode;
  decode.min_score = min_score;
  std::vector<Detection> found =
      decode_detections(_model->output(_boxes_out), _model->output(_scores_out), _anchors, decode);
  std::vector<Detection> kept = weighted_nms(std::move(found), _config.nms_threshold);
  // Boxes are still relative to the padded crop; the padding of this same crop takes them back to
  // the frame.
  for (Detection& d : kept) d = remove_letterbox(std::move(d), crop.padding);
  return kept;
}

std::vector<NormRect> merge_replacing(const std::vector<NormRect>& tracked,
                                      const std::vector<NormRect>& detected, float iou_threshold) {
  std::vector<NormRect> out;
  auto add = [&](const NormRect& r) {
    std::erase_if(out, [&](const NormRect& o) { return rect_iou(o, r) > iou_threshold; });
    out.push_back(r);
  };
  for (const NormRect& r : tracked) add(r);
  for (const NormRect& r : detected) add(r);
  return out;
}

// Earlier rects win: a detection is dropped if it overlaps a tracked rect or a detection already
// accepted. Tracked rects are not compared with each other.
std::vector<NormRect> merge_keeping(const std::vector<NormRect>& tracked,
                                    const std::vector<NormRect>& detected, float iou_threshold) {
  std::vector<NormRect> out = tracked;
  for (const NormRect& r : detected) {
    bool overlaps = false;
    for (const NormRect& o : out) overlaps = overlaps || rect_iou(o, r) > iou_threshold;
    if (!overlaps) out.push_back(r);
  }
  return out;
}

void check_common_options(const std::string& task, const BaseOptions& base, int max_results,
                          const char* max_results_name,
                          std::initializer_list<std::pair<const char*, float>> confidences) {
  if (base.model_asset_path.empty()) {
    throw TaskError(task + ": base_options.model_asset_path is empty");
  }
  if (max_results < 1) {
    throw TaskError(task + ": " + max_results_name + " must be at least 1, got " +
                    std::to_string(max_results));
  }
  if (base.num_threads < 1) {
    throw TaskError(task + ": base_options.num_threads must be at least 1, got " +
                    std::to_string(base.num_threads));
  }
  for (const auto& [name, value] : confidences) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(value >= 0.0f && value <= 1.0f)) {
      throw TaskError(task + ": " + name + " must lie in 0..1, got " + std::to_string(value));
    }
  }
}

bool unusable_rect(const NormRect& r) {
  // NaN sizes fail the comparisons, but infinite ones pass them and need isfinite.
  return !(r.width > 0.0f && r.height > 0.0f && std::isfinite(r.x_center) &&
           std::isfinite(r.y_center) && std::isfinite(r.width) && std::isfinite(r.height) &&
           std::isfinite(r.rotation));
}

}  // namespace vision::tasks
