#include "vision/tasks/image_to_tensor.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Eight output pixels at a time (3 channels of 8 bits): the same grid
// positions, weights and integer sums as the per-pixel loops below, so the
// same bytes; each pair of taps of a source row is read as one 64-bit word and
// the weights applied to both at once. Needs a source of at least 3 x 2 pixels.
#define QM_AVX2 __attribute__((target("avx2")))

// Positions off the source by more than a pixel or two sample its border, wherever they are:
// they are clamped to [kGridLow, grid_high(size)] before rounding, which keeps them in range of
// the integer grid. The bias keeps the truncating cast a floor (kGridLow > -kGridBias).
constexpr double kGridLow = -64.0;
constexpr int kGridBias = 1 << 10;
constexpr double grid_high(int size) { return (size + 2) * 32.0; }

// The two ways a row's grid positions are rounded, each as one of the
// per-pixel loops does it.
enum class Rows {
  inside,  // a row wholly inside: (row + step * i + 0.5), truncated
  clamped  // any other: the position clamped, + 0.5 + bias, floored; the taps moved to the
           // nearest edge pixel
};

// Grid positions of four pixels at `index`.
template <Rows kRows>
QM_AVX2 inline __m128i round4(__m256d row, __m256d st, __m256d index, __m256d lo, __m256d hi) {
  const __m256d half = _mm256_set1_pd(0.5);
  __m256d q = _mm256_add_pd(row, _mm256_mul_pd(st, index));
  if constexpr (kRows == Rows::clamped) {
    q = _mm256_min_pd(_mm256_max_pd(q, lo), hi);
    q = _mm256_add_pd(_mm256_add_pd(q, half), _mm256_set1_pd(kGridBias));
    return _mm_sub_epi32(_mm256_cvttpd_epi32(q), _mm_set1_epi32(kGridBias));
  } else {
    return _mm256_cvttpd_epi32(_mm256_add_pd(q, half));
  }
}

