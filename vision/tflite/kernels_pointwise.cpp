// 1x1 convolutions as matrix products, AVX-512: output channels in panels of
// 16 (packed at load: for each input channel, the panel's 16 weights), tiles
// of up to 14 pixels x 2 panels (28 accumulators) with each input value
// broadcast once per tile and input channel. Pixels in blocks across the
// threads; within a block every panel, so the block's inputs stay in the
// first-level cache while the weights come from the second, or, where the
// weights are far larger than the block's inputs, every tile for each panel
// pair, so each weight comes once from beyond the second level. Output counts
// of 16 n + 8 (8 to 56) go by pairs of pixels that share the vector of
// their last eight channels. Many weights for few pixels that are all
// float16 values may be read as float16, each vector converted as it loads
// (exact: the same products, in the same order). The AVX2 + FMA path (at
// the end) reads the same packed panels as vectors of eight, in the same
// order of sums, XNNPACK's.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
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
// Weights from which panel pairs go outer (most of the second-level cache
// or more), and the most input they do it for.
constexpr size_t kPanelsOuterWeights = 768 * 1024;
constexpr size_t kPanelsOuterInputs = 512 * 1024;
// A 1x1 whose packed weights take at least this much on at most this many
// pixels reads them as float16 values where all of them are: each weight
// is used by a few tiles only, and comes from beyond the second-level
// cache once a run (the rest of the run has evicted it), so reading the
// weights is much of the time. (In alternated model runs: the deep blocks'
// regions 3-18 % faster at 0.3-1.9 MB, the 2x2 to 4x4 heads' 15-30 % at
// 0.3 MB; at 0.2 MB, pose_landmark_lite's 8x8x576 blocks, no faster.) On
// the AVX2 path from 64 KB: with the 2x2 and 4x4 heads' 1x1s of 192
// channels (0.14 MB) and the 8x8x576 blocks' (0.2 MB), pose_landmark_lite
// 2-4 % faster at one and four threads, the other models within 1.5 %
// either way.
constexpr size_t kHalfWeights = 256 * 1024, kHalfWeightsAvx2 = 64 * 1024;
constexpr size_t kHalfPixels = 256;

#define QM_AVX512 __attribute__((target("avx512f")))

struct Tile {
  const float* in;        // first row of the tile's inputs
  const float* packed;    // first panel of the tile
  const uint16_t* half;   // the same as float16 values, or null
  const float* bias;      // of the first panel's channels, or null
  const float* residual;  // of the tile's first pixel and first panel's channel
  float* out;
  __mmask16 last;  // lanes of the last panel that are real channels
  int c0;          // the first panel's first channel
};

