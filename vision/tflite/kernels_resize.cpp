// Bilinear resizing by powers of two (the upsampling steps of the pose and
// palm models), AVX2+FMA, eight channels a vector, one output row at a time
// (so it runs in bands of rows like the convolutions). Weights and their
// interpolation are XNNPACK's (its results bit for bit at these factors,
// where every coordinate is exact in float): across first, then down, each
// as a + (b - a) * weight with a rounding after every operation (so the
// compiler must not fuse the multiply and the add).
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "vision/tflite/kernels_internal.h"

#pragma GCC optimize("fp-contract=off")

namespace vision::tflite::kernels {

ResizeAxis resize_axis(int in, int out, bool half_pixel) {
  ResizeAxis a;
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  for (int o = 0; o < out; ++o) {
    float x =
        half_pixel ? (static_cast<float>(o) + 0.5f) * scale - 0.5f : static_cast<float>(o) * scale;
    x = std::max(x, 0.0f);
    const int i0 = std::min(static_cast<int>(x), in - 1);
    a.first.push_back(i0);
    a.second.push_back(std::min(i0 + 1, in - 1));
    a.weight.push_back(x - static_cast<float>(i0));
  }
  return a;
}

bool resize_exact(int in, int out) {
  if (in < 1 || out < in || out % in != 0) return false;
  const int f = out / in;
  return (f & (f - 1)) == 0;
}

__attribute__((target("avx2"))) void resize_rows(const ResizeGeometry& g, const ResizeAxis& ys,
                                                 const ResizeAxis& xs, const float* in, float* out,
                                                 size_t r0, size_t r1) {
  const size_t C = static_cast<size_t>(g.c);
  for (size_t r = r0; r < r1; ++r) {
    const size_t b = r / static_cast<size_t>(g.oh);
    const size_t oy = r % static_cast<size_t>(g.oh);
    const float* inb = in + b * g.ih * g.iw * C;
    const float* top = inb + static_cast<size_t>(ys.first[oy]) * g.iw * C;
    const float* bottom = inb + static_cast<size_t>(ys.second[oy]) * g.iw * C;
    const __m256 av = _mm256_set1_ps(ys.weight[oy]);
    float* orow = out + r * g.ow * C;
    for (int ox = 0; ox < g.ow; ++ox) {
      const size_t x0 = static_cast<size_t>(xs.first[static_cast<size_t>(ox)]) * C;
      const size_t x1 = static_cast<size_t>(xs.second[static_cast<size_t>(ox)]) * C;
      const __m256 ah = _mm256_set1_ps(xs.weight[static_cast<size_t>(ox)]);
      float* op = orow + static_cast<size_t>(ox) * C;
      for (size_t c = 0; c < C; c += 8) {
        const __m256 tl = _mm256_loadu_ps(top + x0 + c), tr = _mm256_loadu_ps(top + x1 + c);
        const __m256 bl = _mm256_loadu_ps(bottom + x0 + c), br = _mm256_loadu_ps(bottom + x1 + c);
        const __m256 t = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(tr, tl), ah), tl);
        const __m256 d = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(br, bl), ah), bl);
        _mm256_storeu_ps(op + c, _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(d, t), av), t));
      }
    }
  }
}

}  // namespace vision::tflite::kernels
