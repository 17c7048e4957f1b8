#include "vision/tasks/image_to_tensor.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>
#include <type_traits>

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

namespace {

// Bilinear sampling of `src` (C channels of T) at m * (x, y) for every output pixel of `area`,
// written as value * scale + offset to out[(y * stride + x) * C + c]. Outside the source a tap
// is the nearest edge pixel (REPLICATE) or 0 (ZERO). As in OpenCV's warps, sample positions
// lie on a 1/32 pixel grid and 8-bit sources give 8-bit results.
template <int C, class T>
void warp_bilinear(const cv::Mat& src, const cv::Matx23d& m, BorderMode border, cv::Rect area,
                   float* out, int stride, float scale, float offset) {
  using Acc = std::conditional_t<std::is_integral_v<T>, int, float>;
  const int W = src.cols, H = src.rows;
  const bool replicate = border == BorderMode::REPLICATE;
  // Keeps far-off positions in range of the integer grid; they all sample the border.
  const double lo = -64.0, hi_x = (W + 2) * 32.0, hi_y = (H + 2) * 32.0;
  constexpr int kBias = 1 << 10;
  const uint8_t* base = src.data;
  const size_t step = src.step;
  for (int y = area.y; y < area.y + area.height; ++y) {
    const double row_x = (m(0, 0) * area.x + m(0, 1) * y + m(0, 2)) * 32.0;
    const double row_y = (m(1, 0) * area.x + m(1, 1) * y + m(1, 2)) * 32.0;
    const double step_x = m(0, 0) * 32.0, step_y = m(1, 0) * 32.0;
    float* dst = out + (static_cast<size_t>(y) * stride + area.x) * C;
    // A row whose both ends sample inside the source samples inside all along: no checks.
    const double end_x = row_x + step_x * (area.width - 1);
    const double end_y = row_y + step_y * (area.width - 1);
    const double max_x = (W - 1) * 32.0 - 1.0, max_y = (H - 1) * 32.0 - 1.0;
    if (std::min(row_x, end_x) >= 0.0 && std::max(row_x, end_x) < max_x &&
        std::min(row_y, end_y) >= 0.0 && std::max(row_y, end_y) < max_y) {
      for (int i = 0; i < area.width; ++i, dst += C) {
        const int ix = static_cast<int>(row_x + step_x * i + 0.5);
        const int iy = static_cast<int>(row_y + step_y * i + 0.5);
        const int fx = ix & 31, fy = iy & 31;
        const Acc w00 = static_cast<Acc>((32 - fx) * (32 - fy)),
                  w10 = static_cast<Acc>(fx * (32 - fy));
        const Acc w01 = static_cast<Acc>((32 - fx) * fy), w11 = static_cast<Acc>(fx * fy);
        const T* p0 = reinterpret_cast<const T*>(base + step * (iy >> 5)) + (ix >> 5) * C;
        const T* p1 = reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(p0) + step);
        for (int c = 0; c < C; ++c) {
          const Acc acc = w00 * p0[c] + w10 * p0[C + c] + w01 * p1[c] + w11 * p1[C + c];
          if constexpr (std::is_integral_v<T>) {
            dst[c] = static_cast<float>((acc + 512) >> 10) * scale + offset;
          } else {
            dst[c] = acc * (1.0f / 1024.0f) * scale + offset;
          }
        }
      }
      continue;
    }
    for (int i = 0; i < area.width; ++i, dst += C) {
      const double qx = row_x + step_x * i;
      const double qy = row_y + step_y * i;
      if (!(qx > lo && qx < hi_x && qy > lo && qy < hi_y)) {
        if (!std::isfinite(qx) || !std::isfinite(qy)) {
          for (int c = 0; c < C; ++c) dst[c] = offset;
          continue;
        }
      }
      // Rounds to the grid; the bias keeps the truncating cast a floor (lo > -kBias).
      const int ix = static_cast<int>(std::clamp(qx, lo, hi_x) + 0.5 + kBias) - kBias;
      const int iy = static_cast<int>(std::clamp(qy, lo, hi_y) + 0.5 + kBias) - kBias;
      const int x0 = ix >> 5, y0 = iy >> 5;  // floor division by 32
      const int fx = ix & 31, fy = iy & 31;
      const Acc w[4] = {static_cast<Acc>((32 - fx) * (32 - fy)), static_cast<Acc>(fx * (32 - fy)),
                        static_cast<Acc>((32 - fx) * fy), static_cast<Acc>(fx * fy)};
      Acc acc[C] = {};
      if (x0 >= 0 && y0 >= 0 && x0 + 1 < W && y0 + 1 < H) {
        const T* p0 = reinterpret_cast<const T*>(base + step * y0) + x0 * C;
        const T* p1 = reinterpret_cast<const T*>(base + step * (y0 + 1)) + x0 * C;
        for (int c = 0; c < C; ++c) {
          acc[c] = w[0] * p0[c] + w[1] * p0[C + c] + w[2] * p1[c] + w[3] * p1[C + c];
        }
      } else {
        for (int k = 0; k < 4; ++k) {
          int px = x0 + (k & 1), py = y0 + (k >> 1);
          if (replicate) {
            px = std::clamp(px, 0, W - 1);
            py = std::clamp(py, 0, H - 1);
          } else if (px < 0 || py < 0 || px >= W || py >= H) {
            continue;
          }
          const T* p = reinterpret_cast<const T*>(base + step * py) + px * C;
          for (int c = 0; c < C; ++c) acc[c] += w[k] * p[c];
        }
      }
      for (int c = 0; c < C; ++c) {
        if constexpr (std::is_integral_v<T>) {
          dst[c] = static_cast<float>((acc[c] + 512) >> 10) * scale + offset;
        } else {
          dst[c] = acc[c] * (1.0f / 1024.0f) * scale + offset;
        }
      }
    }
  }
}

}  // namespace

