#include "vision/tasks/image_to_tensor.h"

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

namespace vision::tasks {

namespace {

// Enlarges the region to the tensor's aspect and says how much of the tensor is padding.
CropResult pad_to_aspect(const NormRect& roi, int image_w, int image_h, const TensorSpec& spec) {
  CropResult out{roi, {}};
  if (!spec.keep_aspect) return out;
  const float w = roi.width * static_cast<float>(image_w);
  const float h = roi.height * static_cast<float>(image_h);
  if (w <= 0.0f || h <= 0.0f) return out;
  const float tensor_aspect = static_cast<float>(spec.height) / static_cast<float>(spec.width);
  const float roi_aspect = h / w;
  if (tensor_aspect > roi_aspect) {
    const float pad = (1.0f - roi_aspect / tensor_aspect) / 2.0f;
    out.padding.top = out.padding.bottom = pad;
    out.rect.height = w * tensor_aspect / static_cast<float>(image_h);
  } else {
    const float pad = (1.0f - tensor_aspect / roi_aspect) / 2.0f;
    out.padding.left = out.padding.right = pad;
    out.rect.width = h / tensor_aspect / static_cast<float>(image_w);
  }
  return out;
}

}  // namespace

void check_frame(const Image& image) {
  if (image.empty() || image.type() != CV_8UC3) {
    throw TaskError("image must be a non-empty 8-bit RGB image (CV_8UC3), got type " +
                    std::to_string(image.type()) + " with size " + std::to_string(image.cols) +
                    "x" + std::to_string(image.rows));
  }
}

cv::Matx23d crop_to_image_matrix(const NormRect& rect, int image_w, int image_h, int crop_w,
                                 int crop_h) {
  const double w = static_cast<double>(rect.width) * image_w;
  const double h = static_cast<double>(rect.height) * image_h;
  const double cx = static_cast<double>(rect.x_center) * image_w;
  const double cy = static_cast<double>(rect.y_center) * image_h;
  const double c = std::cos(static_cast<double>(rect.rotation));
  const double s = std::sin(static_cast<double>(rect.rotation));
  const double ax = w / crop_w, ay = h / crop_h;
  return {c * ax, -s * ay, cx - 0.5 * c * w + 0.5 * s * h,
          s * ax, c * ay,  cy - 0.5 * s * w - 0.5 * c * h};
}

CropResult image_to_tensor(const Image& rgb, const NormRect& roi, const TensorSpec& spec,
                           float* out, cv::Mat& scratch) {
  check_frame(rgb);
  CropResult crop = pad_to_aspect(roi, rgb.cols, rgb.rows, spec);
  const cv::Matx23d m =
      crop_to_image_matrix(crop.rect, rgb.cols, rgb.rows, spec.width, spec.height);
  const int border = spec.border == BorderMode::ZERO ? cv::BORDER_CONSTANT : cv::BORDER_REPLICATE;
  cv::warpAffine(rgb, scratch, cv::Mat(m), cv::Size(spec.width, spec.height),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, border, cv::Scalar::all(0));
  cv::Mat tensor(spec.height, spec.width, CV_32FC3, out);
  scratch.convertTo(tensor, CV_32F, (spec.range_max - spec.range_min) / 255.0, spec.range_min);
  return crop;
}

}  // namespace vision::tasks