// Grid positions of pixels i..i+7. Pixels past `last` (the run's last)
// take its position, so that a short last group samples where the run does.
template <Rows kRows>
QM_AVX2 inline __m256i grid8(__m256d row, __m256d st, int i, int last, __m256d lo, __m256d hi) {
  auto at = [&](int k) { return static_cast<double>(std::min(i + k, last)); };
  const __m128i a = round4<kRows>(row, st, _mm256_set_pd(at(3), at(2), at(1), at(0)), lo, hi);
  const __m128i b = round4<kRows>(row, st, _mm256_set_pd(at(7), at(6), at(5), at(4)), lo, hi);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

// Splits grid positions into the left/top tap `p0` and the weight `f` of the
// other. Where the clamped taps would both be the same edge pixel, the tap
// pair is moved inside and `f` set so that the whole weight falls on that
// pixel: the same sums. Needs at least two pixels along the axis.
template <Rows kRows>
QM_AVX2 inline void taps8(__m256i grid, int size, __m256i& p0, __m256i& f) {
  p0 = _mm256_srai_epi32(grid, 5);
  f = _mm256_and_si256(grid, _mm256_set1_epi32(31));
  if constexpr (kRows == Rows::clamped) {
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(size - 2);
    const __m256i low = _mm256_cmpgt_epi32(zero, p0), high = _mm256_cmpgt_epi32(p0, top);
    p0 = _mm256_min_epi32(_mm256_max_epi32(p0, zero), top);
    f = _mm256_or_si256(_mm256_andnot_si256(_mm256_or_si256(low, high), f),
                        _mm256_and_si256(high, _mm256_set1_epi32(32)));
  }
}

// The tap pairs of four pixels from one source row, read at row + o[k] and
// shifted right by `shift` bits (64-bit lanes).
QM_AVX2 inline __m256i pairs4(const uint8_t* row, const int* o, __m256i shift) {
  auto word = [&](int k) {
    long long v;
    std::memcpy(&v, row + o[k], sizeof v);
    return v;
  };
  return _mm256_srlv_epi64(_mm256_set_epi64x(word(3), word(2), word(1), word(0)), shift);
}

// Output pixels [begin, end) of a row, pixel i at grid position row + step * i.
template <Rows kRows>
QM_AVX2 void warp_row_rgb_avx2(const uint8_t* base, size_t step, int src_w, int src_h, double row_x,
                               double row_y, double step_x, double step_y, int begin, int end,
                               float* dst, float scale, float offset) {
  const __m256d vrx = _mm256_set1_pd(row_x), vry = _mm256_set1_pd(row_y);
  const __m256d vsx = _mm256_set1_pd(step_x), vsy = _mm256_set1_pd(step_y);
  const __m256d lo = _mm256_set1_pd(kGridLow);
  const __m256d hi_x = _mm256_set1_pd(grid_high(src_w)), hi_y = _mm256_set1_pd(grid_high(src_h));
  const __m256i k32 = _mm256_set1_epi32(32);
  const __m256i kRound = _mm256_set1_epi32(512);
  const __m256i vstep = _mm256_set1_epi32(static_cast<int>(step)), k3 = _mm256_set1_epi32(3);
  const __m256 vscale = _mm256_set1_ps(scale), voffset = _mm256_set1_ps(offset);
  const __m256i last_pair = _mm256_set1_epi32(src_w - 2), k2 = _mm256_set1_epi32(2);
  // The two pixels of a tap pair, R0 G0 B0 R1 G1 B1 in the low six bytes of a 64-bit word, as
  // 16-bit R0 R1 G0 G1 B0 B1 0 0: one 128-bit lane's first word, or its second.
  const __m256i first = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,
                                         0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1);
  const __m256i second =
      _mm256_setr_epi8(8, -1, 11, -1, 9, -1, 12, -1, 10, -1, 13, -1, -1, -1, -1, -1, 8, -1, 11, -1,
                       9, -1, 12, -1, 10, -1, 13, -1, -1, -1, -1, -1);
  // The pairs' weights of pixels 4h + s and 4h + s + 2 into the 128-bit lanes.
  const __m256i pair_lanes[2][2] = {
      {_mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2), _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3)},
      {_mm256_setr_epi32(4, 4, 4, 4, 6, 6, 6, 6), _mm256_setr_epi32(5, 5, 5, 5, 7, 7, 7, 7)}};
  for (int i = begin; i < end; i += 8) {
    __m256i x0, y0, fx, fy;
    taps8<kRows>(grid8<kRows>(vrx, vsx, i, end - 1, lo, hi_x), src_w, x0, fx);
    taps8<kRows>(grid8<kRows>(vry, vsy, i, end - 1, lo, hi_y), src_h, y0, fy);
    const __m256i gx = _mm256_sub_epi32(k32, fx), gy = _mm256_sub_epi32(k32, fy);
    // The weights of a pair, left in the low 16 bits, right in the high.
    const __m256i top = _mm256_or_si256(_mm256_mullo_epi32(gx, gy),
                                        _mm256_slli_epi32(_mm256_mullo_epi32(fx, gy), 16));
    const __m256i bottom = _mm256_or_si256(_mm256_mullo_epi32(gx, fy),
                                           _mm256_slli_epi32(_mm256_mullo_epi32(fx, fy), 16));
    // The last pair of a row is read from two bytes before, so that no read leaves the row.
    const __m256i back = _mm256_and_si256(_mm256_cmpeq_epi32(x0, last_pair), k2);
    const __m256i at = _mm256_sub_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(y0, vstep), _mm256_mullo_epi32(x0, k3)), back);
    const __m256i bits = _mm256_slli_epi32(back, 3);
    __m128 px[8];
    for (int h = 0; h < 2; ++h) {
      const __m128i where = h ? _mm256_extracti128_si256(at, 1) : _mm256_castsi256_si128(at);
      const __m256i shift = _mm256_cvtepu32_epi64(h ? _mm256_extracti128_si256(bits, 1)
                                                    : _mm256_castsi256_si128(bits));
      alignas(16) int o[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(o), where);
      const __m256i t = pairs4(base, o, shift), b = pairs4(base + step, o, shift);
      for (int s = 0; s < 2; ++s) {
        // Pixels 4h + s and 4h + s + 2, one to a 128-bit lane.
        const int k = 4 * h + s;
        const __m256i lanes = pair_lanes[h][s];
        const __m256i order = s ? second : first;
        const __m256i acc =
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(t, order),
                                               _mm256_permutevar8x32_epi32(top, lanes)),
                             _mm256_madd_epi16(_mm256_shuffle_epi8(b, order),
                                               _mm256_permutevar8x32_epi32(bottom, lanes)));
        const __m256 v = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_add_epi32(acc, kRound), 10));
        const __m256 rgb = _mm256_add_ps(_mm256_mul_ps(v, vscale), voffset);
        px[k] = _mm256_castps256_ps128(rgb);
        px[k + 2] = _mm256_extractf128_ps(rgb, 1);
      }
    }
    // Each pixel's R, G, B and one value more, which the next pixel overwrites.
    float* d = dst + static_cast<size_t>(i) * 3;
    if (i + 8 < end) {
      for (int k = 0; k < 8; ++k) _mm_storeu_ps(d + 3 * k, px[k]);
    } else {
      float tail[25];
      for (int k = 0; k < 8; ++k) _mm_storeu_ps(tail + 3 * k, px[k]);
      std::copy(tail, tail + 3 * (end - i), d);
    }
  }
}