// The tile's packed weights: as floats, or (H) as float16 values where the
// tile reads those, each vector converted as it loads (exact).
template <bool H>
inline auto panel_base(const Tile& t) {
  if constexpr (H) {
    return t.half;
  } else {
    return t.packed;
  }
}
QM_AVX512 inline __m512 panel_load(const float* p) { return _mm512_load_ps(p); }
QM_AVX512 inline __m512 panel_load(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
// The first eight of 16 twice (twice8).
QM_AVX512 inline __m512 panel_load8_twice(const float* p) { return twice8(p); }
QM_AVX512 inline __m512 panel_load8_twice(const uint16_t* p) {
  return _mm512_cvtph_ps(
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Channels a pixel of the residual: fewer than the output's where it is
// the ADD of a zero PAD of the channels.
inline size_t res_stride(const PointwiseGeometry& g) {
  return static_cast<size_t>(g.res_channels > 0 ? g.res_channels : g.oc);
}

// The lanes of panel channels [c, c + 16) (those in `m`) that the residual
// has; the others add +0.0 as the ADD of the zero PAD does.
inline __mmask16 res_lanes(const PointwiseGeometry& g, int c, __mmask16 m) {
  return static_cast<__mmask16>(m & lanes_below(res_stride(g), static_cast<size_t>(c)));
}

// Inputs 4L..4L+3 of 16 into one panel of R rows: rows [0, R/2) broadcast
// each input from memory, the other rows spread it from their one input
// vector by in-lane permutations, so the loads and the permutations share
// the work (either alone is the bound). Each output sums in input order.
template <int R, int L>
QM_AVX512 inline void pw_lanes16(const float* in, const float* w, const __m512* x,
                                 __m512 (&acc)[R][1]) {
  constexpr int H = R / 2;
  __m512 q[R - H];
#pragma GCC unroll 14
  for (int r = H; r < R; ++r) q[r - H] = _mm512_shuffle_f32x4(x[r - H], x[r - H], L * 0x55);
#define QM_PW_INPUT(J)                                                                         \
  {                                                                                            \
    constexpr int k = 4 * L + (J);                                                             \
    const __m512 wk = _mm512_load_ps(w + k * kPanel);                                          \
    for (int r = 0; r < H; ++r) {                                                              \
      acc[r][0] =                                                                              \
          _mm512_fmadd_ps(_mm512_set1_ps(in[static_cast<size_t>(r) * 16 + k]), wk, acc[r][0]); \
    }                                                                                          \
    for (int r = H; r < R; ++r) {                                                              \
      acc[r][0] = _mm512_fmadd_ps(_mm512_permute_ps(q[r - H], (J)*0x55), wk, acc[r][0]);       \
    }                                                                                          \
  }
  QM_PW_INPUT(0)
  QM_PW_INPUT(1)
  QM_PW_INPUT(2)
  QM_PW_INPUT(3)
#undef QM_PW_INPUT
}

template <int R>
QM_AVX512 inline void pw_sums16_mixed(const float* in, const float* w, __m512 (&acc)[R][1]) {
  constexpr int H = R / 2;
  __m512 x[R - H];
#pragma GCC unroll 14
  for (int r = H; r < R; ++r) x[r - H] = _mm512_loadu_ps(in + static_cast<size_t>(r) * 16);
  pw_lanes16<R, 0>(in, w, x, acc);
  pw_lanes16<R, 1>(in, w, x, acc);
  pw_lanes16<R, 2>(in, w, x, acc);
  pw_lanes16<R, 3>(in, w, x, acc);
}

// R pixels x NP panels. KC: the input count fixed at compile time (0: g.ic),
// so each row's inputs lie at a constant offset from one pointer; with the
// count in a register the 14 rows' addresses take more registers than there
// are, and the loop spills them.
template <int R, int NP, int KC = 0, bool H = false>
QM_AVX512 void pw_tile(const PointwiseGeometry& g, const Tile& t) {
  const int K = KC ? KC : g.ic;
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
  if constexpr (KC == 16 && NP == 1 && R > 7 && !H) {
    pw_sums16_mixed<R>(t.in, t.packed, acc);
  } else {
    const auto* w = panel_base<H>(t);
    for (int k = 0; k < K; ++k, w += kPanel) {
      __m512 wv[NP];
#pragma GCC unroll 2
      for (int p = 0; p < NP; ++p) wv[p] = panel_load(w + p * panel_floats);
#pragma GCC unroll 14
      for (int r = 0; r < R; ++r) {
        const __m512 a = _mm512_set1_ps(t.in[static_cast<size_t>(r) * K + k]);
#pragma GCC unroll 2
        for (int p = 0; p < NP; ++p) acc[r][p] = _mm512_fmadd_ps(a, wv[p], acc[r][p]);
      }
    }
  }
  const size_t rs = res_stride(g);
  // The residual's lanes and the PRELU's slopes of each panel, read once a
  // tile (the stores could alias the slopes, so the compiler would read
  // them again for every pixel).
  __mmask16 rm[NP];
  __m512 alpha[NP];
  const bool prelu = t.residual && g.res_prelu;
#pragma GCC unroll 2
  for (int p = 0; p < NP; ++p) {
    const __mmask16 m = p == NP - 1 ? t.last : 0xffff;
    rm[p] = res_lanes(g, t.c0 + p * kPanel, m);
    alpha[p] =
        prelu ? _mm512_maskz_loadu_ps(m, g.res_prelu + t.c0 + p * kPanel) : _mm512_setzero_ps();
  }
#pragma GCC unroll 14
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (int p = 0; p < NP; ++p) {
      const __mmask16 m = p == NP - 1 ? t.last : 0xffff;
      const size_t at = static_cast<size_t>(r) * g.oc + p * kPanel;
      __m512 v = clamp512(acc[r][p], lo, hi);
      if (t.residual) {
        const float* res = t.residual + static_cast<size_t>(r) * rs + p * kPanel;
        v = clamp512(_mm512_add_ps(v, _mm512_maskz_loadu_ps(rm[p], res)), res_lo, res_hi);
        if (prelu) v = prelu512(v, alpha[p]);
      }
      _mm512_mask_storeu_ps(t.out + at, m, v);
    }
  }
}

using TileFn = void (*)(const PointwiseGeometry&, const Tile&);

template <int NP, int KC = 0, bool H = false, int... R>
constexpr std::array<TileFn, sizeof...(R)> tiles(std::integer_sequence<int, R...>) {
  return {pw_tile<R + 1, NP, KC, H>...};
}

// The tiles of 1..kTileRows rows for `ic` inputs: fixed counts for the
// few-channel inputs of the high-resolution blocks; with `half`, the tiles
// that read float16 weights (the deep layers' many inputs only).
template <int NP>
const TileFn* tiles_for(int ic, bool half) {
  using Rows = std::make_integer_sequence<int, kTileRows>;
  static constexpr auto any_half = tiles<NP, 0, true>(Rows());
  if (half) return any_half.data();
  static constexpr auto any = tiles<NP, 0>(Rows());
  static constexpr auto k8 = tiles<NP, 8>(Rows()), k16 = tiles<NP, 16>(Rows());
  static constexpr auto k24 = tiles<NP, 24>(Rows()), k32 = tiles<NP, 32>(Rows());
  switch (ic) {
    case 8:
      return k8.data();
    case 16:
      return k16.data();
    case 24:
      return k24.data();
    case 32:
      return k32.data();
    default:
      return any.data();
  }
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
constexpr std::array<TileFn, sizeof...(R)> pair8_tiles(std::integer_sequence<int, R...>) {
  return {pw_tile_pairs8<R + 1>...};
}

// IC inputs, a multiple of eight up to 32, as well: a pair's inputs are
// IC / 8 vectors, and each input value is spread over its pixel's half by
// in-lane permutations of them instead of two broadcasts from memory (the
// loads were the bound). R pairs; the order of the sums as pw_tile.
template <int IC, int R>
QM_AVX512 inline void pw_tile_pairs8x(const PointwiseGeometry& g, const float* in, const float* wv,
                                      __m512 b, const float* residual, float* out) {
  constexpr int V = IC / 8;  // vectors of a pair's inputs
  const __m512 lo = _mm512_set1_ps(g.lo), hi = _mm512_set1_ps(g.hi);
  __m512 acc[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc[r] = b;
#pragma GCC unroll 8
  for (int i = 0; i < IC / 4; ++i) {
    // Inputs 4i..4i+3 of pixel a in lanes 0 and 1, of pixel b in lanes 2 and 3.
    const int ia = 4 * i / 16, la = 4 * i % 16 / 4;
    const int ib = (IC + 4 * i) / 16, lb = (IC + 4 * i) % 16 / 4;
    __m512 q[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const float* x = in + static_cast<size_t>(r) * V * 16;
      const __m512 xa = _mm512_loadu_ps(x + 16 * ia), xb = _mm512_loadu_ps(x + 16 * ib);
      switch (lb * 4 + la) {
#define QM_PW_Q(LA, LB)                                               \
  case LB * 4 + LA:                                                   \
    q[r] = _mm512_shuffle_f32x4(xa, xb, _MM_SHUFFLE(LB, LB, LA, LA)); \
    break;
        QM_PW_Q(0, 0)
        QM_PW_Q(0, 2)
        QM_PW_Q(1, 3)
        QM_PW_Q(2, 0)
        QM_PW_Q(3, 1)
        QM_PW_Q(0, 1)
        QM_PW_Q(1, 2)
        QM_PW_Q(2, 3)
        QM_PW_Q(3, 0)
        QM_PW_Q(1, 1)
        QM_PW_Q(2, 2)
        QM_PW_Q(3, 3)
        QM_PW_Q(0, 3)
        QM_PW_Q(1, 0)
        QM_PW_Q(2, 1)
        QM_PW_Q(3, 2)
#undef QM_PW_Q
      }
    }
#define QM_PW_K(K)                                                             \
  for (int r = 0; r < R; ++r) {                                                \
    acc[r] = _mm512_fmadd_ps(_mm512_permute_ps(q[r], (K)*0x55),                \
                             _mm512_load_ps(wv + 16 * (4 * i + (K))), acc[r]); \
  }
    QM_PW_K(0)
    QM_PW_K(1)
    QM_PW_K(2)
    QM_PW_K(3)
#undef QM_PW_K
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    __m512 v = clamp512(acc[r], lo, hi);
    if (residual) {
      v = clamp512(_mm512_add_ps(v, _mm512_loadu_ps(residual + 16 * r)), _mm512_set1_ps(g.res_lo),
                   _mm512_set1_ps(g.res_hi));
    }
    _mm512_storeu_ps(out + 16 * r, v);
  }
}

template <int IC>
QM_AVX512 void pw_rows8x(const PointwiseGeometry& g, const float* in, const float* packed,
                         const float* bias, const float* residual, float* out, size_t m0,
                         size_t m1) {
  static constexpr auto one = tiles<1>(std::make_integer_sequence<int, kTileRows>());
  alignas(64) float wv[IC * 16];  // each input's eight weights twice
  for (int k = 0; k < IC; ++k) _mm512_store_ps(wv + 16 * k, twice8(packed + k * kPanel));
  const __m512 b = bias ? twice8(bias) : _mm512_setzero_ps();
  size_t m = m0;
  auto run = [&](auto tile, size_t pixels) QM_AVX512 {
    tile(g, in + m * IC, wv, b, residual ? residual + m * 8 : nullptr, out + m * 8);
    m += pixels;
  };
  while (m + 16 <= m1) run(pw_tile_pairs8x<IC, 8>, 16);
  while (m + 2 <= m1) run(pw_tile_pairs8x<IC, 1>, 2);
  if (m < m1) {
    Tile t{in + m * IC, packed, nullptr, bias, residual ? residual + m * 8 : nullptr,
           out + m * 8, 0xff,   0};
    one[0](g, t);
  }
}

// Pixels [m0, m1) of a convolution with eight outputs, in pairs.
QM_AVX512 void pw_rows8(const PointwiseGeometry& g, const float* in, const float* packed,
                        const float* bias, const float* residual, float* out, size_t m0,
                        size_t m1) {
  switch (g.ic) {
    case 8:
      return pw_rows8x<8>(g, in, packed, bias, residual, out, m0, m1);
    case 16:
      return pw_rows8x<16>(g, in, packed, bias, residual, out, m0, m1);
    case 24:
      return pw_rows8x<24>(g, in, packed, bias, residual, out, m0, m1);
    case 32:
      return pw_rows8x<32>(g, in, packed, bias, residual, out, m0, m1);
    default:
      break;
  }
  static constexpr auto pairs = pair8_tiles(std::make_integer_sequence<int, kTileRows>());
  static constexpr auto one = tiles<1>(std::make_integer_sequence<int, kTileRows>());
  const __mmask16 half = 0xff;
  for (size_t m = m0; m < m1;) {
    const size_t left = m1 - m;
    Tile t{in + m * g.ic, packed, nullptr, bias, residual ? residual + m * 8 : nullptr,
           out + m * 8,   half,   0};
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

// 16 NF + T output channels, T 1..8 (24, 39, 40, 56): NF whole panels for
// each pixel of a pair, and the two pixels' last T channels in one vector
// (mostly empty last panels would waste a sixth to a half of the
// multiply-adds). A pair's outputs lie in one run: [a: NF panels, T][b: NF
// panels, T]; t.last has the T lanes. R pairs; the order of the sums as
// pw_tile.
template <int NF>
constexpr int kPairsOf = NF == 1   ? 9
                         : NF == 2 ? 5
                                   : 4;  // up to 28 accumulators

template <int NF, int R, bool H>
QM_AVX512 void pw_tile_pairs(const PointwiseGeometry& g, const Tile& t) {
  const size_t N = static_cast<size_t>(g.oc);
  const int K = g.ic;
  const __m512 lo = _mm512_set1_ps(g.lo), hi = _mm512_set1_ps(g.hi);
  const __m512 res_lo = _mm512_set1_ps(g.res_lo), res_hi = _mm512_set1_ps(g.res_hi);
  const size_t panel_floats = static_cast<size_t>(K) * kPanel;
  __m512 a[R][NF], b[R][NF], tail[R];
#pragma GCC unroll 4
  for (int f = 0; f < NF; ++f) {
    const __m512 bf = t.bias ? _mm512_loadu_ps(t.bias + f * kPanel) : _mm512_setzero_ps();
#pragma GCC unroll 9
    for (int r = 0; r < R; ++r) a[r][f] = b[r][f] = bf;
  }
  // The bias of the last T channels twice (read under the mask: no more are there).
  const __m512 bl =
      t.bias ? _mm512_maskz_loadu_ps(t.last, t.bias + NF * kPanel) : _mm512_setzero_ps();
  const __m512 bt = _mm512_shuffle_f32x4(bl, bl, _MM_SHUFFLE(1, 0, 1, 0));
#pragma GCC unroll 9
  for (int r = 0; r < R; ++r) tail[r] = bt;
  const auto* w = panel_base<H>(t);
  for (int k = 0; k < K; ++k, w += kPanel) {
    __m512 wf[NF];
#pragma GCC unroll 4
    for (int f = 0; f < NF; ++f) wf[f] = panel_load(w + f * panel_floats);
    const __m512 wt = panel_load8_twice(w + NF * panel_floats);
#pragma GCC unroll 9
    for (int r = 0; r < R; ++r) {
      const float* x = t.in + static_cast<size_t>(2 * r) * K + k;
      const __m512 xa = _mm512_set1_ps(x[0]), xb = _mm512_set1_ps(x[K]);
#pragma GCC unroll 4
      for (int f = 0; f < NF; ++f) {
        a[r][f] = _mm512_fmadd_ps(xa, wf[f], a[r][f]);
        b[r][f] = _mm512_fmadd_ps(xb, wf[f], b[r][f]);
      }
      // [a x 8, b x 8] from the two broadcasts: a shuffle, not a third load.
      tail[r] = _mm512_fmadd_ps(_mm512_shuffle_f32x4(xa, xb, _MM_SHUFFLE(1, 0, 1, 0)), wt, tail[r]);
    }
  }
  const size_t rs = res_stride(g);
  __mmask16 rm[NF + 1];
#pragma GCC unroll 4
  for (int f = 0; f <= NF; ++f) rm[f] = res_lanes(g, f * kPanel, f == NF ? t.last : 0xffff);
  // Pixel i of the tile, panel f.
  auto put = [&](size_t i, int f, __m512 v) QM_AVX512 {
    const size_t c = static_cast<size_t>(f) * kPanel;
    v = clamp512(v, lo, hi);
    if (t.residual) {
      v = clamp512(_mm512_add_ps(v, _mm512_maskz_loadu_ps(rm[f], t.residual + i * rs + c)), res_lo,
                   res_hi);
    }
    const __mmask16 m = f == NF ? t.last : 0xffff;
    if (t.residual && g.res_prelu) v = prelu512(v, _mm512_maskz_loadu_ps(m, g.res_prelu + c));
    _mm512_mask_storeu_ps(t.out + i * N + c, m, v);
  };
#pragma GCC unroll 9
  for (int r = 0; r < R; ++r) {
    const size_t i = static_cast<size_t>(2 * r);
#pragma GCC unroll 4
    for (int f = 0; f < NF; ++f) {
      put(i, f, a[r][f]);
      put(i + 1, f, b[r][f]);
    }
    // The tail vector's halves go to a's last channels and b's.
    put(i, NF, tail[r]);
    put(i + 1, NF, _mm512_shuffle_f32x4(tail[r], tail[r], _MM_SHUFFLE(1, 0, 3, 2)));
  }
}

template <int NF, bool H, int... R>
constexpr std::array<TileFn, sizeof...(R)> pair_tiles(std::integer_sequence<int, R...>) {
  return {pw_tile_pairs<NF, R + 1, H>...};
}

QM_AVX512 void pw_rows_panels(const PointwiseGeometry& g, const float* in, const float* packed,
                              const uint16_t* half, const float* bias, const float* residual,
                              float* out, size_t m0, size_t m1, int p0, int p1,
                              PointwiseWalk walk = PointwiseWalk::automatic);

// Pixels [m0, m1) of a convolution with 16 NF + 1..8 outputs, in pairs.
template <int NF>
QM_AVX512 void pw_rows_pairs(const PointwiseGeometry& g, const float* in, const float* packed,
                             const uint16_t* half, const float* bias, const float* residual,
                             float* out, size_t m0, size_t m1) {
  constexpr int kMost = kPairsOf<NF>;
  static constexpr auto pairs = pair_tiles<NF, false>(std::make_integer_sequence<int, kMost>());
  static constexpr auto half_pairs = pair_tiles<NF, true>(std::make_integer_sequence<int, kMost>());
  const size_t N = static_cast<size_t>(g.oc);
  const __mmask16 last = lanes_below(N, NF * kPanel);
  size_t m = m0;
  for (; m + 2 <= m1;) {
    const int n = static_cast<int>(std::min<size_t>(kMost, (m1 - m) / 2));
    Tile t{in + m * g.ic, packed, half, bias, residual ? residual + m * res_stride(g) : nullptr,
           out + m * N,   last,   0};
    (half ? half_pairs : pairs)[static_cast<size_t>(n - 1)](g, t);
    m += 2 * static_cast<size_t>(n);
  }
  if (m < m1) pw_rows_panels(g, in, packed, half, bias, residual, out, m, m1, 0, NF + 1);
}

// Pixels [m0, m1): every panel for each tile of rows.
// With `half`, the 16 or more outputs' tiles read the float16 copy of the
// weights (eight outputs are too few weights for it to matter).
QM_AVX512 void pw_rows(const PointwiseGeometry& g, const float* in, const float* packed,
                       const uint16_t* half, const float* bias, const float* residual, float* out,
                       size_t m0, size_t m1, int p0, int p1,
                       PointwiseWalk walk = PointwiseWalk::automatic) {
  // (A residual of fewer channels, or a PRELU after it, goes panel by
  // panel, in the same order.)
  const bool full_residual = res_stride(g) == static_cast<size_t>(g.oc) && !g.res_prelu;
  if (g.oc == 8 && p0 == 0 && p1 > 0 && full_residual) {
    return pw_rows8(g, in, packed, bias, residual, out, m0, m1);
  }
  const int panels = (g.oc + kPanel - 1) / kPanel;
  const int tail = g.oc % kPanel;
  if (p0 == 0 && p1 >= panels && tail >= 1 && tail <= 8) {
    if (panels == 2) return pw_rows_pairs<1>(g, in, packed, half, bias, residual, out, m0, m1);
    if (panels == 3) return pw_rows_pairs<2>(g, in, packed, half, bias, residual, out, m0, m1);
    if (panels == 4) return pw_rows_pairs<3>(g, in, packed, half, bias, residual, out, m0, m1);
  }
  pw_rows_panels(g, in, packed, half, bias, residual, out, m0, m1, p0, p1, walk);
}

// Whether `pixels` go panel pair by panel pair, each over all the tiles,
// rather than tile by tile over all panels: where the weights are far
// larger than the inputs and fill the second-level cache or more (the deep
// blocks' few pixels: 0.9 MB a 1x1 of 1152 channels in pose_detection and
// hand_landmark_full, 1.1-1.9 MB in pose_landmark_heavy), tiles outer read
// every weight once a tile from beyond it; panel pairs outer read each once
// from there, and the tiles reread the pair's weights and the inputs from
// the first two levels (regions 2-9 % faster in alternated runs: heavy's
// 8x8x1632 blocks, hand_landmark_full's 7x7x1152; pose_detection's within
// the noise; at 0.2-0.6 MB, pose_landmark_full's and lite's deep blocks,
// no faster).
inline bool panels_outer(const PointwiseGeometry& g, size_t pixels, int panel_pairs) {
  const size_t input_bytes = pixels * static_cast<size_t>(g.ic) * sizeof(float);
  const size_t weight_bytes = static_cast<size_t>(panel_pairs) * 2 * kPanel * g.ic * sizeof(float);
  return pixels > kTileRows && weight_bytes >= kPanelsOuterWeights &&
         input_bytes <= kPanelsOuterInputs;
}

// Pixels [m0, m1): every panel in [p0, p1), tile by tile (tiles of 14
// rows and the rest), or panel pair by panel pair over tiles of about equal
// rows (49 pixels as 13 + 12 + 12 + 12, not 14 + 14 + 14 + 7: each pair's
// weights are read from beyond the second-level cache on the first tile, a
// short last tile reads as many for fewer sums).
QM_AVX512 void pw_rows_panels(const PointwiseGeometry& g, const float* in, const float* packed,
                              const uint16_t* half, const float* bias, const float* residual,
                              float* out, size_t m0, size_t m1, int p0, int p1,
                              PointwiseWalk walk) {
  const TileFn* one = tiles_for<1>(g.ic, half != nullptr);
  const TileFn* two = tiles_for<2>(g.ic, half != nullptr);
  const int panels = (g.oc + kPanel - 1) / kPanel;
  const int tail = g.oc - (panels - 1) * kPanel;
  const __mmask16 tail_mask = static_cast<__mmask16>((1u << tail) - 1u);
  const size_t panel_floats = static_cast<size_t>(g.ic) * kPanel;
  p1 = std::min(p1, panels);
  if (m1 <= m0 || p1 <= p0) return;
  const size_t pixels = m1 - m0;
  if (walk == PointwiseWalk::automatic) {
    walk = panels_outer(g, pixels, (p1 - p0 + 1) / 2) ? PointwiseWalk::panels_outer
                                                      : PointwiseWalk::tiles_outer;
  }
  const bool by_panels = walk == PointwiseWalk::panels_outer;
  const size_t ntiles = (pixels + kTileRows - 1) / kTileRows;
  // The first `longer` tiles get a row more.
  const size_t base = by_panels ? pixels / ntiles : kTileRows;
  const size_t longer = by_panels ? pixels % ntiles : 0;
  auto tile = [&](size_t i, int p) QM_AVX512 {
    const size_t m = m0 + i * base + std::min(i, longer);
    const int rows = static_cast<int>(std::min(base + (i < longer ? 1 : 0), m1 - m));
    const bool pair = p + 1 < p1;
    Tile t{in + m * g.ic,
           packed ? packed + p * panel_floats : nullptr,
           half ? half + p * panel_floats : nullptr,
           bias ? bias + p * kPanel : nullptr,
           residual ? residual + m * res_stride(g) + p * kPanel : nullptr,
           out + m * g.oc + p * kPanel,
           p + (pair ? 2 : 1) == panels ? tail_mask : static_cast<__mmask16>(0xffff),
           p * kPanel};
    (pair ? two : one)[static_cast<size_t>(rows - 1)](g, t);
  };
  if (by_panels) {
    for (int p = p0; p < p1; p += 2)
      for (size_t i = 0; i < ntiles; ++i) tile(i, p);
  } else {
    for (size_t i = 0; i < ntiles; ++i)
      for (int p = p0; p < p1; p += 2) tile(i, p);
  }
}

#undef QM_AVX512

// --- AVX2 + FMA: the same panels, each read as two vectors of eight ---
//
// A tile is R pixels x V vectors of eight output channels from a panel's
// start: V = 2 (one panel) for 6 pixels, and where the outputs end with a
// panel of at most eight channels, that half panel alone (V = 1) for 12
// pixels, or with the whole panel before it (V = 3) for 4: 12 accumulators,
// the tile's weight vectors and one broadcast input in the 16 registers.
// Pixels go in blocks of 12 (whole tiles of each), every group of vectors
// for each block, or, where a pixel has few inputs or the weights are far
// larger than the inputs, every tile for each group. The float16 weights
// take F16C's conversion.

#define QM_AVX2 __attribute__((target("avx2,fma,f16c")))

constexpr int kLanes = 8;
constexpr size_t kBlock2 = 12;
// The most inputs for which every group goes down the band in one call.
constexpr int kFewInputs = 32;

// The most rows of a tile of V vectors.
constexpr int rows2_of(int v) { return v == 1 ? 12 : v == 2 ? 6 : 4; }

QM_AVX2 inline __m256 weights8(const float* p) { return _mm256_loadu_ps(p); }
QM_AVX2 inline __m256 weights8(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

struct Tile2 {
  const float* in;        // the first pixel's inputs
  const float* packed;    // the first vector's panel
  const uint16_t* half;   // the same as float16 values, or null
  const float* bias;      // of the first vector's channels, or null
  const float* residual;  // of the first pixel, at the first vector's channel, or null
  float* out;             // of the first pixel, at the first vector's channel
  int c0;                 // the first vector's channel
  int last;               // lanes of the last vector that are real channels (1..8)
};

// How a tile's sums are finished and stored: `any` as the tile's fields
// say; `whole` every vector eight real channels and no residual;
// `whole_residual` the same with a residual of as many channels, and
// `whole_residual_prelu` with a PRELU after it. (In all but `any` every
// pixel's finish is straight-line code: with the lane counts and the
// residual tested per pixel, the finish had taken about as long as the
// sums of an eight-input tile.)
enum class Finish2 { any, whole, whole_residual, whole_residual_prelu };

// R pixels x V vectors. KC: the input count fixed at compile time (0:
// g.ic). Each output sums bias, then one FMA per input in order, as pw_tile.
template <int R, int V, int KC, bool H, Finish2 F = Finish2::any>
QM_AVX2 __attribute__((always_inline)) inline void pw2_tile(const PointwiseGeometry& g,
                                                            const Tile2& t) {
  const int K = KC ? KC : g.ic;
  const size_t panel_floats = static_cast<size_t>(K) * kPanel;
  auto lanes = [&](int j) { return F != Finish2::any || j != V - 1 ? kLanes : t.last; };
  __m256 acc[R][V];
#pragma GCC unroll 4
  for (int j = 0; j < V; ++j) {
    const __m256 b = t.bias ? load_lanes(t.bias + j * kLanes, lanes(j)) : _mm256_setzero_ps();
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) acc[r][j] = b;
  }
  const auto* w = [&] {
    if constexpr (H) {
      return t.half;
    } else {
      return t.packed;
    }
  }();
  for (int k = 0; k < K; ++k, w += kPanel) {
    __m256 wv[V];
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) wv[j] = weights8(w + (j / 2) * panel_floats + (j % 2) * kLanes);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      const __m256 a = _mm256_broadcast_ss(t.in + static_cast<size_t>(r) * K + k);
#pragma GCC unroll 4
      for (int j = 0; j < V; ++j) acc[r][j] = _mm256_fmadd_ps(a, wv[j], acc[r][j]);
    }
  }
  const __m256 lo = _mm256_set1_ps(g.lo), hi = _mm256_set1_ps(g.hi);
  const __m256 res_lo = _mm256_set1_ps(g.res_lo), res_hi = _mm256_set1_ps(g.res_hi);
  if constexpr (F != Finish2::any) {
    constexpr bool with_residual = F != Finish2::whole;
    constexpr bool with_prelu = F == Finish2::whole_residual_prelu;
    const float* res = t.residual;
    float* out = t.out;
    const size_t oc = static_cast<size_t>(g.oc);
    __m256 alpha[V];
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) {
      alpha[j] =
          with_prelu ? _mm256_loadu_ps(g.res_prelu + t.c0 + j * kLanes) : _mm256_setzero_ps();
    }
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
      for (int j = 0; j < V; ++j) {
        __m256 v = clamp256(acc[r][j], lo, hi);
        if constexpr (with_residual) {
          v = clamp256(_mm256_add_ps(v, _mm256_loadu_ps(res + r * oc + j * kLanes)), res_lo,
                       res_hi);
          if constexpr (with_prelu) v = prelu256(v, alpha[j]);
        }
        _mm256_storeu_ps(out + r * oc + j * kLanes, v);
      }
    }
    return;
  }
  const int rs = static_cast<int>(res_stride(g));
  const bool prelu = t.residual && g.res_prelu;
  // The residual's lanes and the PRELU's slopes of each vector, once a tile.
  int rl[V];
  __m256 alpha[V];
#pragma GCC unroll 4
  for (int j = 0; j < V; ++j) {
    const int c = t.c0 + j * kLanes;
    rl[j] = std::min(lanes(j), rs - c);
    alpha[j] = prelu ? load_lanes(g.res_prelu + c, lanes(j)) : _mm256_setzero_ps();
  }
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) {
      __m256 v = clamp256(acc[r][j], lo, hi);
      if (t.residual) {
        const float* res = t.residual + static_cast<size_t>(r) * rs + j * kLanes;
        v = clamp256(_mm256_add_ps(v, load_lanes(res, rl[j])), res_lo, res_hi);
        if (prelu) v = prelu256(v, alpha[j]);
      }
      store_lanes(t.out + static_cast<size_t>(r) * g.oc + j * kLanes, lanes(j), v);
    }
  }
}

