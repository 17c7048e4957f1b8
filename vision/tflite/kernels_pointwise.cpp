// 1x1 convolutions as matrix products, AVX-512: output channels in panels of
// 16 (packed at load: for each input channel, the panel's 16 weights), tiles
// of up to 14 pixels x 2 panels (28 accumulators) with each input value
// broadcast once per tile and input channel. Pixels in blocks across the
// threads; within a block every panel, so the block's inputs stay in the
// first-level cache while the weights come from the second.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "vision/tflite/kernels_internal.h"

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized reports wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vision::tflite::kernels {

namespace {

constexpr int kPanel = 16;
constexpr int kTileRows = 14;

#define QM_AVX512 __attribute__((target("avx512f")))

QM_AVX512 inline __m512 clamp512(__m512 v, __m512 lo, __m512 hi) {
  return _mm512_min_ps(_mm512_max_ps(v, lo), hi);
}

// Eight floats twice.
QM_AVX512 inline __m512 twice8(const float* p) {
  return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(p))));
}

struct Tile {
  const float* in;      // first row of the tile's inputs
  const float* packed;  // first panel of the tile
  const float* bias;    // of the first panel's channels, or null
  const float* residual;
  float* out;
  __mmask16 last;  // lanes of the last panel that are real channels
};

// R pixels x NP panels.
template <int R, int NP>
QM_AVX512 void pw_tile(const PointwiseGeometry& g, const Tile& t) {
  const int K = g.ic;
  const __m512 lo = _mm512_set1_ps(g.lo), hi = _mm512_set1_ps(g.hi);
  const __m512 res_lo = _mm512_set1_ps(g.res_lo), res_hi = _mm512_set1_ps(g.res_hi);
  const size_t panel_floats = static_cast<size_t>(K) * kPanel;
  __m512 acc[R][NP];
#pragma GCC unroll 2
  for (int p = 0; p < NP; ++p) {
    const __mmask16 m = p == NP - 1 ? t.last : 0xffff;
    const __m512 b = t.bias ? _mm512_maskz_loadu_ps(m, t.bias + p * kPanel) : _mm512_setzero_ps();
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) acc[r][p] = b;
  }
  const float* w = t.packed;
  for (int k = 0; k < K; ++k, w += kPanel) {
    __m512 wv[NP];
#pragma GCC unroll 2
    for (int p = 0; p < NP; ++p) wv[p] = _mm512_load_ps(w + p * panel_floats);
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
      const __m512 a = _mm512_set1_ps(t.in[static_cast<size_t>(r) * K + k]);
#pragma GCC unroll 2
      for (int p = 0; p < NP; ++p) acc[r][p] = _mm512_fmadd_ps(a, wv[p], acc[r][p]);
    }
  }
#pragma GCC unroll 14
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (int p = 0; p < NP; ++p) {
      const __mmask16 m = p == NP - 1 ? t.last : 0xffff;
      const size_t at = static_cast<size_t>(r) * g.oc + p * kPanel;
      __m512 v = clamp512(acc[r][p], lo, hi);
      if (t.residual) {
        v = clamp512(_mm512_add_ps(v, _mm512_maskz_loadu_ps(m, t.residual + at)), res_lo, res_hi);
      }
      _mm512_mask_storeu_ps(t.out + at, m, v);
    }
  }
}

using TileFn = void (*)(const PointwiseGeometry&, const Tile&);

template <int NP, int... R>
constexpr std::array<TileFn, sizeof...(R)> tiles(std::integer_sequence<int, R...>) {
  return {pw_tile<R + 1, NP>...};
}

// Eight output channels: one vector holds two pixels' outputs (half a
// panel each would leave half of every multiply-add empty). Input values
// are broadcast as [pixel a x 8, pixel b x 8] against the eight weights
// twice; each output still sums its terms in the order of pw_tile. R pairs
// of pixels from t.in on.
template <int R>
QM_AVX512 void pw_tile_pairs8(const PointwiseGeometry& g, const Tile& t) {
  const int K = g.ic;
  const __m512 lo = _mm512_set1_ps(g.lo), hi = _mm512_set1_ps(g.hi);
  const __m512 res_lo = _mm512_set1_ps(g.res_lo), res_hi = _mm512_set1_ps(g.res_hi);
  const __m512 b = t.bias ? twice8(t.bias) : _mm512_setzero_ps();
  __m512 acc[R];
#pragma GCC unroll 14
  for (int r = 0; r < R; ++r) acc[r] = b;
  const float* w = t.packed;
  for (int k = 0; k < K; ++k, w += kPanel) {
    const __m512 wv = twice8(w);
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
      const float* x = t.in + static_cast<size_t>(2 * r) * K + k;
      const __m512 a = _mm512_mask_broadcastss_ps(_mm512_set1_ps(x[0]), 0xff00, _mm_load_ss(x + K));
      acc[r] = _mm512_fmadd_ps(a, wv, acc[r]);
    }
  }
