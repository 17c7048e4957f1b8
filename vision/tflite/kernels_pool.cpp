// MAX_POOL_2D over 2x2 windows at stride 2 inside the input, row by row
// (AVX-512, AVX2, portable).
// XNNPACK's operator takes the maximum of the four as max(max(b, d),
// max(c, a)) (a, b the window's top row, c, d the bottom one) with
// maxps' rule (the second operand where either is NaN or both are zeros),
// then clamps as max(min(v, hi), lo): the same operations here give its
// results bit for bit, signed zeros and NaNs included.
#include <immintrin.h>

#include "vision/tflite/kernels_internal.h"

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized reports wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vision::tflite::kernels {

namespace {

// maxps / minps on one value.
inline float max_ps(float a, float b) { return a > b ? a : b; }
inline float min_ps(float a, float b) { return a < b ? a : b; }

#define QM_AVX512 __attribute__((target("avx512f")))

QM_AVX512 void max_pool_row512(const PoolGeometry& g, const float* top, const float* bottom,
                               float* out) {
  const size_t C = static_cast<size_t>(g.c);
  const __m512 lo = _mm512_set1_ps(g.lo), hi = _mm512_set1_ps(g.hi);
  for (int x = 0; x < g.ow; ++x, top += 2 * C, bottom += 2 * C, out += C) {
    for (size_t c = 0; c < C; c += 16) {
      const __mmask16 m = lanes_below(C, c);
      const __m512 a = _mm512_maskz_loadu_ps(m, top + c), b = _mm512_maskz_loadu_ps(m, top + C + c);
      const __m512 d = _mm512_maskz_loadu_ps(m, bottom + C + c);
      const __m512 v = _mm512_max_ps(_mm512_max_ps(b, d),
                                     _mm512_max_ps(_mm512_maskz_loadu_ps(m, bottom + c), a));
      _mm512_mask_storeu_ps(out + c, m, _mm512_max_ps(_mm512_min_ps(v, hi), lo));
    }
  }
}

#undef QM_AVX512

#define QM_AVX2 __attribute__((target("avx2")))

QM_AVX2 inline __m256 pool8(__m256 a, __m256 b, __m256 c, __m256 d, __m256 lo, __m256 hi) {
  const __m256 v = _mm256_max_ps(_mm256_max_ps(b, d), _mm256_max_ps(c, a));
  return _mm256_max_ps(_mm256_min_ps(v, hi), lo);
}

QM_AVX2 void max_pool_row256(const PoolGeometry& g, const float* top, const float* bottom,
                             float* out) {
  const size_t C = static_cast<size_t>(g.c);
  const size_t whole = C / 8 * 8;
  const __m256i tail = lanes8(static_cast<int>(C - whole));
  const __m256 lo = _mm256_set1_ps(g.lo), hi = _mm256_set1_ps(g.hi);
  for (int x = 0; x < g.ow; ++x, top += 2 * C, bottom += 2 * C, out += C) {
    size_t c = 0;
    for (; c < whole; c += 8) {
      _mm256_storeu_ps(out + c,
                       pool8(_mm256_loadu_ps(top + c), _mm256_loadu_ps(top + C + c),
                             _mm256_loadu_ps(bottom + c), _mm256_loadu_ps(bottom + C + c), lo, hi));
    }
    if (c < C) {
      _mm256_maskstore_ps(
          out + c, tail,
          pool8(_mm256_maskload_ps(top + c, tail), _mm256_maskload_ps(top + C + c, tail),
                _mm256_maskload_ps(bottom + c, tail), _mm256_maskload_ps(bottom + C + c, tail), lo,
                hi));
    }
  }
}

#undef QM_AVX2

}  // namespace

void max_pool_rows(const PoolGeometry& g, const float* in, float* out, Isa isa, size_t r0,
                   size_t r1) {
  const size_t C = static_cast<size_t>(g.c);
  const size_t in_row = static_cast<size_t>(g.iw) * C, out_row = static_cast<size_t>(g.ow) * C;
  for (size_t r = r0; r < r1; ++r) {
    const size_t b = r / static_cast<size_t>(g.oh), oy = r % static_cast<size_t>(g.oh);
    const float* top = in + (b * static_cast<size_t>(g.ih) + 2 * oy) * in_row;
    const float* bottom = top + in_row;
    float* o = out + r * out_row;
    if (isa == Isa::avx512) {
      max_pool_row512(g, top, bottom, o);
      continue;
    }
    if (isa == Isa::avx2) {
      max_pool_row256(g, top, bottom, o);
      continue;
    }
    for (size_t x = 0; x < static_cast<size_t>(g.ow); ++x) {
      for (size_t c = 0; c < C; ++c) {
        const size_t i = 2 * x * C + c;
        const float v = max_ps(max_ps(top[i + C], bottom[i + C]), max_ps(bottom[i], top[i]));
        o[x * C + c] = max_ps(min_ps(v, g.hi), g.lo);
      }
    }
  }
}

}  // namespace vision::tflite::kernels
