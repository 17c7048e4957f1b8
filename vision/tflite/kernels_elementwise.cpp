// Element-wise operators on pixels: a binary operator on two tensors of one
// shape or on a tensor and a vector of one value per channel, and PRELU
// with one slope per channel. Each gives what XNNPACK's operators give, bit
// for bit: one rounding per operation, then the clamp.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vision/tflite/kernels_internal.h"

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized reports wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vision::tflite::kernels {

namespace {

inline float apply(BinaryOp op, float a, float b) {
  switch (op) {
    case BinaryOp::add:
      return a + b;
    case BinaryOp::sub:
      return a - b;
    case BinaryOp::mul:
      return a * b;
    case BinaryOp::div:
      return a / b;
    case BinaryOp::squared_difference: {
      const float d = a - b;
      return d * d;
    }
  }
  return 0.0f;
}

// The clamp as maxps then minps take it (the second operand where either is
// NaN or both are zeros), so that a -0.0 clamped at 0 becomes +0.0 here as
// on the vector path and in XNNPACK's operators.
inline float clamp_ps(float v, float lo, float hi) {
  v = v > lo ? v : lo;
  return v < hi ? v : hi;
}

#define QM_AVX512 __attribute__((target("avx512f")))

// Vectors a pixel whose lanes and slopes the binary kernel works out once.
constexpr size_t kHeldVectors = 8;

template <BinaryOp OP>
QM_AVX512 inline __m512 apply512(__m512 a, __m512 b) {
  if constexpr (OP == BinaryOp::add) return _mm512_add_ps(a, b);
  if constexpr (OP == BinaryOp::sub) return _mm512_sub_ps(a, b);
  if constexpr (OP == BinaryOp::mul) return _mm512_mul_ps(a, b);
  if constexpr (OP == BinaryOp::div) return _mm512_div_ps(a, b);
  const __m512 d = _mm512_sub_ps(a, b);
  return _mm512_mul_ps(d, d);
}

template <BinaryOp OP, bool SWAPPED>
QM_AVX512 inline __m512 binary_clamped(__m512 x, __m512 y, __m512 lo, __m512 hi) {
  const __m512 v = SWAPPED ? apply512<OP>(y, x) : apply512<OP>(x, y);
  return _mm512_min_ps(_mm512_max_ps(v, lo), hi);
}

// The lanes of m from p, the others +0.0: whole vectors and none without a
// masked load (with the stores alike, a quarter less time on the face
// models' padded ADDs).
QM_AVX512 inline __m512 load_lanes512(__mmask16 m, const float* p) {
  if (m == 0xffff) return _mm512_loadu_ps(p);
  if (m == 0) return _mm512_setzero_ps();
  return _mm512_maskz_loadu_ps(m, p);
}

// Rows of `channels` values: a[i] op b[i] (or b[channel] when b_per_channel).
template <BinaryOp OP, bool SWAPPED>
QM_AVX512 void binary512(const BinaryGeometry& g, const float* a, const float* b, float* out,
                         size_t first, size_t end) {
  const __m512 lo = _mm512_set1_ps(g.lo), hi = _mm512_set1_ps(g.hi);
  const size_t C = g.channels;
  // Values a pixel of a and of b holds (the rest read as +0.0), and b's
  // step from one pixel to the next.
  const size_t AC = g.a_channels ? g.a_channels : C;
  const size_t BC = g.b_per_channel || !g.b_channels ? C : g.b_channels;
  const size_t b_step = g.b_per_channel ? 0 : BC;
  const float* alpha = g.prelu_alpha;
  if (g.b_per_pixel) {
    // One value of b for all channels of a pixel.
    const size_t nv = (C + 15) / 16;
    const float* ap = a + first * C;
    float* op = out + first * C;
    for (size_t p = first; p < end; ++p, ap += C, op += C) {
      const __m512 y = _mm512_set1_ps(b[p]);
      for (size_t j = 0; j < nv; ++j) {
        const __mmask16 m = lanes_below(C, 16 * j);
        const __m512 v = binary_clamped<OP, SWAPPED>(load_lanes512(m, ap + 16 * j), y, lo, hi);
        if (m == 0xffff) {
          _mm512_storeu_ps(op + 16 * j, v);
        } else {
          _mm512_mask_storeu_ps(op + 16 * j, m, v);
        }
      }
    }
    return;
  }
  if (AC == C && b_step == C && !alpha) {
    // One shape: the pixels are one run of floats.
    const size_t n = (end - first) * C;
    const float* ap = a + first * C;
    const float* bp = b + first * C;
    float* op = out + first * C;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
#pragma GCC unroll 4
      for (size_t k = i; k < i + 64; k += 16) {
        _mm512_storeu_ps(op + k, binary_clamped<OP, SWAPPED>(_mm512_loadu_ps(ap + k),
                                                             _mm512_loadu_ps(bp + k), lo, hi));
      }
    }
    for (; i < n; i += 16) {
      const __mmask16 m = lanes_below(n, i);
      _mm512_mask_storeu_ps(op + i, m,
                            binary_clamped<OP, SWAPPED>(_mm512_maskz_loadu_ps(m, ap + i),
                                                        _mm512_maskz_loadu_ps(m, bp + i), lo, hi));
    }
    return;
  }
  const size_t nv = (C + 15) / 16;
  if (nv <= kHeldVectors) {
    // The lanes of each vector of a pixel (output, a, b) and the slopes,
    // worked out once instead of at every pixel.
    __mmask16 mo[kHeldVectors], ma[kHeldVectors], mb[kHeldVectors];
    __m512 al[kHeldVectors];
    for (size_t j = 0; j < nv; ++j) {
      mo[j] = lanes_below(C, 16 * j);
      ma[j] = lanes_below(AC, 16 * j);
      mb[j] = lanes_below(BC, 16 * j);
      al[j] = alpha ? _mm512_maskz_loadu_ps(mo[j], alpha + 16 * j) : _mm512_setzero_ps();
    }
    const float* ap = a + first * AC;
    const float* bp = b + first * b_step;
    float* op = out + first * C;
    for (size_t p = first; p < end; ++p, ap += AC, bp += b_step, op += C) {
      for (size_t j = 0; j < nv; ++j) {
        const __m512 x = load_lanes512(ma[j], ap + 16 * j);
        const __m512 y = load_lanes512(mb[j], bp + 16 * j);
        __m512 v = binary_clamped<OP, SWAPPED>(x, y, lo, hi);
        if (alpha) v = prelu512(v, al[j]);
        if (mo[j] == 0xffff) {
          _mm512_storeu_ps(op + 16 * j, v);
        } else {
          _mm512_mask_storeu_ps(op + 16 * j, mo[j], v);
        }
      }
    }
    return;
  }
  for (size_t p = first; p < end; ++p) {
    const float* ap = a + p * AC;
    const float* bp = b + p * b_step;
    float* op = out + p * C;
    for (size_t c = 0; c < C; c += 16) {
      const __mmask16 m = lanes_below(C, c);
      const __m512 x = _mm512_maskz_loadu_ps(lanes_below(AC, c), ap + c);
      const __m512 y = _mm512_maskz_loadu_ps(lanes_below(BC, c), bp + c);
      __m512 v = binary_clamped<OP, SWAPPED>(x, y, lo, hi);
      if (alpha) v = prelu512(v, _mm512_maskz_loadu_ps(m, alpha + c));
      _mm512_mask_storeu_ps(op + c, m, v);
    }
  }
}

template <BinaryOp OP>
QM_AVX512 void binary512(const BinaryGeometry& g, const float* a, const float* b, float* out,
                         size_t first, size_t end) {
  if (g.swapped) return binary512<OP, true>(g, a, b, out, first, end);
  binary512<OP, false>(g, a, b, out, first, end);
}

QM_AVX512 void prelu_pixels512(size_t channels, const float* x, const float* alpha, float* out,
                               size_t first, size_t end) {
  const size_t C = channels;
  if (C % 16 == 0 && C <= 16 * kHeldVectors) {
    // Whole vectors, the slopes held in registers instead of loaded under
    // a mask at every pixel: half the time on pixels in the L1 cache.
    __m512 a[kHeldVectors];
    for (size_t c = 0; c < C; c += 16) a[c / 16] = _mm512_loadu_ps(alpha + c);
    const float* xp = x + first * C;
    float* op = out + first * C;
    size_t p = first;
    if (64 % C == 0) {
      // Four vectors a step, their slopes the same each step.
      const size_t per = 64 / C, nv = C / 16;
      const __m512 a1 = a[1 % nv], a2 = a[2 % nv], a3 = a[3 % nv];
      for (; p + per <= end; p += per, xp += 64, op += 64) {
        _mm512_storeu_ps(op, prelu512(_mm512_loadu_ps(xp), a[0]));
        _mm512_storeu_ps(op + 16, prelu512(_mm512_loadu_ps(xp + 16), a1));
        _mm512_storeu_ps(op + 32, prelu512(_mm512_loadu_ps(xp + 32), a2));
        _mm512_storeu_ps(op + 48, prelu512(_mm512_loadu_ps(xp + 48), a3));
      }
    }
    for (; p < end; ++p, xp += C, op += C) {
#pragma GCC unroll 8
      for (size_t c = 0; c < C; c += 16) {
        _mm512_storeu_ps(op + c, prelu512(_mm512_loadu_ps(xp + c), a[c / 16]));
      }
    }
    return;
  }
  for (size_t p = first; p < end; ++p) {
    for (size_t c = 0; c < C; c += 16) {
      const __mmask16 m = lanes_below(C, c);
      const __m512 v = _mm512_maskz_loadu_ps(m, x + p * C + c);
      _mm512_mask_storeu_ps(out + p * C + c, m, prelu512(v, _mm512_maskz_loadu_ps(m, alpha + c)));
    }
  }
}

#undef QM_AVX512

#define QM_AVX2 __attribute__((target("avx2,fma")))

template <BinaryOp OP>
QM_AVX2 inline __m256 apply256(__m256 a, __m256 b) {
  if constexpr (OP == BinaryOp::add) return _mm256_add_ps(a, b);
  if constexpr (OP == BinaryOp::sub) return _mm256_sub_ps(a, b);
  if constexpr (OP == BinaryOp::mul) return _mm256_mul_ps(a, b);
  if constexpr (OP == BinaryOp::div) return _mm256_div_ps(a, b);
  const __m256 d = _mm256_sub_ps(a, b);
  return _mm256_mul_ps(d, d);
}

template <BinaryOp OP, bool SWAPPED>
QM_AVX2 inline __m256 binary_clamped256(__m256 x, __m256 y, __m256 lo, __m256 hi) {
  const __m256 v = SWAPPED ? apply256<OP>(y, x) : apply256<OP>(x, y);
  return _mm256_min_ps(_mm256_max_ps(v, lo), hi);
}

// The values of [c, c + 8) that lie below n: how many, 0..8 (load_lanes
// and store_lanes take whole vectors and none without a mask).
inline int count8(size_t n, size_t c) {
  return c >= n ? 0 : static_cast<int>(std::min<size_t>(n - c, 8));
}

// binary512's cases eight channels a vector.
template <BinaryOp OP, bool SWAPPED>
QM_AVX2 void binary256(const BinaryGeometry& g, const float* a, const float* b, float* out,
                       size_t first, size_t end) {
  const __m256 lo = _mm256_set1_ps(g.lo), hi = _mm256_set1_ps(g.hi);
  const size_t C = g.channels;
  const size_t AC = g.a_channels ? g.a_channels : C;
  const size_t BC = g.b_per_channel || !g.b_channels ? C : g.b_channels;
  const size_t b_step = g.b_per_channel ? 0 : BC;
  const float* alpha = g.prelu_alpha;
  if (g.b_per_pixel) {
    // One value of b for all channels of a pixel.
    const float* ap = a + first * C;
    float* op = out + first * C;
    for (size_t p = first; p < end; ++p, ap += C, op += C) {
      const __m256 y = _mm256_set1_ps(b[p]);
      for (size_t c = 0; c < C; c += 8) {
        const int k = count8(C, c);
        store_lanes(op + c, k, binary_clamped256<OP, SWAPPED>(load_lanes(ap + c, k), y, lo, hi));
      }
    }
    return;
  }
  if (AC == C && b_step == C && !alpha) {
    // One shape: the pixels are one run of floats.
    const size_t n = (end - first) * C;
    const float* ap = a + first * C;
    const float* bp = b + first * C;
    float* op = out + first * C;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
#pragma GCC unroll 4
      for (size_t k = i; k < i + 32; k += 8) {
        _mm256_storeu_ps(op + k, binary_clamped256<OP, SWAPPED>(_mm256_loadu_ps(ap + k),
                                                                _mm256_loadu_ps(bp + k), lo, hi));
      }
    }
    for (; i < n; i += 8) {
      const int k = count8(n, i);
      store_lanes(
          op + i, k,
          binary_clamped256<OP, SWAPPED>(load_lanes(ap + i, k), load_lanes(bp + i, k), lo, hi));
    }
    return;
  }
  if (C % 8 == 0 && AC == C && BC == C) {
    // Whole vectors (b one shape or one value a channel, the PRELU): no
    // lane counts in the loop.
    const float* ap = a + first * C;
    const float* bp = b + first * b_step;
    float* op = out + first * C;
    for (size_t p = first; p < end; ++p, ap += C, bp += b_step, op += C) {
      for (size_t c = 0; c < C; c += 8) {
        __m256 v = binary_clamped256<OP, SWAPPED>(_mm256_loadu_ps(ap + c), _mm256_loadu_ps(bp + c),
                                                  lo, hi);
        if (alpha) v = prelu256(v, _mm256_loadu_ps(alpha + c));
        _mm256_storeu_ps(op + c, v);
      }
    }
    return;
  }
  const float* ap = a + first * AC;
  const float* bp = b + first * b_step;
  float* op = out + first * C;
  for (size_t p = first; p < end; ++p, ap += AC, bp += b_step, op += C) {
    for (size_t c = 0; c < C; c += 8) {
      const int k = count8(C, c);
      __m256 v = binary_clamped256<OP, SWAPPED>(load_lanes(ap + c, count8(AC, c)),
                                                load_lanes(bp + c, count8(BC, c)), lo, hi);
      if (alpha) v = prelu256(v, load_lanes(alpha + c, k));
      store_lanes(op + c, k, v);
    }
  }
}

