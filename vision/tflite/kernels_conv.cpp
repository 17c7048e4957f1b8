// Convolutions with a window (groups 1, no dilation), AVX-512: the 1x1
// kernel's tiles of up to 14 output pixels of one row x 2 panels of 16
// output channels, where each window row of a pixel is one contiguous run of
// kw x ic inputs (NHWC) against the matching run of the packed weights
// (packed as the 1x1 kernel packs [oc, kh x kw x ic]). Columns whose window
// crosses the left or right edge go down the rows over the taps inside, up
// to 14 rows a tile. The three-channel stems have tiles of their own (below).
// Sums run window row, column, channel: the order of XNNPACK's convolution.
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
// once: with at least this many weights (1 MiB) the reading is what takes
// the time, and weights that are float16 values are read as such.
constexpr size_t kHalfPixels = 4, kHalfWeights = size_t(1) << 18;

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

}  // namespace

bool own_conv(Isa isa) { return isa == Isa::avx512; }

void conv_rows(const ConvGeometry& g, const float* in, const float* packed, const float* bias,
               float* out, size_t r0, size_t r1, const uint16_t* half) {
  conv_part(g, in, packed, bias, out, r0, r1, 0, g.oc, half);
}

namespace {

template <class W>
void conv_part_of(const ConvGeometry& g, const float* in, const float* packed, const W* weights,
                  const float* bias, float* out, size_t r0, size_t r1, int c0, int c1) {
  const int p0 = c0 / kPanel, p1 = (c1 + kPanel - 1) / kPanel;
  const Inside inside = inside_columns(g);
  // The stems' tiles, for all channels of rows with room for one.
  Stem stem = c0 == 0 && c1 >= g.oc && std::is_same_v<W, float> ? stem_for(g) : Stem{};
  if (inside.last - inside.first < stem.pixels) stem = Stem{};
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
    while (ox < inside.last) {
      const int count = std::min(kTileRows, inside.last - ox);
      conv_pixels(g, in, weights, bias, out, b, oy, ox, count, p0, p1);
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
    while (end < r1 && end - row < static_cast<size_t>(kTileRows) && end % oh != 0 &&
           clip(end) == clip(row)) {
      ++end;
    }
    const int b = static_cast<int>(row / oh), oy = static_cast<int>(row % oh);
    const int count = static_cast<int>(end - row);
    for (int ox = 0; ox < g.ow; ++ox) {
      if (ox == inside.first) ox = std::max(ox, inside.last);
      if (ox >= g.ow) break;
      conv_pixels(g, in, weights, bias, out, b, oy, ox, count, p0, p1, true);
    }
    row = end;
  }
}

}  // namespace

void conv_part(const ConvGeometry& g, const float* in, const float* packed, const float* bias,
               float* out, size_t r0, size_t r1, int c0, int c1, const uint16_t* half) {
  if (half) return conv_part_of(g, in, packed, half, bias, out, r0, r1, c0, c1);
  conv_part_of(g, in, packed, packed, bias, out, r0, r1, c0, c1);
}

bool conv_half_pays(const ConvGeometry& g) {
  const size_t weights = static_cast<size_t>(g.oc) * g.kh * g.kw * g.ic;
  return static_cast<size_t>(g.n) * g.oh * g.ow <= kHalfPixels && weights >= kHalfWeights;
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