#undef QM_AVX2

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Bilinear sampling of `src` (C channels of T) at m * (x, y) for every output pixel of `area`,
// written as value * scale + offset to out[(y * stride + x) * C + c]. Outside the source a tap
// is the nearest edge pixel (REPLICATE) or 0 (ZERO). As in OpenCV's warps, sample positions
// lie on a 1/32 pixel grid and 8-bit sources give 8-bit results.
template <int C, class T>
void warp_bilinear(const cv::Mat& src, const cv::Matx23d& m, BorderMode border, cv::Rect area,
                   float* out, int stride, float scale, float offset, CropPath path) {
  // The vector rows index the source with 32-bit offsets and read 8 bytes at a time.
  const bool vector_rows = C == 3 && std::is_same_v<T, uint8_t> && path == CropPath::fastest &&
                           have_avx2() && src.step * static_cast<size_t>(src.rows) < (1u << 31) &&
                           src.cols >= 3 && src.rows >= 2;
  using Acc = std::conditional_t<std::is_integral_v<T>, int, float>;
  const int W = src.cols, H = src.rows;
  const bool replicate = border == BorderMode::REPLICATE;
  const double lo = kGridLow, hi_x = grid_high(W), hi_y = grid_high(H);
  // Rounds a finite position to the grid.
  auto grid = [&](double q, double hi) {
    return static_cast<int>(std::clamp(q, lo, hi) + 0.5 + kGridBias) - kGridBias;
  };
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
      if (vector_rows) {
        warp_row_rgb_avx2<Rows::inside>(base, step, W, H, row_x, row_y, step_x, step_y, 0,
                                        area.width, dst, scale, offset);
        continue;
      }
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
    // Pixels [from, to) one at a time, with the border.
    auto border_pixels = [&](int from, int to) {
      float* d = dst + static_cast<size_t>(from) * C;
      for (int i = from; i < to; ++i, d += C) {
        const double qx = row_x + step_x * i;
        const double qy = row_y + step_y * i;
        if (!(qx > lo && qx < hi_x && qy > lo && qy < hi_y)) {
          if (!std::isfinite(qx) || !std::isfinite(qy)) {
            for (int c = 0; c < C; ++c) d[c] = offset;
            continue;
          }
        }
        const int ix = grid(qx, hi_x), iy = grid(qy, hi_y);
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
            d[c] = static_cast<float>((acc[c] + 512) >> 10) * scale + offset;
          } else {
            d[c] = acc[c] * (1.0f / 1024.0f) * scale + offset;
          }
        }
      }
    };
    // The vector rows need positions finite all along: the positions are monotonic in i (each
    // step of their arithmetic is), so finite ends do.
    if (!vector_rows || !std::isfinite(row_x) || !std::isfinite(row_y) || !std::isfinite(end_x) ||
        !std::isfinite(end_y)) {
      border_pixels(0, area.width);
      continue;
    }
    // REPLICATE: the vector rows clamp the taps as the loop above does.
    if (replicate) {
      warp_row_rgb_avx2<Rows::clamped>(base, step, W, H, row_x, row_y, step_x, step_y, 0,
                                       area.width, dst, scale, offset);
      continue;
    }
    // ZERO. Monotonic positions: the ends' taps bound every pixel's.
    const int x0a = grid(row_x, hi_x) >> 5, x0b = grid(end_x, hi_x) >> 5;
    const int y0a = grid(row_y, hi_y) >> 5, y0b = grid(end_y, hi_y) >> 5;
    if (std::max(x0a, x0b) < -1 || std::min(x0a, x0b) >= W || std::max(y0a, y0b) < -1 ||
        std::min(y0a, y0b) >= H) {
      // No tap inside anywhere on the row: every pixel is the loop's value of a zero sum.
      std::fill(dst, dst + static_cast<size_t>(area.width) * C,
                static_cast<float>(0) * scale + offset);
      continue;
    }
    // The pixels whose taps all lie inside are one run [a, b); the vector rows take it.
    auto inside = [&](int i) {
      const int x0 = grid(row_x + step_x * i, hi_x) >> 5;
      const int y0 = grid(row_y + step_y * i, hi_y) >> 5;
      return x0 >= 0 && y0 >= 0 && x0 + 1 < W && y0 + 1 < H;
    };
    // First estimated from the lines of the positions, then settled by the test itself.
    double t0 = 0.0, t1 = area.width - 1;
    auto narrow = [&](double row, double d, int size) {
      const double from = -0.5, to = (size - 1) * 32.0 - 0.5;
      if (d == 0.0) {
        if (!(row >= from && row < to)) t1 = -1.0;
        return;
      }
      const double u = (from - row) / d, v = (to - row) / d;
      t0 = std::max(t0, std::min(u, v));
      t1 = std::min(t1, std::max(u, v));
    };
    narrow(row_x, step_x, W);
    narrow(row_y, step_y, H);
    int a = area.width, b = area.width;
    if (t0 <= t1) {
      a = static_cast<int>(std::ceil(t0));
      b = std::min(area.width, static_cast<int>(std::floor(t1)) + 1);
    }
    while (a < b && !inside(a)) ++a;
    while (a < b && !inside(b - 1)) --b;
    if (a < b) {
      while (a > 0 && inside(a - 1)) --a;
      while (b < area.width && inside(b)) ++b;
    } else {
      a = b = area.width;
    }
    border_pixels(0, a);
    warp_row_rgb_avx2<Rows::clamped>(base, step, W, H, row_x, row_y, step_x, step_y, a, b, dst,
                                     scale, offset);
    border_pixels(b, area.width);
  }
}

}  // namespace

CropResult image_to_tensor(const Image& rgb, const NormRect& roi, const TensorSpec& spec,
                           float* out, CropPath path) {
  check_frame(rgb);
  CropResult crop = pad_to_aspect(roi, rgb.cols, rgb.rows, spec);
  const cv::Matx23d m =
      crop_to_image_matrix(crop.rect, rgb.cols, rgb.rows, spec.width, spec.height);
  warp_bilinear<3, uint8_t>(rgb, m, spec.border, cv::Rect(0, 0, spec.width, spec.height), out,
                            spec.width, (spec.range_max - spec.range_min) / 255.0f, spec.range_min,
                            path);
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
                          1.0f, 0.0f, CropPath::portable);
  return out;
}

}  // namespace vision::tasks
