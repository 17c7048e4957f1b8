// The crop in front of every model: a rotated region of the RGB image, warped to the model's
// input size, optionally letterboxed to keep its aspect, mapped to the model's value range.
#pragma once

#include "vision/tasks/landmarkers.h"
#include "vision/tasks/roi.h"

namespace vision::tasks {

enum class BorderMode { ZERO, REPLICATE };

struct TensorSpec {
  int width = 0;
  int height = 0;
  float range_min = 0.0f;
  float range_max = 1.0f;
  bool keep_aspect = false;
  BorderMode border = BorderMode::REPLICATE;
};

struct CropResult {
  NormRect rect;  // the region actually cropped (enlarged when letterboxed)
  Letterbox padding;
};

// Throws TaskError unless the frame is a non-empty CV_8UC3 image.
void check_frame(const Image& image);

// The sampling code: vector rows where the CPU has AVX2 (the same bytes), or one pixel at a
// time (for comparisons).
enum class CropPath { fastest, portable };

// Writes width x height x 3 floats (row-major, R, G, B) to `out`. Output pixel (i, j) samples
// the source at c + R(rotation) * ((i / width - 0.5) * w, (j / height - 0.5) * h) in pixels,
// bilinearly, source pixel centres at integer coordinates. Runs on the calling thread only, so
// it never competes with the inference threads.
CropResult image_to_tensor(const Image& rgb, const NormRect& roi, const TensorSpec& spec,
                           float* out, CropPath path = CropPath::fastest);

// The 2x3 matrix that maps crop pixels (u, v), 0..size, to image pixels.
cv::Matx23d crop_to_image_matrix(const NormRect& rect, int image_w, int image_h, int crop_w,
                                 int crop_h);

// Pastes a crop-sized float map (CV_32FC1, e.g. a mask) back onto an image-sized CV_32FC1 map
// of zeros, bilinearly through the rect; image pixels outside the rect stay 0.
cv::Mat crop_to_image(const cv::Mat& crop_map, const NormRect& rect, int image_w, int image_h);

}  // namespace vision::tasks
