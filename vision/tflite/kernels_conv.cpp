// Convolutions with a window (groups 1, no dilation), AVX-512: the 1x1
// kernel's tiles of up to 14 output pixels of one row x 2 panels of 16
// output channels, where each window row of a pixel is one contiguous run of
// kw x ic inputs (NHWC) against the matching run of the packed weights
// (packed as the 1x1 kernel packs [oc, kh x kw x ic]). Columns whose window
// crosses the left or right edge go down the rows over the taps inside, up
// to 14 rows a tile. The three-channel stems have tiles of their own (below).
// Sums run window row, column, channel: the order of XNNPACK's convolution.
// The AVX2 + FMA path (at the end) reads the same packed panels as vectors
// of eight, in the same order.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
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
// Taps of the largest stem window (5 x 5 x 3).
constexpr int kStemMaxTaps = 75;
// A picture of at most this many pixels reads each packed weight about
// once: with at least this many weights (1 MiB; on the AVX2 path 256 KiB)
// the reading is what takes the time, and weights that are float16 values
// are read as such. (On the AVX2 path, the pose landmark heads' 2x2 windows
// to 195 and 117 outputs, 0.6 and 0.35 MiB: 0.022 and 0.012 ms -> 0.010
// and 0.005 ms at four threads.)
constexpr size_t kHalfPixels = 4, kHalfWeights = size_t(1) << 18;
constexpr size_t kHalfWeightsAvx2 = size_t(1) << 16;

__attribute__((target("f16c"))) uint16_t to_half(float x) {
  return static_cast<uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) float from_half(uint16_t h) { return _cvtsh_ss(h); }

#define QM_AVX512 __attribute__((target("avx512f")))

template <class W>
struct ConvTile {
  const float* in;    // the first pixel's first window row, at its first tap inside
  size_t pixel_step;  // floats from one pixel's window to the next one's
  size_t row_step;    // floats from one window row to the next
  int rows;           // window rows inside the input
  size_t run;         // floats of one window row inside the input
  const W* packed;    // the first panel, at the first window row's first tap inside
  size_t packed_row;  // packed floats from one window row to the next
  const float* bias;  // of the first panel, or null
  float* out;
  size_t out_step;     // floats from one pixel's output to the next one's
  __mmask16 last;      // lanes of the last panel that are real channels
  const float* prelu;  // a PRELU's slopes of the first panel, or null
};

// 16 packed weights, stored as floats or as float16 values.
QM_AVX512 inline __m512 panel_weights(const float* p) { return _mm512_load_ps(p); }
QM_AVX512 inline __m512 panel_weights(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// R pixels x NP panels; with PRELU, t.prelu's slopes applied after the clamp.
template <int R, int NP, class W, bool PRELU>
QM_AVX512 void conv_tile(const ConvTile<W>& t, size_t panel_floats, float lo, float hi) {
  __m512 acc[R][NP];
#pragma GCC unroll 8
  for (int p = 0; p < NP; ++p) {
    const __mmask16 m = p == NP - 1 ? t.last : 0xffff;
    const __m512 b = t.bias ? _mm512_maskz_loadu_ps(m, t.bias + p * kPanel) : _mm512_setzero_ps();
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) acc[r][p] = b;
  }
  for (int row = 0; row < t.rows; ++row) {
    const float* a = t.in + static_cast<size_t>(row) * t.row_step;
    const W* w = t.packed + static_cast<size_t>(row) * t.packed_row;
    for (size_t k = 0; k < t.run; ++k, w += kPanel) {
      __m512 wv[NP];
#pragma GCC unroll 8
      for (int p = 0; p < NP; ++p) wv[p] = panel_weights(w + p * panel_floats);
#pragma GCC unroll 14
      for (int r = 0; r < R; ++r) {
        const __m512 x = _mm512_set1_ps(a[static_cast<size_t>(r) * t.pixel_step + k]);
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) acc[r][p] = _mm512_fmadd_ps(x, wv[p], acc[r][p]);
      }
    }
  }
  const __m512 vlo = _mm512_set1_ps(lo), vhi = _mm512_set1_ps(hi);
#pragma GCC unroll 14
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int p = 0; p < NP; ++p) {
      const __mmask16 m = p == NP - 1 ? t.last : 0xffff;
      __m512 v = _mm512_min_ps(_mm512_max_ps(acc[r][p], vlo), vhi);
      if constexpr (PRELU) v = prelu512(v, _mm512_maskz_loadu_ps(m, t.prelu + p * kPanel));
      _mm512_mask_storeu_ps(t.out + static_cast<size_t>(r) * t.out_step + p * kPanel, m, v);
    }
  }
}

