// The whole-body model wrapper of this program: a YOLOX person detector and
// the RTMW3D whole-body pose model, each an ONNX model run through one
// inference session built on the configured device with no fallback chain
// (the GPU runtime may rebuild them). Its behaviour toward the callers is the
// one the detector compensates for: every box is grown by 1.25 about its
// centre and widened to the model aspect, and the depth bins are decoded
// against half the input height.
//
// Model files: rtmw.weights.<mode>.{det,pose} name each file with its
// download address and pinned SHA-256; a missing file is fetched into the
// weights folder (TORCH_HOME) and checked before it is used.
#pragma once

#include <array>
#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/gpu/whole_body_model.h"

namespace edge {

// The detector input: the frame scaled by `ratio` into the top-left corner of
// a grey (114) square of the model's size.
struct Letterbox {
  cv::Mat image;
  double ratio = 1.0;
};
Letterbox letterbox(const cv::Mat& bgr, cv::Size input);

// Person boxes from the detector's outputs (dets [1, N, 5] as x1, y1, x2, y2,
// score in letterbox pixels; labels [1, N]): class 0 above `min_score`,
// taken back to frame pixels, as (x1, y1, x2, y2, score).
std::vector<std::vector<double>> decode_person_boxes(const HostTensor& dets,
                                                     const HostTensor& labels, double ratio,
                                                     double min_score);

// The pose model's view of one box: centre and size of the region after the
// padding and the aspect fix, and the affine map from the frame onto the
// model input.
struct PoseRegion {
  std::array<double, 2> center{};
  std::array<double, 2> scale{};
  cv::Mat to_input;  // 2 x 3, CV_64F
};
PoseRegion pose_region(const std::array<double, 4>& box, cv::Size input, double padding = 1.25);

// One person's keypoints from the SimCC outputs (x, y, z bins of `split`
// bins per input pixel): positions in frame pixels, the score of each
// keypoint (the mean of its x and y maxima), and the depth decoded as
// (z / (input height / 2) - 1) x Z_RANGE.
struct DecodedPose {
  std::vector<std::array<double, 3>> keypoints;
  std::vector<double> scores;
};
DecodedPose decode_simcc(const HostTensor& simcc_x, const HostTensor& simcc_y,
                         const HostTensor& simcc_z, const PoseRegion& region, cv::Size input,
                         double split = 2.0);

class Wholebody3d : public WholeBodyModel {
 public:
  // Builds both sessions (fetching missing model files first). `weights` is
  // the rtmw.weights section; throws when the mode has no entry, a file
  // cannot be had, or the runtime cannot build a session.
  Wholebody3d(GpuRuntime& runtime, const WholeBodyOptions& options, const ojson& weights,
              const std::filesystem::path& weights_dir);

  std::optional<std::vector<std::vector<double>>> detect(const cv::Mat& frame_bgr) override;
  WholeBodyPose estimate(const cv::Mat& frame_bgr,
                         const std::vector<std::array<double, 4>>& bboxes) override;
  std::pair<int, int> model_input_size() const override {
    return {_pose_in.width, _pose_in.height};
  }

 private:
  cv::Size _det_in;
  cv::Size _pose_in;
};

// The factory the detector uses by default.
WholeBodyFactory wholebody3d_factory(GpuRuntime& runtime, ojson weights,
                                     std::filesystem::path weights_dir);

}  // namespace edge