template <BinaryOp OP>
QM_AVX2 void binary256(const BinaryGeometry& g, const float* a, const float* b, float* out,
                       size_t first, size_t end) {
  if (g.swapped) return binary256<OP, true>(g, a, b, out, first, end);
  binary256<OP, false>(g, a, b, out, first, end);
}

QM_AVX2 void prelu_pixels256(size_t channels, const float* x, const float* alpha, float* out,
                             size_t first, size_t end) {
  const size_t C = channels;
  const float* xp = x + first * C;
  float* op = out + first * C;
  if (C % 8 == 0) {
    for (size_t p = first; p < end; ++p, xp += C, op += C) {
      for (size_t c = 0; c < C; c += 8) {
        _mm256_storeu_ps(op + c, prelu256(_mm256_loadu_ps(xp + c), _mm256_loadu_ps(alpha + c)));
      }
    }
    return;
  }
  for (size_t p = first; p < end; ++p, xp += C, op += C) {
    for (size_t c = 0; c < C; c += 8) {
      const int k = count8(C, c);
      store_lanes(op + c, k, prelu256(load_lanes(xp + c, k), load_lanes(alpha + c, k)));
    }
  }
}

#undef QM_AVX2

}  // namespace

void binary_pixels(const BinaryGeometry& g, const float* a, const float* b, float* out, Isa isa,
                   size_t first, size_t end) {
  if (isa == Isa::avx512) {
    switch (g.op) {
      case BinaryOp::add:
        return binary512<BinaryOp::add>(g, a, b, out, first, end);
      case BinaryOp::sub:
        return binary512<BinaryOp::sub>(g, a, b, out, first, end);
      case BinaryOp::mul:
        return binary512<BinaryOp::mul>(g, a, b, out, first, end);
      case BinaryOp::div:
        return binary512<BinaryOp::div>(g, a, b, out, first, end);
      case BinaryOp::squared_difference:
        return binary512<BinaryOp::squared_difference>(g, a, b, out, first, end);
    }
  }
  if (isa == Isa::avx2) {
    switch (g.op) {
      case BinaryOp::add:
        return binary256<BinaryOp::add>(g, a, b, out, first, end);
      case BinaryOp::sub:
        return binary256<BinaryOp::sub>(g, a, b, out, first, end);
      case BinaryOp::mul:
        return binary256<BinaryOp::mul>(g, a, b, out, first, end);
      case BinaryOp::div:
        return binary256<BinaryOp::div>(g, a, b, out, first, end);
      case BinaryOp::squared_difference:
        return binary256<BinaryOp::squared_difference>(g, a, b, out, first, end);
    }
  }
  const size_t C = g.channels;
  const size_t AC = g.a_channels ? g.a_channels : C;
  const size_t BC = g.b_per_channel || !g.b_channels ? C : g.b_channels;
  const size_t b_step = g.b_per_channel ? 0 : BC;
  for (size_t p = first; p < end; ++p) {
    const float* bp = b + p * b_step;
    for (size_t c = 0; c < C; ++c) {
      const float x = c < AC ? a[p * AC + c] : 0.0f;
      const float y = g.b_per_pixel ? b[p] : c < BC ? bp[c] : 0.0f;
      const float v = clamp_ps(g.swapped ? apply(g.op, y, x) : apply(g.op, x, y), g.lo, g.hi);
      out[p * C + c] = g.prelu_alpha && std::signbit(v) ? v * g.prelu_alpha[c] : v;
    }
  }
}

void prelu_pixels(size_t channels, const float* x, const float* alpha, float* out, Isa isa,
                  size_t first, size_t end) {
  if (isa == Isa::avx512) return prelu_pixels512(channels, x, alpha, out, first, end);
  if (isa == Isa::avx2) return prelu_pixels256(channels, x, alpha, out, first, end);
  for (size_t i = first * channels; i < end * channels; ++i) {
    const float v = x[i];
    out[i] = std::signbit(v) ? v * alpha[i % channels] : v;
  }
}

}  // namespace vision::tflite::kernels