template <class W>
using ConvTileFn = void (*)(const ConvTile<W>&, size_t, float, float);

template <int NP, class W, bool PRELU, int... R>
constexpr std::array<ConvTileFn<W>, sizeof...(R)> conv_tiles(std::integer_sequence<int, R...>) {
  return {conv_tile<R + 1, NP, W, PRELU>...};
}

// `count` pixels from pixel x0 of output row oy of batch b, every panel:
// along the row, or (`down`) down column x0, rows whose windows cross the
// input's top and bottom alike.
template <class W, bool PRELU>
QM_AVX512 void conv_pixels_with(const ConvGeometry& g, const float* in, const W* packed,
                                const float* bias, float* out, int b, int oy, int x0, int count,
                                int p0, int p1, bool down = false) {
  static constexpr auto one = conv_tiles<1, W, PRELU>(std::make_integer_sequence<int, kTileRows>());
  static constexpr auto two = conv_tiles<2, W, PRELU>(std::make_integer_sequence<int, kTileRows>());
  const Row r = row_of(g, in, out, b, oy);
  const int ix = x0 * g.sw - g.pad_left;
  const int kx0 = std::max(0, -ix), kx1 = std::min(g.kw, g.iw - ix);
  const size_t C = static_cast<size_t>(g.ic);
  const size_t K = static_cast<size_t>(g.kh) * g.kw * C;
  const size_t panel_floats = K * kPanel;
  const int panels = (g.oc + kPanel - 1) / kPanel;
  const int tail = g.oc - (panels - 1) * kPanel;
  const __mmask16 tail_mask = static_cast<__mmask16>((1u << tail) - 1u);
  const size_t first_tap = (static_cast<size_t>(r.ky0) * g.kw + kx0) * C;
  const size_t row_step = static_cast<size_t>(g.iw) * C;
  p1 = std::min(p1, panels);
  for (int p = p0; p < p1;) {
    // One or two pixels: more panels at once, so that more sums run side by
    // side (each one's order is the same).
    const int room = p1 - p;
    const int np = count == 1 && room >= 8 ? 8 : count <= 2 && room >= 4 ? 4 : room >= 2 ? 2 : 1;
    ConvTile<W> t{r.inb + (static_cast<size_t>(r.iy0 + r.ky0) * g.iw + ix + kx0) * C,
                  down ? static_cast<size_t>(g.sh) * row_step : static_cast<size_t>(g.sw) * C,
                  row_step,
                  r.ky1 - r.ky0,
                  static_cast<size_t>(kx1 - kx0) * C,
                  packed + p * panel_floats + first_tap * kPanel,
                  static_cast<size_t>(g.kw) * C * kPanel,
                  bias ? bias + p * kPanel : nullptr,
                  r.orow + static_cast<size_t>(x0) * g.oc + p * kPanel,
                  static_cast<size_t>(down ? g.ow : 1) * g.oc,
                  p + np == panels ? tail_mask : static_cast<__mmask16>(0xffff),
                  g.prelu ? g.prelu + p * kPanel : nullptr};
    const size_t tile = static_cast<size_t>(count - 1);
    switch (np) {
      case 8:
        conv_tile<1, 8, W, PRELU>(t, panel_floats, g.lo, g.hi);
        break;
      case 4:
        (count == 1 ? conv_tile<1, 4, W, PRELU> : conv_tile<2, 4, W, PRELU>)(t, panel_floats, g.lo,
                                                                             g.hi);
        break;
      case 2:
        two[tile](t, panel_floats, g.lo, g.hi);
        break;
      default:
        one[tile](t, panel_floats, g.lo, g.hi);
        break;
    }
    p += np;
  }
}

template <class W>
QM_AVX512 void conv_pixels(const ConvGeometry& g, const float* in, const W* packed,
                           const float* bias, float* out, int b, int oy, int x0, int count, int p0,
                           int p1, bool down = false) {
  (g.prelu ? conv_pixels_with<W, true> : conv_pixels_with<W, false>)(g, in, packed, bias, out, b,
                                                                     oy, x0, count, p0, p1, down);
}

