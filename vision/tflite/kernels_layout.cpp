// TRANSPOSE of the last two dims (after merging the dims that stay
// together): [batches, rows, cols] of `inner` floats to [batches, cols,
// rows]. Values are moved, never computed, so every path gives the same
// bits. With single floats the vector paths turn 16x16 (AVX-512) or 8x8
// (AVX2) tiles in registers: one load a row and one store a column instead
// of a gather a value, the tiles at the edges loaded and stored under masks.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "vision/tflite/kernels_internal.h"

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized reports wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vision::tflite::kernels {

namespace {

// Tiles of this many rows and columns keep both the rows read and the
// columns written in the L1 cache on the portable path.
constexpr size_t kPortableTile = 32;

void transpose_portable(const TransposeGeometry& g, const float* in, float* out) {
  const size_t R = g.rows, C = g.cols, K = g.inner;
  for (size_t b = 0; b < g.batches; ++b) {
    const float* src = in + b * R * C * K;
    float* dst = out + b * R * C * K;
    for (size_t r0 = 0; r0 < R; r0 += kPortableTile) {
      const size_t r1 = std::min(R, r0 + kPortableTile);
      for (size_t c0 = 0; c0 < C; c0 += kPortableTile) {
        const size_t c1 = std::min(C, c0 + kPortableTile);
        for (size_t c = c0; c < c1; ++c) {
          float* d = dst + (c * R + r0) * K;
          if (K == 1) {
            for (size_t r = r0; r < r1; ++r) d[r - r0] = src[r * C + c];
            continue;
          }
          for (size_t r = r0; r < r1; ++r, d += K) {
            std::memcpy(d, src + (r * C + c) * K, K * sizeof(float));
          }
        }
      }
    }
  }
}

#define QM_AVX512 __attribute__((target("avx512f")))
#define QM_AVX2 __attribute__((target("avx2")))

// A 16x16 tile: rows interleaved in pairs, then in fours (each 128-bit
// lane then holds four rows of one column), then the lanes gathered across
// registers in two steps; register c ends up holding column c.
QM_AVX512 inline void transpose16(__m512 (&v)[16]) {
  __m512 t[16], u[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(v[i], v[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(v[i], v[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    u[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
    u[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  // u[4g + j], lane l: column 4l + j of rows 4g .. 4g + 3.
  for (int j = 0; j < 4; ++j) {
    const __m512 x0 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0x88);
    const __m512 x1 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0xDD);
    const __m512 y0 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0x88);
    const __m512 y1 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0xDD);
    v[j] = _mm512_shuffle_f32x4(x0, y0, 0x88);
    v[4 + j] = _mm512_shuffle_f32x4(x1, y1, 0x88);
    v[8 + j] = _mm512_shuffle_f32x4(x0, y0, 0xDD);
    v[12 + j] = _mm512_shuffle_f32x4(x1, y1, 0xDD);
  }
}

// One tile: rows [0, nr) of columns [0, nc) at src (rows C apart) to
// dst (rows R apart); a full one without masks.
template <bool Full>
QM_AVX512 inline void tile512(const float* src, size_t C, float* dst, size_t R, size_t nr,
                              size_t nc) {
  __m512 v[16];
  const __mmask16 load_mask = lanes_below(nc, 0), store_mask = lanes_below(nr, 0);
  for (size_t i = 0; i < 16; ++i) {
    if (Full) {
      v[i] = _mm512_loadu_ps(src + i * C);
    } else {
      v[i] = i < nr ? _mm512_maskz_loadu_ps(load_mask, src + i * C) : _mm512_setzero_ps();
    }
  }
  transpose16(v);
  for (size_t i = 0; i < (Full ? 16 : nc); ++i) {
    if (Full) {
      _mm512_storeu_ps(dst + i * R, v[i]);
    } else {
      _mm512_mask_storeu_ps(dst + i * R, store_mask, v[i]);
    }
  }
}

QM_AVX512 void transpose512(const TransposeGeometry& g, const float* in, float* out) {
  const size_t R = g.rows, C = g.cols;
  for (size_t b = 0; b < g.batches; ++b) {
    const float* src = in + b * R * C;
    float* dst = out + b * R * C;
    for (size_t r0 = 0; r0 < R; r0 += 16) {
      const size_t nr = std::min<size_t>(16, R - r0);
      for (size_t c0 = 0; c0 < C; c0 += 16) {
        const size_t nc = std::min<size_t>(16, C - c0);
        const float* s = src + r0 * C + c0;
        float* d = dst + c0 * R + r0;
        if (nr == 16 && nc == 16) {
          tile512<true>(s, C, d, R, nr, nc);
        } else {
          tile512<false>(s, C, d, R, nr, nc);
        }
      }
    }
  }
}

// Lanes [0, n) of eight, n clamped to 0..8, as a maskload / maskstore mask.
QM_AVX2 inline __m256i lanes8(size_t n) {
  const int k = static_cast<int>(std::min<size_t>(n, 8));
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

QM_AVX2 void transpose256(const TransposeGeometry& g, const float* in, float* out) {
  const size_t R = g.rows, C = g.cols;
  for (size_t b = 0; b < g.batches; ++b) {
    const float* src = in + b * R * C;
    float* dst = out + b * R * C;
    for (size_t r0 = 0; r0 < R; r0 += 8) {
      const size_t nr = std::min<size_t>(8, R - r0);
      const __m256i store_mask = lanes8(nr);
      for (size_t c0 = 0; c0 < C; c0 += 8) {
        const size_t nc = std::min<size_t>(8, C - c0);
        const __m256i load_mask = lanes8(nc);
        __m256 r[8];
        for (size_t i = 0; i < 8; ++i) {
          r[i] =
              i < nr ? _mm256_maskload_ps(src + (r0 + i) * C + c0, load_mask) : _mm256_setzero_ps();
        }
        // Pairs of rows interleaved, then pairs of pairs, then the halves.
        __m256 t[8], u[8];
        for (int i = 0; i < 8; i += 2) {
          t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
          t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
        }
        for (int i = 0; i < 8; i += 4) {
          u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
          u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
          u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
          u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
        }
        for (int i = 0; i < 4; ++i) {
          r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
          r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
        }
        for (size_t i = 0; i < nc; ++i) {
          _mm256_maskstore_ps(dst + (c0 + i) * R + r0, store_mask, r[i]);
        }
      }
    }
  }
}

#undef QM_AVX2
#undef QM_AVX512

}  // namespace

void transpose(const TransposeGeometry& g, const float* in, float* out, Isa isa) {
  if (g.inner == 1 && isa == Isa::avx512) return transpose512(g, in, out);
  if (g.inner == 1 && isa == Isa::avx2) return transpose256(g, in, out);
  transpose_portable(g, in, out);
}

}  // namespace vision::tflite::kernels
