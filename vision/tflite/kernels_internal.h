// What the kernel files share: the thread pool loop and the geometry of
// one output row.
#pragma once

#include <immintrin.h>
#include <pthreadpool.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vision/tflite/kernels.h"

namespace vision::tflite::kernels {

// Runs fn(i) for i in [0, n) on the pool (or inline without one).
template <class Fn>
void parallel_for(pthreadpool_t pool, size_t n, Fn&& fn) {
  if (!pool || n < 2) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto tramp = [](void* ctx, size_t i) { (*static_cast<std::remove_reference_t<Fn>*>(ctx))(i); };
  pthreadpool_parallelize_1d(pool, tramp, &fn, n, 0);
}

// Where one output row reads and writes: the first input row of its window,
// the window rows inside the input, and the batch's input / the row's output.
struct Row {
  int iy0, ky0, ky1;
  const float* inb;
  float* orow;
};

inline Row row_of(const ConvGeometry& g, const float* in, float* out, int b, int oy) {
  Row r;
  r.iy0 = oy * g.sh - g.pad_top;
  r.ky0 = std::max(0, -r.iy0);
  r.ky1 = std::min(g.kh, g.ih - r.iy0);
  r.inb = in + static_cast<size_t>(b) * g.ih * g.iw * g.ic;
  r.orow = out + ((static_cast<size_t>(b) * g.oh + oy) - g.out_row0) * g.ow * g.oc;
  return r;
}

// Output columns whose window lies inside the input: [first, last).
struct Inside {
  int first, last;
};
inline Inside inside_columns(const ConvGeometry& g) {
  const int first = std::min(g.ow, (g.pad_left + g.sw - 1) / g.sw);
  const int last = std::max(first, std::min(g.ow, (g.iw - g.kw + g.pad_left) / g.sw + 1));
  return {first, last};
}

using RowFn = void (*)(const ConvGeometry&, const float*, const float*, const float*, float*, int,
                       int);

// Every output row (of every batch) on the pool.
inline void for_each_row(const ConvGeometry& g, RowFn fn, const float* in, const float* w,
                         const float* bias, float* out, pthreadpool_t pool) {
  parallel_for(pool, static_cast<size_t>(g.n) * g.oh, [&](size_t r) {
    fn(g, in, w, bias, out, static_cast<int>(r / g.oh), static_cast<int>(r % g.oh));
  });
}

// How pointwise_pixels goes through a band with 16 or more outputs a
// pixel: as the shapes choose (`automatic`), or one way for benchmarks and
// tests: every panel pair for each tile of 14 pixels, or every tile (of
// about equal rows) for each panel pair. Each output sums its terms in the
// same order whichever way.
enum class PointwiseWalk { automatic, tiles_outer, panels_outer };
void pointwise_pixels_walk(const PointwiseGeometry& g, const float* in, const float* packed,
                           const float* bias, const float* residual, float* out, size_t first,
                           size_t end, PointwiseWalk walk, const uint16_t* half = nullptr);

// AVX-512 helpers of the kernels (for code compiled for AVX-512 only).

__attribute__((target("avx512f"))) inline __m512 clamp512(__m512 v, __m512 lo, __m512 hi) {
  return _mm512_min_ps(_mm512_max_ps(v, lo), hi);
}

// x where its sign bit is clear, else x * alpha (a PRELU: -0.0 takes the
// slope too), as one masked product. Where x and alpha are both NaNs the
// product is the first operand's NaN, x's as on the other paths; the
// compiler takes a multiply as commutative and puts either operand first
// (with a merge mask, the slope), so the instruction is written out.
__attribute__((target("avx512f"))) inline __m512 prelu512(__m512 v, __m512 alpha) {
  const __mmask16 neg =
      _mm512_test_epi32_mask(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN));
  __m512 r = v;
  __asm__("vmulps %[a], %[v], %[r]%{%[k]%}"
          : [r] "+v"(r)
          : [v] "v"(v), [a] "vm"(alpha), [k] "Yk"(neg));
  return r;
}

// Eight floats twice.
__attribute__((target("avx512f"))) inline __m512 twice8(const float* p) {
  return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(p))));
}

// AVX2 helpers of the kernels (for code compiled for AVX2 and more).

// Lanes [0, n) of eight (none for n <= 0, all for n >= 8), as maskload and
// maskstore take them.
__attribute__((target("avx2"))) inline __m256i lanes8(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Eight floats of which the first n are there (the others read as +0.0),
// and the first n lanes of v stored.
__attribute__((target("avx2"))) inline __m256 load_lanes(const float* p, int n) {
  if (n >= 8) return _mm256_loadu_ps(p);
  if (n <= 0) return _mm256_setzero_ps();
  return _mm256_maskload_ps(p, lanes8(n));
}
__attribute__((target("avx2"))) inline void store_lanes(float* p, int n, __m256 v) {
  if (n >= 8) {
    _mm256_storeu_ps(p, v);
  } else {
    _mm256_maskstore_ps(p, lanes8(n), v);
  }
}

__attribute__((target("avx2"))) inline __m256 clamp256(__m256 v, __m256 lo, __m256 hi) {
  return _mm256_min_ps(_mm256_max_ps(v, lo), hi);
}

// x where its sign bit is clear, else x * alpha (a PRELU: -0.0 takes the
// slope too; blendv picks by the sign bit).
__attribute__((target("avx2"))) inline __m256 prelu256(__m256 v, __m256 alpha) {
  return _mm256_blendv_ps(v, _mm256_mul_ps(v, alpha), v);
}

// The lanes of channels [c, c + 16) that lie below n.
inline __mmask16 lanes_below(size_t n, size_t c) {
  return static_cast<__mmask16>(c >= n ? 0 : n - c >= 16 ? 0xffff : (1u << (n - c)) - 1u);
}

}  // namespace vision::tflite::kernels