// The stems: three input channels at stride 2, 16 / 24 / 32 output
// channels. A window row is only 9 or 15 inputs long, so here a tile is R
// pixels x all output channels, laid out as the R x OC output floats they
// write (NHWC), 16 to a vector: with 24 channels two pixels fill three
// vectors, the middle one holding the first pixel's last 8 channels and the
// second pixel's first 8 (its input the two pixels' values side by side), so
// no lane is wasted. The window row's taps are unrolled with the pixels'
// inputs at fixed offsets. Each output still sums bias, then window row,
// column, channel, as the panels do.
constexpr int kStemIc = 3, kStemStride = 2;

// Vectors of weights per tap: the pattern of output channels over the
// lanes repeats every lcm(16, OC) floats.
constexpr int stem_pattern(int oc) { return oc == 24 ? 3 : oc / kPanel; }

// The weights of every tap in the tile's lane order, [tap][pattern][16],
// from the packed panels (with 16 channels the panel itself), and the bias
// in the same order (zeros without one).
QM_AVX512 const float* stem_weights(const ConvGeometry& g, const float* packed, const float* bias,
                                    float* wpat, float* bpat) {
  const size_t taps = static_cast<size_t>(g.kh) * g.kw * g.ic;
  const size_t panel_floats = taps * kPanel;
  const int np = stem_pattern(g.oc);
  for (int l = 0; l < np * kPanel; ++l) bpat[l] = bias ? bias[l % g.oc] : 0.0f;
  if (g.oc == kPanel) return packed;
  const float* p1 = packed + panel_floats;
  for (size_t t = 0; t < taps; ++t) {
    const __m512 a = _mm512_load_ps(packed + t * kPanel), b = _mm512_load_ps(p1 + t * kPanel);
    float* dst = wpat + t * np * kPanel;
    _mm512_store_ps(dst, a);
    if (g.oc == 2 * kPanel) {
      _mm512_store_ps(dst + kPanel, b);
    } else {  // channels 16-23 and 0-7, then 8-23
      _mm512_store_ps(dst + kPanel, _mm512_shuffle_f32x4(b, a, _MM_SHUFFLE(1, 0, 1, 0)));
      _mm512_store_ps(dst + 2 * kPanel, _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 3, 2)));
    }
  }
  return wpat;
}

// R pixels from `in` (the first one's window at its first row inside the
// input, first column), window rows [0, rows) of `row_step` floats apart.
// `apat`: a PRELU's slopes in the bias's lane order, or null.
template <int KW, int OC, int R, bool PRELU>
QM_AVX512 void stem_tile(const float* in, size_t row_step, int rows, const float* wpat,
                         const float* bpat, const float* apat, float* out, float lo, float hi) {
  constexpr int kRun = KW * kStemIc, kPs = kStemStride * kStemIc;
  constexpr int kNp = stem_pattern(OC);
  constexpr int kV = R * OC / kPanel;
  static_assert(R * OC % (kNp * kPanel) == 0, "a tile holds whole patterns");
  __m512 acc[kV];
#pragma GCC unroll 32
  for (int v = 0; v < kV; ++v) acc[v] = _mm512_load_ps(bpat + (v % kNp) * kPanel);
  for (int row = 0; row < rows; ++row) {
    const float* a = in + static_cast<size_t>(row) * row_step;
    const float* w = wpat + static_cast<size_t>(row) * kRun * kNp * kPanel;
#pragma GCC unroll 1
    for (int k = 0; k < kRun; ++k) {
      __m512 wv[kNp];
#pragma GCC unroll 3
      for (int j = 0; j < kNp; ++j) wv[j] = _mm512_load_ps(w + (k * kNp + j) * kPanel);
      if constexpr (OC == 24) {
#pragma GCC unroll 16
        for (int q = 0; q < R / 2; ++q) {
          const __m512 xa = _mm512_set1_ps(a[2 * q * kPs + k]);
          const __m512 xb = _mm512_set1_ps(a[(2 * q + 1) * kPs + k]);
          acc[3 * q] = _mm512_fmadd_ps(xa, wv[0], acc[3 * q]);
          acc[3 * q + 1] = _mm512_fmadd_ps(_mm512_shuffle_f32x4(xa, xb, _MM_SHUFFLE(1, 0, 1, 0)),
                                           wv[1], acc[3 * q + 1]);
          acc[3 * q + 2] = _mm512_fmadd_ps(xb, wv[2], acc[3 * q + 2]);
        }
      } else {
#pragma GCC unroll 32
        for (int p = 0; p < R; ++p) {
          const __m512 x = _mm512_set1_ps(a[p * kPs + k]);
#pragma GCC unroll 8
          for (int j = 0; j < kNp; ++j) {
            acc[p * kNp + j] = _mm512_fmadd_ps(x, wv[j], acc[p * kNp + j]);
          }
        }
      }
    }
  }
  const __m512 vlo = _mm512_set1_ps(lo), vhi = _mm512_set1_ps(hi);
#pragma GCC unroll 32
  for (int v = 0; v < kV; ++v) {
    __m512 y = _mm512_min_ps(_mm512_max_ps(acc[v], vlo), vhi);
    if constexpr (PRELU) y = prelu512(y, _mm512_load_ps(apat + (v % kNp) * kPanel));
    _mm512_storeu_ps(out + v * kPanel, y);
  }
}

