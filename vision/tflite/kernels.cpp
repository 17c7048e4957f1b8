#include "vision/tflite/kernels.h"

#include <immintrin.h>
#include <pthreadpool.h>

#include <algorithm>
#include <cstring>

namespace vision::tflite::kernels {

bool cpu_has(Isa isa) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::avx2:
      return avx2;
  }
  return false;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::portable:
      return "portable";
    case Isa::avx2:
      return "avx2";
  }
  return "?";
}

namespace {

// Runs fn(i) for i in [0, n) on the pool (or inline without one).
template <class Fn>
void parallel_for(pthreadpool_t pool, size_t n, Fn&& fn) {
  if (!pool || n < 2) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto tramp = [](void* ctx, size_t i) { (*static_cast<Fn*>(ctx))(i); };
  pthreadpool_parallelize_1d(pool, tramp, &fn, n, 0);
}

// --- depthwise ---

// Where one output row reads and writes: the first input row of its window,
// the window rows inside the input, and the batch's input / the row's output.
struct Row {
  int iy0, ky0, ky1;
  const float* inb;
  float* orow;
};

Row row_of(const ConvGeometry& g, const float* in, float* out, int b, int oy) {
  Row r;
  r.iy0 = oy * g.sh - g.pad_top;
  r.ky0 = std::max(0, -r.iy0);
  r.ky1 = std::min(g.kh, g.ih - r.iy0);
  r.inb = in + static_cast<size_t>(b) * g.ih * g.iw * g.ic;
  r.orow = out + (static_cast<size_t>(b) * g.oh + oy) * g.ow * g.oc;
  return r;
}

// One output pixel, channels [c, c + 8), window clipped to the input.
__attribute__((target("avx2,fma"))) void dw_pixel_avx2(const ConvGeometry& g, const float* inb,
                                                       const float* w, __m256 vb, float* orow,
                                                       int c, int ox, int iy0, int ky0, int ky1) {
  const int C = g.ic;
  const int ix0 = ox * g.sw - g.pad_left;
  const int kx0 = std::max(0, -ix0), kx1 = std::min(g.kw, g.iw - ix0);
  __m256 acc = vb;
  for (int ky = ky0; ky < ky1; ++ky) {
    const float* ip = inb + (static_cast<size_t>(iy0 + ky) * g.iw + ix0) * C + c;
    const float* wp = w + static_cast<size_t>(ky) * g.kw * C + c;
    for (int kx = kx0; kx < kx1; ++kx) {
      acc = _mm256_fmadd_ps(_mm256_loadu_ps(ip + static_cast<size_t>(kx) * C),
                            _mm256_loadu_ps(wp + static_cast<size_t>(kx) * C), acc);
    }
  }
  acc = _mm256_min_ps(_mm256_max_ps(acc, _mm256_set1_ps(g.lo)), _mm256_set1_ps(g.hi));
  _mm256_storeu_ps(orow + static_cast<size_t>(ox) * C + c, acc);
}

// One output row. Channels in blocks of 8.
__attribute__((target("avx2,fma"))) void dw_row_avx2(const ConvGeometry& g, const float* in,
                                                     const float* w, const float* bias, float* out,
                                                     int b, int oy) {
  const int C = g.ic;
  const __m256 vlo = _mm256_set1_ps(g.lo), vhi = _mm256_set1_ps(g.hi);
  const Row r = row_of(g, in, out, b, oy);
  const int iy0 = r.iy0, ky0 = r.ky0, ky1 = r.ky1;
  const float* inb = r.inb;
  float* orow = r.orow;
  // Output columns whose window lies inside the input: [x_in0, x_in1).
  const int x_in0 = std::min(g.ow, (g.pad_left + g.sw - 1) / g.sw);
  const int x_in1 = std::max(x_in0, std::min(g.ow, (g.iw - g.kw + g.pad_left) / g.sw + 1));
  const size_t step = static_cast<size_t>(g.sw) * C;
  for (int c = 0; c < C; c += 8) {
    const __m256 vb = bias ? _mm256_loadu_ps(bias + c) : _mm256_setzero_ps();
    int ox = 0;
    for (; ox < x_in0; ++ox) dw_pixel_avx2(g, inb, w, vb, orow, c, ox, iy0, ky0, ky1);
    // Four output pixels at a time: independent accumulators.
    for (; ox + 4 <= x_in1; ox += 4) {
      const int ix0 = ox * g.sw - g.pad_left;
      __m256 a0 = vb, a1 = vb, a2 = vb, a3 = vb;
      for (int ky = ky0; ky < ky1; ++ky) {
        const float* ip = inb + (static_cast<size_t>(iy0 + ky) * g.iw + ix0) * C + c;
        const float* wp = w + static_cast<size_t>(ky) * g.kw * C + c;
        for (int kx = 0; kx < g.kw; ++kx) {
          const __m256 wv = _mm256_loadu_ps(wp + static_cast<size_t>(kx) * C);
          const float* p = ip + static_cast<size_t>(kx) * C;
          a0 = _mm256_fmadd_ps(_mm256_loadu_ps(p), wv, a0);
          a1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + step), wv, a1);
          a2 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 2 * step), wv, a2);
          a3 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 3 * step), wv, a3);
        }
      }
      float* op = orow + static_cast<size_t>(ox) * C + c;
      _mm256_storeu_ps(op, _mm256_min_ps(_mm256_max_ps(a0, vlo), vhi));
      _mm256_storeu_ps(op + C, _mm256_min_ps(_mm256_max_ps(a1, vlo), vhi));
      _mm256_storeu_ps(op + 2 * C, _mm256_min_ps(_mm256_max_ps(a2, vlo), vhi));
      _mm256_storeu_ps(op + 3 * C, _mm256_min_ps(_mm256_max_ps(a3, vlo), vhi));
    }
    for (; ox < g.ow; ++ox) dw_pixel_avx2(g, inb, w, vb, orow, c, ox, iy0, ky0, ky1);
  }
}