#pragma GCC unroll 14
  for (int r = 0; r < R; ++r) {
    const size_t at = static_cast<size_t>(2 * r) * 8;
    __m512 v = clamp512(acc[r], lo, hi);
    if (t.residual)
      v = clamp512(_mm512_add_ps(v, _mm512_loadu_ps(t.residual + at)), res_lo, res_hi);
    _mm512_storeu_ps(t.out + at, v);
  }
}

template <int... R>
constexpr std::array<TileFn, sizeof...(R)> pair_tiles(std::integer_sequence<int, R...>) {
  return {pw_tile_pairs8<R + 1>...};
}

// Pixels [m0, m1) of a convolution with eight outputs, in pairs.
QM_AVX512 void pw_rows8(const PointwiseGeometry& g, const float* in, const float* packed,
                        const float* bias, const float* residual, float* out, size_t m0,
                        size_t m1) {
  static constexpr auto pairs = pair_tiles(std::make_integer_sequence<int, kTileRows>());
  static constexpr auto one = tiles<1>(std::make_integer_sequence<int, kTileRows>());
  const __mmask16 half = 0xff;
  for (size_t m = m0; m < m1;) {
    const size_t left = m1 - m;
    Tile t{in + m * g.ic, packed, bias, residual ? residual + m * 8 : nullptr, out + m * 8, half};
    if (left >= 2) {
      const int n = static_cast<int>(std::min<size_t>(kTileRows, left / 2));
      pairs[static_cast<size_t>(n - 1)](g, t);
      m += 2 * static_cast<size_t>(n);
    } else {
      one[0](g, t);
      m += 1;
    }
  }
}

// 24 output channels: a whole panel for each pixel of a pair, and the two
// pixels' last eight channels in one vector (two half-empty panels would
// waste a quarter of the multiply-adds). A pair's 48 outputs lie in one
// run: [a 0..15][a 16..23][b 0..15][b 16..23]. Order of the sums as pw_tile.
constexpr int kPairs24 = 9;  // 27 accumulators

template <int R>
QM_AVX512 void pw_tile_pairs24(const PointwiseGeometry& g, const Tile& t) {
  const int K = g.ic;
  const __m512 lo = _mm512_set1_ps(g.lo), hi = _mm512_set1_ps(g.hi);
  const __m512 res_lo = _mm512_set1_ps(g.res_lo), res_hi = _mm512_set1_ps(g.res_hi);
  const size_t panel_floats = static_cast<size_t>(K) * kPanel;
  const __m512 b0 = t.bias ? _mm512_loadu_ps(t.bias) : _mm512_setzero_ps();
  const __m512 b1 = t.bias ? twice8(t.bias + kPanel) : _mm512_setzero_ps();
  __m512 a0[R], a1[R], tail[R];
#pragma GCC unroll 9
  for (int r = 0; r < R; ++r) {
    a0[r] = a1[r] = b0;
    tail[r] = b1;
  }
  const float* w = t.packed;
  for (int k = 0; k < K; ++k, w += kPanel) {
    const __m512 w0 = _mm512_load_ps(w), w1 = twice8(w + panel_floats);
#pragma GCC unroll 9
    for (int r = 0; r < R; ++r) {
      const float* x = t.in + static_cast<size_t>(2 * r) * K + k;
      const __m512 xa = _mm512_set1_ps(x[0]);
      a0[r] = _mm512_fmadd_ps(xa, w0, a0[r]);
      a1[r] = _mm512_fmadd_ps(_mm512_set1_ps(x[K]), w0, a1[r]);
      tail[r] =
          _mm512_fmadd_ps(_mm512_mask_broadcastss_ps(xa, 0xff00, _mm_load_ss(x + K)), w1, tail[r]);
    }
  }
  auto put = [&](float* out, const float* res, __m512 v, __mmask16 m) QM_AVX512 {
    v = clamp512(v, lo, hi);
    if (res) v = clamp512(_mm512_add_ps(v, _mm512_maskz_loadu_ps(m, res)), res_lo, res_hi);
    _mm512_mask_storeu_ps(out, m, v);
  };
#pragma GCC unroll 9
  for (int r = 0; r < R; ++r) {
    const size_t at = static_cast<size_t>(2 * r) * 24;
    const float* res = t.residual ? t.residual + at : nullptr;
    put(t.out + at, res, a0[r], 0xffff);
    put(t.out + at + 24, res ? res + 24 : nullptr, a1[r], 0xffff);
    // The tail vector's halves go to a's channels 16..23 and b's 16..23.
    put(t.out + at + 16, res ? res + 16 : nullptr, tail[r], 0x00ff);
    const __m512 high = _mm512_shuffle_f32x4(tail[r], tail[r], _MM_SHUFFLE(1, 0, 3, 2));
    put(t.out + at + 40, res ? res + 40 : nullptr, high, 0x00ff);
  }
}

template <int... R>
constexpr std::array<TileFn, sizeof...(R)> pair24_tiles(std::integer_sequence<int, R...>) {
  return {pw_tile_pairs24<R + 1>...};
}