using StemTileFn = void (*)(const float*, size_t, int, const float*, const float*, const float*,
                            float*, float, float);
struct Stem {
  StemTileFn tile = nullptr;
  int pixels = 0;
};

// The stem tile for the geometry, or none.
Stem stem_for(const ConvGeometry& g) {
  if (g.ic != kStemIc || g.sw != kStemStride || (g.kw != 3 && g.kw != 5) ||
      g.kh * g.kw * g.ic > kStemMaxTaps) {
    return {};
  }
  const bool k3 = g.kw == 3;
  const bool a = g.prelu != nullptr;
  switch (g.oc) {
    case 16:
      return {k3 ? (a ? stem_tile<3, 16, 24, true> : stem_tile<3, 16, 24, false>)
                 : (a ? stem_tile<5, 16, 24, true> : stem_tile<5, 16, 24, false>),
              24};
    case 24:
      return {k3 ? (a ? stem_tile<3, 24, 16, true> : stem_tile<3, 24, 16, false>)
                 : (a ? stem_tile<5, 24, 16, true> : stem_tile<5, 24, 16, false>),
              16};
    case 32:
      return {k3 ? (a ? stem_tile<3, 32, 12, true> : stem_tile<3, 32, 12, false>)
                 : (a ? stem_tile<5, 32, 12, true> : stem_tile<5, 32, 12, false>),
              12};
    default:
      return {};
  }
}

#undef QM_AVX512

// --- AVX2 + FMA: the same panels, each read as two vectors of eight ---
//
// A tile is R pixels x V vectors of eight output channels from a panel's
// start: V = 2 (one panel) for up to 6 pixels, and where the outputs end
// with a panel of at most eight channels, that half panel alone (V = 1) for
// up to 8, or with the whole panel before it (V = 3) for up to 4; one pixel
// takes up to 8 vectors at once, two pixels 4. The stems' tiles are R
// pixels x all 16, 24 or 32 outputs (two to four vectors a pixel, no lane
// empty). Each output sums bias, then window row, column, channel, as the
// AVX-512 tiles.

#define QM_AVX2 __attribute__((target("avx2,fma,f16c")))

constexpr int kLanes = 8;
// Pixels of one call along a row or down a column: whole tiles of 6 and 4.
constexpr int kRows2 = 12;

// The most rows of a tile of V vectors (from three pixels on).
constexpr int rows2_of(int v) { return v == 1 ? 8 : v == 2 ? 6 : 4; }

