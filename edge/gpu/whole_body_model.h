// The whole-body model as the GPU detector calls it: a person detector on the
// whole frame and a whole-body pose model on given person boxes, with the
// 133 COCO-WholeBody keypoints, their scores and a depth relative to the
// hips. Each sub-model runs through a replaceable inference session. The
// ONNX Runtime build provides the real one; tests script it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edge/gpu/inference_runtime.h"
#include "edge/gpu/rtmw_runtime.h"

namespace edge {

// The wrapper's construction arguments: the rtmw settings mode, backend and
// device, and the pose-model override (empty: the mode's own).
struct WholeBodyOptions {
  std::string mode;
  std::string backend;
  std::string device;
  std::string pose;
};

// One call of the pose model: per person 133 entries each.
struct WholeBodyPose {
  // x, y in raw pixels and the wrapper's decoded root-relative depth.
  std::vector<std::vector<std::array<double, 3>>> keypoints;
  std::vector<std::vector<double>> scores;
  // x, y in raw pixels.
  std::vector<std::vector<std::array<double, 2>>> keypoints_2d;
};

class WholeBodyModel : public InferenceSolution {
 public:
  // The person detector on the whole BGR frame: none or detections whose
  // first four values are the box corners (x1, y1, x2, y2) in raw pixels.
  virtual std::optional<std::vector<std::vector<double>>> detect(const cv::Mat& frame_bgr) = 0;
  // The pose model on the whole BGR frame and the person boxes (x1, y1, x2,
  // y2), possibly none. Each box is grown by the wrapper's padding and
  // widened to the model aspect before use.
  virtual WholeBodyPose estimate(const cv::Mat& frame_bgr,
                                 const std::vector<std::array<double, 4>>& bboxes) = 0;
  // The pose model's input (width, height).
  virtual std::pair<int, int> model_input_size() const = 0;
  // The two sub-models: every inference runs through their sessions, which
  // the GPU runtime may rebuild on another provider chain.
  InferenceTool& det_tool() { return _det; }
  InferenceTool& pose_tool() { return _pose; }
  const InferenceTool* det_model() const override { return &_det; }
  const InferenceTool* pose_model() const override { return &_pose; }

 protected:
  InferenceTool _det;
  InferenceTool _pose;
};

using WholeBodyFactory = std::function<std::unique_ptr<WholeBodyModel>(const WholeBodyOptions&)>;

}  // namespace edge
