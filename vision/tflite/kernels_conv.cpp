// Convolutions with a window (groups 1, no dilation), AVX-512: the 1x1
// kernel's tiles of up to 14 output pixels of one row x 2 panels of 16
// output channels, where each window row of a pixel is one contiguous run of
// kw x ic inputs (NHWC) against the matching run of the packed weights
// (packed as the 1x1 kernel packs [oc, kh x kw x ic]). Pixels whose window
// crosses the left or right edge go one at a time over the taps inside.
// Sums run window row, column, channel: the order of XNNPACK's convolution.
#include <immintrin.h>

#include <algorithm>
#include <array>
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

struct ConvTile {
  const float* in;      // the first pixel's first window row, at its first tap inside
  size_t pixel_step;    // floats from one pixel's window to the next one's
  size_t row_step;      // floats from one window row to the next
  int rows;             // window rows inside the input
  size_t run;           // floats of one window row inside the input
  const float* packed;  // the first panel, at the first window row's first tap inside
  size_t packed_row;    // packed floats from one window row to the next
  const float* bias;    // of the first panel, or null
  float* out;
  int oc;
  __mmask16 last;  // lanes of the last panel that are real channels
};

// R pixels x NP panels.
template <int R, int NP>
QM_AVX512 void conv_tile(const ConvTile& t, size_t panel_floats, float lo, float hi) {
  __m512 acc[R][NP];
#pragma GCC unroll 2
  for (int p = 0; p < NP; ++p) {
    const __mmask16 m = p == NP - 1 ? t.last : 0xffff;
    const __m512 b = t.bias ? _mm512_maskz_loadu_ps(m, t.bias + p * kPanel) : _mm512_setzero_ps();
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) acc[r][p] = b;
  }
  for (int row = 0; row < t.rows; ++row) {
    const float* a = t.in + static_cast<size_t>(row) * t.row_step;
    const float* w = t.packed + static_cast<size_t>(row) * t.packed_row;
    for (size_t k = 0; k < t.run; ++k, w += kPanel) {
      __m512 wv[NP];
#pragma GCC unroll 2
      for (int p = 0; p < NP; ++p) wv[p] = _mm512_load_ps(w + p * panel_floats);
#pragma GCC unroll 14
      for (int r = 0; r < R; ++r) {
        const __m512 x = _mm512_set1_ps(a[static_cast<size_t>(r) * t.pixel_step + k]);
#pragma GCC unroll 2
        for (int p = 0; p < NP; ++p) acc[r][p] = _mm512_fmadd_ps(x, wv[p], acc[r][p]);
      }
    }
  }
  const __m512 vlo = _mm512_set1_ps(lo), vhi = _mm512_set1_ps(hi);
#pragma GCC unroll 14
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (int p = 0; p < NP; ++p) {
      const __mmask16 m = p == NP - 1 ? t.last : 0xffff;
      const __m512 v = _mm512_min_ps(_mm512_max_ps(acc[r][p], vlo), vhi);
      _mm512_mask_storeu_ps(t.out + static_cast<size_t>(r) * t.oc + p * kPanel, m, v);
    }
  }
}

using ConvTileFn = void (*)(const ConvTile&, size_t, float, float);

template <int NP, int... R>
constexpr std::array<ConvTileFn, sizeof...(R)> conv_tiles(std::integer_sequence<int, R...>) {
  return {conv_tile<R + 1, NP>...};
}

// Pixels [x0, x0 + count) of output row oy of batch b, every panel. With
// `clip`, one pixel whose window crosses the row's ends.
QM_AVX512 void conv_pixels(const ConvGeometry& g, const float* in, const float* packed,
                           const float* bias, float* out, int b, int oy, int x0, int count, int p0,
                           int p1) {
  static constexpr auto one = conv_tiles<1>(std::make_integer_sequence<int, kTileRows>());
  static constexpr auto two = conv_tiles<2>(std::make_integer_sequence<int, kTileRows>());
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
  p1 = std::min(p1, panels);
  for (int p = p0; p < p1; p += 2) {
    const bool pair = p + 1 < p1;
    ConvTile t{r.inb + (static_cast<size_t>(r.iy0 + r.ky0) * g.iw + ix + kx0) * C,
               static_cast<size_t>(g.sw) * C,
               static_cast<size_t>(g.iw) * C,
               r.ky1 - r.ky0,
               static_cast<size_t>(kx1 - kx0) * C,
               packed + p * panel_floats + first_tap * kPanel,
               static_cast<size_t>(g.kw) * C * kPanel,
               bias ? bias + p * kPanel : nullptr,
               r.orow + static_cast<size_t>(x0) * g.oc + p * kPanel,
               g.oc,
               p + (pair ? 2 : 1) == panels ? tail_mask : static_cast<__mmask16>(0xffff)};
    (pair ? two : one)[static_cast<size_t>(count - 1)](t, panel_floats, g.lo, g.hi);
  }
}

#undef QM_AVX512

}  // namespace

void conv_rows(const ConvGeometry& g, const float* in, const float* packed, const float* bias,
               float* out, size_t r0, size_t r1) {
  conv_part(g, in, packed, bias, out, r0, r1, 0, g.oc);
}

void conv_part(const ConvGeometry& g, const float* in, const float* packed, const float* bias,
               float* out, size_t r0, size_t r1, int c0, int c1) {
  const int p0 = c0 / kPanel, p1 = (c1 + kPanel - 1) / kPanel;
  const Inside inside = inside_columns(g);
  for (size_t row = r0; row < r1; ++row) {
    const int b = static_cast<int>(row / static_cast<size_t>(g.oh));
    const int oy = static_cast<int>(row % static_cast<size_t>(g.oh));
    int ox = 0;
    for (; ox < inside.first; ++ox) conv_pixels(g, in, packed, bias, out, b, oy, ox, 1, p0, p1);
    while (ox < inside.last) {
      const int count = std::min(kTileRows, inside.last - ox);
      conv_pixels(g, in, packed, bias, out, b, oy, ox, count, p0, p1);
      ox += count;
    }
    for (; ox < g.ow; ++ox) conv_pixels(g, in, packed, bias, out, b, oy, ox, 1, p0, p1);
  }
}

}  // namespace vision::tflite::kernels