// `count` tiles of R pixels one after the other from t's first pixel (the
// few-input shapes spend as long on a call and its set-up as on a tile).
template <int R, int V, int KC, bool H, Finish2 F>
QM_AVX2 void pw2_tiles(const PointwiseGeometry& g, const Tile2& first, size_t count) {
  const size_t in_step = static_cast<size_t>(R) * (KC ? KC : g.ic);
  const size_t out_step = static_cast<size_t>(R) * g.oc;
  const size_t res_step = static_cast<size_t>(R) * res_stride(g);
  // By reference, read field by field: passed by value, the caller's
  // stores of the fields were reloaded as wider words, which no store
  // forwards to (a stall of about as long as a few-input tile's sums).
  Tile2 t;
  t.in = first.in;
  t.packed = first.packed;
  t.half = first.half;
  t.bias = first.bias;
  t.residual = first.residual;
  t.out = first.out;
  t.c0 = first.c0;
  t.last = first.last;
  for (size_t i = 0; i < count; ++i) {
    pw2_tile<R, V, KC, H, F>(g, t);
    t.in += in_step;
    t.out += out_step;
    if (t.residual) t.residual += res_step;
  }
}

using Tile2Fn = void (*)(const PointwiseGeometry&, const Tile2&, size_t);

template <int V, int KC, bool H, Finish2 F, int... R>
constexpr std::array<Tile2Fn, sizeof...(R)> tiles2(std::integer_sequence<int, R...>) {
  return {pw2_tiles<R + 1, V, KC, H, F>...};
}