QM_AVX2 inline __m256 weights8(const float* p) { return _mm256_loadu_ps(p); }
QM_AVX2 inline __m256 weights8(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <class W>
struct ConvTile2 {
  const float* in;    // the first pixel's first window row, at its first tap inside
  size_t pixel_step;  // floats from one pixel's window to the next one's
  size_t row_step;    // floats from one window row to the next
  int rows;           // window rows inside the input
  size_t run;         // floats of one window row inside the input
  const W* packed;    // the first vector's panel, at the first window row's first tap inside
  size_t packed_row;  // packed floats from one window row to the next
  const float* bias;  // of the first vector's channels, or null
  float* out;
  size_t out_step;     // floats from one pixel's output to the next one's
  int last;            // lanes of the last vector that are real channels (1..8)
  const float* prelu;  // a PRELU's slopes of the first vector's channels, or null
};

// R pixels x V vectors; with PRELU, t.prelu's slopes applied after the clamp.
template <int R, int V, class W, bool PRELU>
QM_AVX2 void conv2_tile(const ConvTile2<W>& t, size_t panel_floats, float lo, float hi) {
  auto lanes = [&](int j) { return j == V - 1 ? t.last : kLanes; };
  __m256 acc[R][V];
#pragma GCC unroll 8
  for (int j = 0; j < V; ++j) {
    const __m256 b = t.bias ? load_lanes(t.bias + j * kLanes, lanes(j)) : _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r][j] = b;
  }
  for (int row = 0; row < t.rows; ++row) {
    const float* a = t.in + static_cast<size_t>(row) * t.row_step;
    const W* w = t.packed + static_cast<size_t>(row) * t.packed_row;
    for (size_t k = 0; k < t.run; ++k, w += kPanel) {
      __m256 wv[V];
#pragma GCC unroll 8
      for (int j = 0; j < V; ++j) wv[j] = weights8(w + (j / 2) * panel_floats + (j % 2) * kLanes);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m256 x = _mm256_broadcast_ss(a + static_cast<size_t>(r) * t.pixel_step + k);
#pragma GCC unroll 8
        for (int j = 0; j < V; ++j) acc[r][j] = _mm256_fmadd_ps(x, wv[j], acc[r][j]);
      }
    }
  }
  const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  __m256 alpha[V];
  if constexpr (PRELU) {
#pragma GCC unroll 8
    for (int j = 0; j < V; ++j) alpha[j] = load_lanes(t.prelu + j * kLanes, lanes(j));
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int j = 0; j < V; ++j) {
      __m256 v = clamp256(acc[r][j], vlo, vhi);
      if constexpr (PRELU) v = prelu256(v, alpha[j]);
      store_lanes(t.out + static_cast<size_t>(r) * t.out_step + j * kLanes, lanes(j), v);
    }
  }
}

template <class W>
using ConvTile2Fn = void (*)(const ConvTile2<W>&, size_t, float, float);

// Tiles of 1..n rows of V vectors.
template <int V, class W, bool PRELU, int... R>
constexpr std::array<ConvTile2Fn<W>, sizeof...(R)> conv2_rows_of(std::integer_sequence<int, R...>) {
  return {conv2_tile<R + 1, V, W, PRELU>...};
}
// Tiles of R rows and 1..n vectors.
template <int R, class W, bool PRELU, int... V>
constexpr std::array<ConvTile2Fn<W>, sizeof...(V)> conv2_vectors_of(
    std::integer_sequence<int, V...>) {
  return {conv2_tile<R, V + 1, W, PRELU>...};
}

