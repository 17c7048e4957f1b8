// The kernel choice, and the narrow convolution (one or two output
// channels): a portable path and an AVX2+FMA path for inputs in eights.
#include "vision/tflite/kernels.h"

#include <immintrin.h>

#include <algorithm>

#include "vision/tflite/kernels_internal.h"

namespace vision::tflite::kernels {

bool cpu_has(Isa isa) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::avx2:
      return avx2;
    case Isa::avx512:
      return avx512;
  }
  return false;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::portable:
      return "portable";
    case Isa::avx2:
      return "avx2";
    case Isa::avx512:
      return "avx512";
  }
  return "?";
}

namespace {

// --- narrow convolution ---

__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// One output pixel of every output channel, window clipped to the input.
__attribute__((target("avx2,fma"))) void narrow_pixel_avx2(const ConvGeometry& g, const float* inb,
                                                           const float* w, const float* bias,
                                                           float* orow, int ox, int iy0, int ky0,
                                                           int ky1) {
  const int C = g.ic;
  const size_t wstride = static_cast<size_t>(g.kh) * g.kw * C;
  const int ix0 = ox * g.sw - g.pad_left;
  const int kx0 = std::max(0, -ix0), kx1 = std::min(g.kw, g.iw - ix0);
  for (int o = 0; o < g.oc; ++o) {
    __m256 acc = _mm256_setzero_ps();
    const float* wo = w + o * wstride;
    for (int ky = ky0; ky < ky1; ++ky) {
      const float* ip = inb + (static_cast<size_t>(iy0 + ky) * g.iw + ix0 + kx0) * C;
      const float* wp = wo + (static_cast<size_t>(ky) * g.kw + kx0) * C;
      const int n = (kx1 - kx0) * C;  // contiguous run of the row
      for (int k = 0; k < n; k += 8) {
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(ip + k), _mm256_loadu_ps(wp + k), acc);
      }
    }
    float v = hsum(acc) + (bias ? bias[o] : 0.0f);
    orow[static_cast<size_t>(ox) * g.oc + o] = std::min(std::max(v, g.lo), g.hi);
  }
}

__attribute__((target("avx2,fma"))) void narrow_row_avx2(const ConvGeometry& g, const float* in,
                                                         const float* w, const float* bias,
                                                         float* out, int b, int oy) {
  const int C = g.ic;
  const Row r = row_of(g, in, out, b, oy);
  const int iy0 = r.iy0, ky0 = r.ky0, ky1 = r.ky1;
  const float* inb = r.inb;
  float* orow = r.orow;
  const size_t wstride = static_cast<size_t>(g.kh) * g.kw * C;
  auto one = [&](int ox) { narrow_pixel_avx2(g, inb, w, bias, orow, ox, iy0, ky0, ky1); };
  const int x_in0 = std::min(g.ow, (g.pad_left + g.sw - 1) / g.sw);
  const int x_in1 = std::max(x_in0, std::min(g.ow, (g.iw - g.kw + g.pad_left) / g.sw + 1));
  const size_t step = static_cast<size_t>(g.sw) * C;
  const int n = g.kw * C;
  int ox = 0;
  for (; ox < x_in0; ++ox) one(ox);
  for (; ox + 4 <= x_in1; ox += 4) {
    const int ix0 = ox * g.sw - g.pad_left;
    for (int o = 0; o < g.oc; ++o) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      const float* wo = w + o * wstride;
      for (int ky = ky0; ky < ky1; ++ky) {
        const float* ip = inb + (static_cast<size_t>(iy0 + ky) * g.iw + ix0) * C;
        const float* wp = wo + static_cast<size_t>(ky) * g.kw * C;
        for (int k = 0; k < n; k += 8) {
          const __m256 wv = _mm256_loadu_ps(wp + k);
          a0 = _mm256_fmadd_ps(_mm256_loadu_ps(ip + k), wv, a0);
          a1 = _mm256_fmadd_ps(_mm256_loadu_ps(ip + step + k), wv, a1);
          a2 = _mm256_fmadd_ps(_mm256_loadu_ps(ip + 2 * step + k), wv, a2);
          a3 = _mm256_fmadd_ps(_mm256_loadu_ps(ip + 3 * step + k), wv, a3);
        }
      }
      const float b = bias ? bias[o] : 0.0f;
      float* op = orow + static_cast<size_t>(ox) * g.oc + o;
      op[0] = std::min(std::max(hsum(a0) + b, g.lo), g.hi);
      op[g.oc] = std::min(std::max(hsum(a1) + b, g.lo), g.hi);
      op[2 * g.oc] = std::min(std::max(hsum(a2) + b, g.lo), g.hi);
      op[3 * g.oc] = std::min(std::max(hsum(a3) + b, g.lo), g.hi);
    }
  }
  for (; ox < g.ow; ++ox) one(ox);
}

void narrow_row_plain(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                      float* out, int b, int oy) {
  const int C = g.ic;
  const Row r = row_of(g, in, out, b, oy);
  const int iy0 = r.iy0, ky0 = r.ky0, ky1 = r.ky1;
  const float* inb = r.inb;
  float* orow = r.orow;
  const size_t wstride = static_cast<size_t>(g.kh) * g.kw * C;
  for (int ox = 0; ox < g.ow; ++ox) {
    const int ix0 = ox * g.sw - g.pad_left;
    const int kx0 = std::max(0, -ix0), kx1 = std::min(g.kw, g.iw - ix0);
    for (int o = 0; o < g.oc; ++o) {
      float acc = 0;
      for (int ky = ky0; ky < ky1; ++ky) {
        const float* ip = inb + (static_cast<size_t>(iy0 + ky) * g.iw + ix0 + kx0) * C;
        const float* wp = w + o * wstride + (static_cast<size_t>(ky) * g.kw + kx0) * C;
        const int n = (kx1 - kx0) * C;
        for (int k = 0; k < n; ++k) acc += ip[k] * wp[k];
      }
      float v = acc + (bias ? bias[o] : 0.0f);
      orow[static_cast<size_t>(ox) * g.oc + o] = std::min(std::max(v, g.lo), g.hi);
    }
  }
}

}  // namespace

void narrow_conv(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                 float* out, pthreadpool_t pool, Isa isa) {
  for_each_row(g, isa != Isa::portable && g.ic % 8 == 0 ? narrow_row_avx2 : narrow_row_plain, in, w,
               bias, out, pool);
}

void narrow_conv_rows(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                      float* out, Isa isa, size_t r0, size_t r1) {
  const RowFn fn = isa != Isa::portable && g.ic % 8 == 0 ? narrow_row_avx2 : narrow_row_plain;
  for (size_t r = r0; r < r1; ++r) {
    fn(g, in, w, bias, out, static_cast<int>(r / static_cast<size_t>(g.oh)),
       static_cast<int>(r % static_cast<size_t>(g.oh)));
  }
}

}  // namespace vision::tflite::kernels