// The tiles of 1..rows2_of(V) rows for `ic` inputs, finished as F (fixed
// counts for the few-channel inputs); with `half`, the tiles that read
// float16 weights (any input count).
template <int V, Finish2 F>
const Tile2Fn* tiles2_finished(int ic, bool half) {
  using Rows = std::make_integer_sequence<int, rows2_of(V)>;
  static constexpr auto any = tiles2<V, 0, false, F>(Rows());
  static constexpr auto k8 = tiles2<V, 8, false, F>(Rows()), k16 = tiles2<V, 16, false, F>(Rows());
  static constexpr auto k24 = tiles2<V, 24, false, F>(Rows());
  static constexpr auto k32 = tiles2<V, 32, false, F>(Rows());
  static constexpr auto any_half = tiles2<V, 0, true, F>(Rows());
  if (half) return any_half.data();
  switch (ic) {
    case 8:
      return k8.data();
    case 16:
      return k16.data();
    case 24:
      return k24.data();
    case 32:
      return k32.data();
    default:
      return any.data();
  }
}

// The same for any finish.
template <int V>
const Tile2Fn* tiles2_for(int ic, bool half, Finish2 f) {
  switch (f) {
    case Finish2::whole:
      return tiles2_finished<V, Finish2::whole>(ic, half);
    case Finish2::whole_residual:
      return tiles2_finished<V, Finish2::whole_residual>(ic, half);
    case Finish2::whole_residual_prelu:
      return tiles2_finished<V, Finish2::whole_residual_prelu>(ic, half);
    case Finish2::any:
      break;
  }
  return tiles2_finished<V, Finish2::any>(ic, half);
}