// `count` (at most kRows2) pixels from pixel x0 of output row oy of batch
// b, panels [p0, p1): along the row, or (`down`) down column x0, rows
// whose windows cross the input's top and bottom alike.
template <class W, bool PRELU>
QM_AVX2 void conv2_pixels_with(const ConvGeometry& g, const float* in, const W* packed,
                               const float* bias, float* out, int b, int oy, int x0, int count,
                               int p0, int p1, bool down) {
  static constexpr auto one = conv2_vectors_of<1, W, PRELU>(std::make_integer_sequence<int, 8>());
  static constexpr auto two = conv2_vectors_of<2, W, PRELU>(std::make_integer_sequence<int, 4>());
  static constexpr auto v1 = conv2_rows_of<1, W, PRELU>(std::make_integer_sequence<int, 8>());
  static constexpr auto v2 = conv2_rows_of<2, W, PRELU>(std::make_integer_sequence<int, 6>());
  static constexpr auto v3 = conv2_rows_of<3, W, PRELU>(std::make_integer_sequence<int, 4>());
  const Row r = row_of(g, in, out, b, oy);
  const int ix = x0 * g.sw - g.pad_left;
  const int kx0 = std::max(0, -ix), kx1 = std::min(g.kw, g.iw - ix);
  const size_t C = static_cast<size_t>(g.ic);
  const size_t K = static_cast<size_t>(g.kh) * g.kw * C;
  const size_t panel_floats = K * kPanel;
  const int vectors = (g.oc + kLanes - 1) / kLanes;
  const int vb = 2 * p0, ve = std::min(vectors, 2 * p1);
  const size_t first_tap = (static_cast<size_t>(r.ky0) * g.kw + kx0) * C;
  const size_t row_step = static_cast<size_t>(g.iw) * C;
  const size_t pixel_step =
      down ? static_cast<size_t>(g.sh) * row_step : static_cast<size_t>(g.sw) * C;
  const size_t out_step = static_cast<size_t>(down ? g.ow : 1) * g.oc;
  for (int v = vb; v < ve;) {
    // One or two pixels: more vectors at once, so that more sums run side
    // by side (each one's order is the same).
    const int left = ve - v;
    const int nv = count == 1   ? std::min(8, left)
                   : count == 2 ? std::min(4, left)
                                : (left == 3 ? 3 : std::min(2, left));
    ConvTile2<W> t{r.inb + (static_cast<size_t>(r.iy0 + r.ky0) * g.iw + ix + kx0) * C,
                   pixel_step,
                   row_step,
                   r.ky1 - r.ky0,
                   static_cast<size_t>(kx1 - kx0) * C,
                   packed + static_cast<size_t>(v / 2) * panel_floats + first_tap * kPanel,
                   static_cast<size_t>(g.kw) * C * kPanel,
                   bias ? bias + v * kLanes : nullptr,
                   r.orow + static_cast<size_t>(x0) * g.oc + v * kLanes,
                   out_step,
                   std::min(kLanes, g.oc - (v + nv - 1) * kLanes),
                   g.prelu ? g.prelu + v * kLanes : nullptr};
    if (count <= 2) {
      (count == 1 ? one.data() : two.data())[nv - 1](t, panel_floats, g.lo, g.hi);
    } else {
      // Tiles of about equal rows.
      const int most = rows2_of(nv);
      const int ntiles = (count + most - 1) / most;
      const ConvTile2Fn<W>* fns = nv == 1 ? v1.data() : nv == 2 ? v2.data() : v3.data();
      for (int i = 0; i < ntiles; ++i) {
        const int rows = count / ntiles + (i < count % ntiles ? 1 : 0);
        fns[rows - 1](t, panel_floats, g.lo, g.hi);
        t.in += static_cast<size_t>(rows) * pixel_step;
        t.out += static_cast<size_t>(rows) * out_step;
      }
    }
    v += nv;
  }
}

template <class W>
QM_AVX2 void conv2_pixels(const ConvGeometry& g, const float* in, const W* packed,
                          const float* bias, float* out, int b, int oy, int x0, int count, int p0,
                          int p1, bool down = false) {
  (g.prelu ? conv2_pixels_with<W, true> : conv2_pixels_with<W, false>)(g, in, packed, bias, out, b,
                                                                       oy, x0, count, p0, p1, down);
}

// The stems, R pixels from `in` (the first one's window at its first row
// inside the input, first column), window rows [0, rows) of `row_step`
// floats apart, against the packed panels from that row's first tap on.
// `alpha`: a PRELU's slopes, or null.
template <int KW, int V, int R, bool PRELU>
QM_AVX2 void stem2_tile(const float* in, size_t row_step, int rows, const float* w,
                        size_t panel_floats, const float* bias, const float* alpha, float* out,
                        float lo, float hi) {
  constexpr int kRun = KW * kStemIc, kPs = kStemStride * kStemIc, kOc = V * kLanes;
  __m256 acc[R][V];
#pragma GCC unroll 4
  for (int j = 0; j < V; ++j) {
    const __m256 b = bias ? _mm256_loadu_ps(bias + j * kLanes) : _mm256_setzero_ps();
#pragma GCC unroll 6
    for (int p = 0; p < R; ++p) acc[p][j] = b;
  }
  for (int row = 0; row < rows; ++row) {
    const float* a = in + static_cast<size_t>(row) * row_step;
    const float* wr = w + static_cast<size_t>(row) * kRun * kPanel;
#pragma GCC unroll 1
    for (int k = 0; k < kRun; ++k) {
      __m256 wv[V];
#pragma GCC unroll 4
      for (int j = 0; j < V; ++j) {
        wv[j] = _mm256_loadu_ps(wr + (j / 2) * panel_floats + k * kPanel + (j % 2) * kLanes);
      }
#pragma GCC unroll 6
      for (int p = 0; p < R; ++p) {
        const __m256 x = _mm256_broadcast_ss(a + p * kPs + k);
#pragma GCC unroll 4
        for (int j = 0; j < V; ++j) acc[p][j] = _mm256_fmadd_ps(x, wv[j], acc[p][j]);
      }
    }
  }
  const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
#pragma GCC unroll 6
  for (int p = 0; p < R; ++p) {
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) {
      __m256 y = clamp256(acc[p][j], vlo, vhi);
      if constexpr (PRELU) y = prelu256(y, _mm256_loadu_ps(alpha + j * kLanes));
      _mm256_storeu_ps(out + p * kOc + j * kLanes, y);
    }
  }
}