void dw_row_plain(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                  float* out, int b, int oy) {
  const int C = g.ic;
  const Row r = row_of(g, in, out, b, oy);
  const int iy0 = r.iy0, ky0 = r.ky0, ky1 = r.ky1;
  const float* inb = r.inb;
  float* orow = r.orow;
  for (int ox = 0; ox < g.ow; ++ox) {
    const int ix0 = ox * g.sw - g.pad_left;
    const int kx0 = std::max(0, -ix0), kx1 = std::min(g.kw, g.iw - ix0);
    float* op = orow + static_cast<size_t>(ox) * C;
    for (int c = 0; c < C; ++c) op[c] = bias ? bias[c] : 0.0f;
    for (int ky = ky0; ky < ky1; ++ky) {
      for (int kx = kx0; kx < kx1; ++kx) {
        const float* ip = inb + (static_cast<size_t>(iy0 + ky) * g.iw + ix0 + kx) * C;
        const float* wp = w + (static_cast<size_t>(ky) * g.kw + kx) * C;
        for (int c = 0; c < C; ++c) op[c] += ip[c] * wp[c];
      }
    }
    for (int c = 0; c < C; ++c) op[c] = std::min(std::max(op[c], g.lo), g.hi);
  }
}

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

using RowFn = void (*)(const ConvGeometry&, const float*, const float*, const float*, float*, int,
                       int);

// Every output row (of every batch) on the pool: the AVX2 path when asked
// for and the channels come in eights, else the portable one.
void for_each_row(const ConvGeometry& g, RowFn fast, RowFn plain, const float* in, const float* w,
                  const float* bias, float* out, pthreadpool_t pool, Isa isa) {
  const RowFn fn = isa == Isa::avx2 && g.ic % 8 == 0 ? fast : plain;
  parallel_for(pool, static_cast<size_t>(g.n) * g.oh, [&](size_t r) {
    fn(g, in, w, bias, out, static_cast<int>(r / g.oh), static_cast<int>(r % g.oh));
  });
}

}  // namespace

void depthwise(const ConvGeometry& g, const float* in, const float* w, const float* bias,
               float* out, pthreadpool_t pool, Isa isa) {
  for_each_row(g, dw_row_avx2, dw_row_plain, in, w, bias, out, pool, isa);
}

void narrow_conv(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                 float* out, pthreadpool_t pool, Isa isa) {
  for_each_row(g, narrow_row_avx2, narrow_row_plain, in, w, bias, out, pool, isa);
}

}  // namespace vision::tflite::kernels