// Pixels [m0, m1), panels [p0, p1): groups of vectors (a panel, or the
// last whole panel with a last half panel, or that half panel alone), each
// over tiles of about equal rows; tile by tile over every group, blocks of
// 12 pixels, or group by group over the band (`walk`, as pw_rows_panels).
QM_AVX2 void pw2_rows(const PointwiseGeometry& g, const float* in, const float* packed,
                      const uint16_t* half, const float* bias, const float* residual, float* out,
                      size_t m0, size_t m1, int p0, int p1,
                      PointwiseWalk walk = PointwiseWalk::automatic) {
  const int vectors = (g.oc + kLanes - 1) / kLanes;
  const int v0 = 2 * p0, v1 = std::min(vectors, 2 * p1);
  if (m1 <= m0 || v1 <= v0) return;
  const bool h = half != nullptr;
  const size_t rs = res_stride(g);
  // Groups whose last vector is whole finish in straight-line code where
  // the residual (if any) has the output's channels; a group ending in a
  // partial vector, or with a shorter residual, as its fields say.
  const Finish2 f = !residual                         ? Finish2::whole
                    : rs != static_cast<size_t>(g.oc) ? Finish2::any
                    : g.res_prelu                     ? Finish2::whole_residual_prelu
                                                      : Finish2::whole_residual;
  const Tile2Fn* by_v[2][3] = {
      {tiles2_for<1>(g.ic, h, Finish2::any), tiles2_for<2>(g.ic, h, Finish2::any),
       tiles2_for<3>(g.ic, h, Finish2::any)},
      {tiles2_for<1>(g.ic, h, f), tiles2_for<2>(g.ic, h, f), tiles2_for<3>(g.ic, h, f)}};
  const size_t panel_floats = static_cast<size_t>(g.ic) * kPanel;
  // `count` tiles of `rows` rows from row m of the group of `nv` vectors
  // from vector v.
  auto span = [&](size_t m, size_t rows, size_t count, int v, int nv) QM_AVX2 {
    if (count == 0) return;
    const int c = v * kLanes;
    const size_t p = static_cast<size_t>(v / 2);
    Tile2 t{in + m * g.ic,
            packed ? packed + p * panel_floats : nullptr,
            half ? half + p * panel_floats : nullptr,
            bias ? bias + c : nullptr,
            residual ? residual + m * rs + c : nullptr,
            out + m * g.oc + c,
            c,
            std::min(kLanes, g.oc - (v + nv - 1) * kLanes)};
    by_v[t.last == kLanes][nv - 1][rows - 1](g, t, count);
  };
  // Rows [m, e) of one group, in tiles of about equal rows: the longer
  // ones first.
  auto group = [&](size_t m, size_t e, int v, int nv) QM_AVX2 {
    const size_t most = static_cast<size_t>(rows2_of(nv));
    const size_t n = e - m;
    // (A whole block: nv tiles of 12 / nv rows.)
    if (n == kBlock2) return span(m, most, static_cast<size_t>(nv), v, nv);
    const size_t ntiles = (n + most - 1) / most;
    const size_t base = n / ntiles, longer = n % ntiles;
    span(m, base + 1, longer, v, nv);
    span(m + longer * (base + 1), base, ntiles - longer, v, nv);
  };
  // Each group's vectors: two, or three where the last panel is one.
  auto width = [&](int v) { return v1 - v == 3 ? 3 : std::min(2, v1 - v); };
  if (walk == PointwiseWalk::automatic) {
    const size_t pixels = m1 - m0;
    const size_t input_bytes = pixels * static_cast<size_t>(g.ic) * sizeof(float);
    const size_t weight_bytes = static_cast<size_t>(v1 - v0) * kLanes * g.ic * sizeof(float);
    // With few inputs a tile's call and set-up take about as long as its
    // sums, so each group goes down the band in one call.
    const bool few_inputs = g.ic <= kFewInputs;
    walk = pixels > kBlock2 && input_bytes <= kPanelsOuterInputs &&
                   (few_inputs || weight_bytes >= kPanelsOuterWeights)
               ? PointwiseWalk::panels_outer
               : PointwiseWalk::tiles_outer;
  }
  if (walk == PointwiseWalk::panels_outer) {
    for (int v = v0; v < v1; v += width(v)) group(m0, m1, v, width(v));
    return;
  }
  for (size_t m = m0; m < m1; m += kBlock2) {
    const size_t e = std::min(m1, m + kBlock2);
    for (int v = v0; v < v1; v += width(v)) group(m, e, v, width(v));
  }
}