using Stem2TileFn = void (*)(const float*, size_t, int, const float*, size_t, const float*,
                             const float*, float*, float, float);
struct Stem2 {
  Stem2TileFn tile = nullptr;
  int pixels = 0;
};

template <int V, int R>
Stem2 stem2_of(const ConvGeometry& g) {
  const bool a = g.prelu != nullptr;
  if (g.kw == 3) return {a ? stem2_tile<3, V, R, true> : stem2_tile<3, V, R, false>, R};
  return {a ? stem2_tile<5, V, R, true> : stem2_tile<5, V, R, false>, R};
}

// The stem tile for the geometry, or none.
Stem2 stem2_for(const ConvGeometry& g) {
  if (g.ic != kStemIc || g.sw != kStemStride || (g.kw != 3 && g.kw != 5) ||
      g.kh * g.kw * g.ic > kStemMaxTaps) {
    return {};
  }
  switch (g.oc) {
    case 16:
      return stem2_of<2, 6>(g);
    case 24:
      return stem2_of<3, 4>(g);
    case 32:
      return stem2_of<4, 3>(g);
    default:
      return {};
  }
}

#undef QM_AVX2

}  // namespace

bool own_conv(Isa isa) { return isa == Isa::avx512 || isa == Isa::avx2; }

void conv_rows(const ConvGeometry& g, const float* in, const float* packed, const float* bias,
               float* out, size_t r0, size_t r1, const uint16_t* half) {
  conv_part(g, in, packed, bias, out, r0, r1, 0, g.oc, half);
}