CropResult image_to_tensor(const Image& rgb, const NormRect& roi, const TensorSpec& spec,
                           float* out) {
  check_frame(rgb);
  CropResult crop = pad_to_aspect(roi, rgb.cols, rgb.rows, spec);
  const cv::Matx23d m =
      crop_to_image_matrix(crop.rect, rgb.cols, rgb.rows, spec.width, spec.height);
  warp_bilinear<3, uint8_t>(rgb, m, spec.border, cv::Rect(0, 0, spec.width, spec.height), out,
                            spec.width, (spec.range_max - spec.range_min) / 255.0f, spec.range_min);
  return crop;
}

cv::Mat crop_to_image(const cv::Mat& crop_map, const NormRect& rect, int image_w, int image_h) {
  cv::Mat out = cv::Mat::zeros(image_h, image_w, CV_32FC1);
  const cv::Matx23d forward =
      crop_to_image_matrix(rect, image_w, image_h, crop_map.cols, crop_map.rows);
  cv::Matx23d inverse;
  cv::invertAffineTransform(forward, inverse);
  // Only the image pixels the rect covers can be non-zero.
  double x0 = image_w, y0 = image_h, x1 = 0, y1 = 0;
  for (cv::Point2d corner :
       {cv::Point2d(0, 0), cv::Point2d(crop_map.cols, 0), cv::Point2d(0, crop_map.rows),
        cv::Point2d(crop_map.cols, crop_map.rows)}) {
    const cv::Vec3d c(corner.x, corner.y, 1.0);
    const cv::Vec2d p = forward * c;
    x0 = std::min(x0, p[0]);
    y0 = std::min(y0, p[1]);
    x1 = std::max(x1, p[0]);
    y1 = std::max(y1, p[1]);
  }
  if (!(x0 <= x1 && y0 <= y1)) return out;
  const cv::Rect area =
      cv::Rect(
          cv::Point(static_cast<int>(std::floor(x0)) - 1, static_cast<int>(std::floor(y0)) - 1),
          cv::Point(static_cast<int>(std::ceil(x1)) + 2, static_cast<int>(std::ceil(y1)) + 2)) &
      cv::Rect(0, 0, image_w, image_h);
  warp_bilinear<1, float>(crop_map, inverse, BorderMode::ZERO, area, out.ptr<float>(), image_w,
                          1.0f, 0.0f);
  return out;
}

}  // namespace vision::tasks