#undef QM_AVX2

}  // namespace

bool own_pointwise(Isa isa) { return isa == Isa::avx512 || isa == Isa::avx2; }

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
                      size_t end, const uint16_t* half) {
  const int panels = (g.oc + kPanel - 1) / kPanel;
  if (g.isa == Isa::avx2)
    return pw2_rows(g, in, packed, half, bias, residual, out, first, end, 0, panels);
  pw_rows(g, in, packed, half, bias, residual, out, first, end, 0, panels);
}

void pointwise_pixels_walk(const PointwiseGeometry& g, const float* in, const float* packed,
                           const float* bias, const float* residual, float* out, size_t first,
                           size_t end, PointwiseWalk walk, const uint16_t* half) {
  const int panels = (g.oc + kPanel - 1) / kPanel;
  if (g.isa == Isa::avx2) {
    return pw2_rows(g, in, packed, half, bias, residual, out, first, end, 0, panels, walk);
  }
  pw_rows(g, in, packed, half, bias, residual, out, first, end, 0, panels, walk);
}

void pointwise_part(const PointwiseGeometry& g, const float* in, const float* packed,
                    const float* bias, const float* residual, float* out, size_t first, size_t end,
                    int c0, int c1, const uint16_t* half) {
  const int p0 = c0 / kPanel, p1 = (c1 + kPanel - 1) / kPanel;
  if (g.isa == Isa::avx2)
    return pw2_rows(g, in, packed, half, bias, residual, out, first, end, p0, p1);
  pw_rows(g, in, packed, half, bias, residual, out, first, end, p0, p1);
}