namespace {

// On the AVX-512 path, or (A2) the AVX2 one.
template <class W, bool A2>
void conv_part_of(const ConvGeometry& g, const float* in, const float* packed, const W* weights,
                  const float* bias, float* out, size_t r0, size_t r1, int c0, int c1) {
  const int p0 = c0 / kPanel, p1 = (c1 + kPanel - 1) / kPanel;
  const Inside inside = inside_columns(g);
  // The stems' tiles, for all channels of rows with room for one.
  const bool all = c0 == 0 && c1 >= g.oc && std::is_same_v<W, float>;
  Stem stem = all && !A2 ? stem_for(g) : Stem{};
  if (inside.last - inside.first < stem.pixels) stem = Stem{};
  Stem2 stem2 = all && A2 ? stem2_for(g) : Stem2{};
  if (inside.last - inside.first < stem2.pixels) stem2 = Stem2{};
  // Pixels of one call.
  constexpr int most = A2 ? kRows2 : kTileRows;
  auto pixels = [&](int b, int oy, int x0, int count, bool down) {
    if constexpr (A2) {
      conv2_pixels(g, in, weights, bias, out, b, oy, x0, count, p0, p1, down);
    } else {
      conv_pixels(g, in, weights, bias, out, b, oy, x0, count, p0, p1, down);
    }
  };
  alignas(64) float wpat[kStemMaxTaps * 3 * kPanel];
  alignas(64) float bpat[3 * kPanel], apat[3 * kPanel];
  const float* stem_w = stem.tile ? stem_weights(g, packed, bias, wpat, bpat) : nullptr;
  if (stem.tile && g.prelu) {
    for (int l = 0; l < stem_pattern(g.oc) * kPanel; ++l) apat[l] = g.prelu[l % g.oc];
  }
  const float* stem_a = stem.tile && g.prelu ? apat : nullptr;
  const size_t oh = static_cast<size_t>(g.oh);
  for (size_t row = r0; row < r1; ++row) {
    const int b = static_cast<int>(row / oh), oy = static_cast<int>(row % oh);
    int ox = inside.first;
    if (stem.tile) {
      // The last tile ends at the last inside pixel, overlapping the one
      // before: its pixels are computed again, to the same bits.
      const Row r = row_of(g, in, out, b, oy);
      const size_t row_step = static_cast<size_t>(g.iw) * g.ic;
      for (; ox < inside.last; ox += stem.pixels) {
        const int x = std::min(ox, inside.last - stem.pixels);
        const int ix = x * g.sw - g.pad_left;
        stem.tile(
            r.inb + static_cast<size_t>(r.iy0 + r.ky0) * row_step + static_cast<size_t>(ix) * g.ic,
            row_step, r.ky1 - r.ky0,
            stem_w + static_cast<size_t>(r.ky0) * g.kw * g.ic * stem_pattern(g.oc) * kPanel, bpat,
            stem_a, r.orow + static_cast<size_t>(x) * g.oc, g.lo, g.hi);
      }
      continue;
    }
    if (stem2.tile) {
      // As the AVX-512 stems: the last tile overlaps the one before.
      const Row r = row_of(g, in, out, b, oy);
      const size_t row_step = static_cast<size_t>(g.iw) * g.ic;
      const size_t taps = static_cast<size_t>(g.kh) * g.kw * g.ic;
      for (; ox < inside.last; ox += stem2.pixels) {
        const int x = std::min(ox, inside.last - stem2.pixels);
        const int ix = x * g.sw - g.pad_left;
        stem2.tile(
            r.inb + static_cast<size_t>(r.iy0 + r.ky0) * row_step + static_cast<size_t>(ix) * g.ic,
            row_step, r.ky1 - r.ky0, packed + static_cast<size_t>(r.ky0) * g.kw * g.ic * kPanel,
            taps * kPanel, bias, g.prelu, r.orow + static_cast<size_t>(x) * g.oc, g.lo, g.hi);
      }
      continue;
    }
    while (ox < inside.last) {
      const int count = std::min(most, inside.last - ox);
      pixels(b, oy, ox, count, false);
      ox += count;
    }
  }
  // The columns whose windows cross the left or right end, down the rows:
  // rows of one batch whose windows cross the top and bottom alike go in
  // one tile.
  if (inside.first == 0 && inside.last == g.ow) return;
  auto clip = [&](size_t row) {
    const int iy0 = static_cast<int>(row % oh) * g.sh - g.pad_top;
    return std::make_pair(std::max(0, -iy0), std::min(g.kh, g.ih - iy0));
  };
  for (size_t row = r0; row < r1;) {
    size_t end = row + 1;
    while (end < r1 && end - row < static_cast<size_t>(most) && end % oh != 0 &&
           clip(end) == clip(row)) {
      ++end;
    }
    const int b = static_cast<int>(row / oh), oy = static_cast<int>(row % oh);
    const int count = static_cast<int>(end - row);
    for (int ox = 0; ox < g.ow; ++ox) {
      if (ox == inside.first) ox = std::max(ox, inside.last);
      if (ox >= g.ow) break;
      pixels(b, oy, ox, count, true);
    }
    row = end;
  }
}

}  // namespace

void conv_part(const ConvGeometry& g, const float* in, const float* packed, const float* bias,
               float* out, size_t r0, size_t r1, int c0, int c1, const uint16_t* half) {
  if (g.isa == Isa::avx2) {
    if (half) return conv_part_of<uint16_t, true>(g, in, packed, half, bias, out, r0, r1, c0, c1);
    return conv_part_of<float, true>(g, in, packed, packed, bias, out, r0, r1, c0, c1);
  }
  if (half) return conv_part_of<uint16_t, false>(g, in, packed, half, bias, out, r0, r1, c0, c1);
  conv_part_of<float, false>(g, in, packed, packed, bias, out, r0, r1, c0, c1);
}

bool conv_half_pays(const ConvGeometry& g) {
  // (The AVX2 path converts float16 with F16C, which an AVX2 CPU may lack.)
  static const bool f16c = __builtin_cpu_supports("f16c");
  if (g.isa == Isa::avx2 && !f16c) return false;
  const size_t weights = static_cast<size_t>(g.oc) * g.kh * g.kw * g.ic;
  const size_t least = g.isa == Isa::avx2 ? kHalfWeightsAvx2 : kHalfWeights;
  return static_cast<size_t>(g.n) * g.oh * g.ow <= kHalfPixels && weights >= least;
}

bool pack_half(const float* packed, size_t count, uint16_t* half) {
  for (size_t i = 0; i < count; ++i) {
    const uint16_t h = to_half(packed[i]);
    const float back = from_half(h);
    if (std::memcmp(&back, &packed[i], sizeof(float)) != 0) return false;
    half[i] = h;
  }
  return true;
}

}  // namespace vision::tflite::kernels