// Pixels [m0, m1) of a convolution with 24 outputs, in pairs.
QM_AVX512 void pw_rows24(const PointwiseGeometry& g, const float* in, const float* packed,
                         const float* bias, const float* residual, float* out, size_t m0,
                         size_t m1) {
  static constexpr auto pairs = pair24_tiles(std::make_integer_sequence<int, kPairs24>());
  static constexpr auto two = tiles<2>(std::make_integer_sequence<int, kTileRows>());
  for (size_t m = m0; m < m1;) {
    const size_t left = m1 - m;
    Tile t{in + m * g.ic, packed, bias, residual ? residual + m * 24 : nullptr,
           out + m * 24,  0x00ff};
    if (left >= 2) {
      const int n = static_cast<int>(std::min<size_t>(kPairs24, left / 2));
      pairs[static_cast<size_t>(n - 1)](g, t);
      m += 2 * static_cast<size_t>(n);
    } else {
      two[0](g, t);
      m += 1;
    }
  }
}

// Pixels [m0, m1): every panel for each tile of rows.
QM_AVX512 void pw_rows(const PointwiseGeometry& g, const float* in, const float* packed,
                       const float* bias, const float* residual, float* out, size_t m0, size_t m1,
                       int p0, int p1) {
  if (g.oc == 8 && p0 == 0 && p1 > 0) return pw_rows8(g, in, packed, bias, residual, out, m0, m1);
  if (g.oc == 24 && p0 == 0 && p1 > 1) {
    return pw_rows24(g, in, packed, bias, residual, out, m0, m1);
  }
  static constexpr auto one = tiles<1>(std::make_integer_sequence<int, kTileRows>());
  static constexpr auto two = tiles<2>(std::make_integer_sequence<int, kTileRows>());
  const int panels = (g.oc + kPanel - 1) / kPanel;
  const int tail = g.oc - (panels - 1) * kPanel;
  const __mmask16 tail_mask = static_cast<__mmask16>((1u << tail) - 1u);
  const size_t panel_floats = static_cast<size_t>(g.ic) * kPanel;
  p1 = std::min(p1, panels);
  for (size_t m = m0; m < m1; m += kTileRows) {
    const int rows = static_cast<int>(std::min<size_t>(kTileRows, m1 - m));
    for (int p = p0; p < p1; p += 2) {
      const bool pair = p + 1 < p1;
      Tile t{in + m * g.ic,
             packed + p * panel_floats,
             bias ? bias + p * kPanel : nullptr,
             residual ? residual + m * g.oc + p * kPanel : nullptr,
             out + m * g.oc + p * kPanel,
             p + (pair ? 2 : 1) == panels ? tail_mask : static_cast<__mmask16>(0xffff)};
      (pair ? two : one)[static_cast<size_t>(rows - 1)](g, t);
    }
  }
}

#undef QM_AVX512

}  // namespace

size_t pointwise_packed_floats(int ic, int oc) {
  return static_cast<size_t>((oc + kPanel - 1) / kPanel) * static_cast<size_t>(ic) * kPanel;
}

void pack_pointwise(const float* w, int ic, int oc, float* packed) {
  const int panels = (oc + kPanel - 1) / kPanel;
  std::memset(packed, 0, pointwise_packed_floats(ic, oc) * sizeof(float));
  for (int p = 0; p < panels; ++p) {
    float* dst = packed + static_cast<size_t>(p) * ic * kPanel;
    for (int j = 0; j < kPanel && p * kPanel + j < oc; ++j) {
      const float* src = w + static_cast<size_t>(p * kPanel + j) * ic;
      for (int k = 0; k < ic; ++k) dst[static_cast<size_t>(k) * kPanel + j] = src[k];
    }
  }
}

void pointwise_pixels(const PointwiseGeometry& g, const float* in, const float* packed,
                      const float* bias, const float* residual, float* out, size_t first,
                      size_t end) {
  pw_rows(g, in, packed, bias, residual, out, first, end, 0, (g.oc + kPanel - 1) / kPanel);
}

void pointwise_part(const PointwiseGeometry& g, const float* in, const float* packed,
                    const float* bias, const float* residual, float* out, size_t first, size_t end,
                    int c0, int c1) {
  pw_rows(g, in, packed, bias, residual, out, first, end, c0 / kPanel, (c1 + kPanel - 1) / kPanel);
}

void pointwise(const PointwiseGeometry& g, const float* in, const float* packed, const float* bias,
               const float* residual, float* out, pthreadpool_t pool) {
  // Blocks of four tiles: enough blocks for every thread on the small
  // pictures of the deep layers.
  constexpr size_t kBlock = 4 * kTileRows;
  const size_t blocks = (g.pixels + kBlock - 1) / kBlock;
  parallel_for(pool, blocks, [&](size_t i) {
    pw_rows(g, in, packed, bias, residual, out, i * kBlock, std::min(g.pixels, (i + 1) * kBlock), 0,
            (g.oc + kPanel - 1) / kPanel);
  });
}

}  // namespace vision::tflite::kernels