bool pointwise_half_pays(const PointwiseGeometry& g) {
  // (The AVX2 path converts float16 with F16C, which an AVX2 CPU may lack.)
  static const bool f16c = __builtin_cpu_supports("f16c");
  if (g.isa == Isa::avx2 && !f16c) return false;
  const size_t weight_bytes = pointwise_packed_floats(g.ic, g.oc) * sizeof(float);
  const size_t least = g.isa == Isa::avx2 ? kHalfWeightsAvx2 : kHalfWeights;
  return g.oc > 8 && g.pixels <= kHalfPixels && weight_bytes >= least;
}

void pointwise(const PointwiseGeometry& g, const float* in, const float* packed, const float* bias,
               const float* residual, float* out, pthreadpool_t pool) {
  // Blocks of four tiles: enough blocks for every thread on the small
  // pictures of the deep layers.
  constexpr size_t kBlock = 4 * kTileRows;
  const size_t blocks = (g.pixels + kBlock - 1) / kBlock;
  const int panels = (g.oc + kPanel - 1) / kPanel;
  parallel_for(pool, blocks, [&](size_t i) {
    const size_t m0 = i * kBlock, m1 = std::min(g.pixels, (i + 1) * kBlock);
    if (g.isa == Isa::avx2) {
      pw2_rows(g, in, packed, nullptr, bias, residual, out, m0, m1, 0, panels);
    } else {
      pw_rows(g, in, packed, nullptr, bias, residual, out, m0, m1, 0, panels);
    }
  });
}

}  // namespace vision::tflite::kernels
