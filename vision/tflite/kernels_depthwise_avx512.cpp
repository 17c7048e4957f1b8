// Depthwise convolution (depth multiplier 1), the AVX-512 path.
//
// Channels in blocks of 16 (the last block masked). A block of P output
// pixels (of one row, or of two neighbouring rows at stride 1) is computed
// together: each input vector the block's windows hold is loaded once and
// feeds every pixel that uses it, with the weight vectors in registers. KW
// and SW are fixed at compile time for the common 3x3 and 5x5 windows;
// blocks at the row's ends skip the input columns outside it, and other
// window sizes go one pixel at a time.
// Each output sums its taps in the order order_for gives (kernels_depthwise.h).
#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "vision/tflite/kernels_depthwise.h"

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized reports wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vision::tflite::kernels {

namespace {

#define QM_AVX512 __attribute__((target("avx512f")))

// One tap of one pixel: acc + input * weight.
QM_AVX512 inline __m512 dw512_tap(const ConvGeometry& g, const Row& r, const float* w, __mmask16 m,
                                  int c, int ix0, int ky, int kx, __m512 acc) {
  const size_t in_at = (static_cast<size_t>(r.iy0 + ky) * g.iw + ix0 + kx) * g.ic + c;
  const size_t w_at = (static_cast<size_t>(ky) * g.kw + kx) * g.ic + c;
  return _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, r.inb + in_at),
                         _mm512_maskz_loadu_ps(m, w + w_at), acc);
}

// One output pixel, channels [c, c + 16) under mask m, window clipped to the input.
template <Order O>
QM_AVX512 void dw512_pixel(const ConvGeometry& g, const Row& r, const float* w, __m512 vb,
                           __mmask16 m, int c, int ox, __m512 vlo, __m512 vhi) {
  const int ix0 = ox * g.sw - g.pad_left;
  const int kx0 = std::max(0, -ix0), kx1 = std::min(g.kw, g.iw - ix0);
  __m512 acc = vb;
  if constexpr (O == Order::ByRow) {
    for (int ky = r.ky0; ky < r.ky1; ++ky)
      for (int kx = kx0; kx < kx1; ++kx) acc = dw512_tap(g, r, w, m, c, ix0, ky, kx, acc);
  } else {
    for (int kx = kx0; kx < kx1; ++kx)
      for (int ky = r.ky0; ky < r.ky1; ++ky) acc = dw512_tap(g, r, w, m, c, ix0, ky, kx, acc);
  }
  acc = clamp512(acc, vlo, vhi);
  if (g.prelu) acc = prelu512(acc, _mm512_maskz_loadu_ps(m, g.prelu + c));
  _mm512_mask_storeu_ps(r.orow + static_cast<size_t>(ox) * g.ic + c, m, acc);
}

// P pixels from ox on in ROWS output rows (the second at `orow1`, SW input
// rows further down; ROWS 2 needs both rows' windows inside the input rows).
// Every loop bound is fixed at compile time, so the block is straight-line
// code: its input rows' addresses are computed once, and each input vector
// it loads feeds every pixel (of both rows) whose window holds it. With EDGE,
// input columns outside the row are skipped and only `count` pixels stored;
// with CLIP (one row only) the window rows outside the input are skipped.
// FULL: a whole block of 16 channels, loads without a mask.
//
// ByRow: window rows outer, the weights of one row in registers. ByColumn
// (a square window): input columns outer, the block's input rows inner; a
// 3x3 window's weights stay in registers, a 5x5 window's are read with each
// multiply-add (from the first-level cache).
template <Order O, int KW, int SW, int P, int ROWS, bool EDGE, bool FULL, bool CLIP, bool PRELU>
QM_AVX512 inline void dw512_block(const ConvGeometry& g, const Row& r, float* orow1, const float* w,
                                  __m512 vb, __mmask16 m, int c, int ox, int count, __m512 vlo,
                                  __m512 vhi) {
  static_assert(ROWS == 1 || !CLIP, "two rows at once are never clipped");
  constexpr int KH = KW;
  constexpr int T = KH + SW * (ROWS - 1);  // input rows the block reads
  const int C = g.ic, iw = g.iw;
  auto load = [m](const float* p)
                  QM_AVX512 { return FULL ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(m, p); };
  const int t0 = CLIP ? r.ky0 : 0, t1 = CLIP ? r.ky1 : T;
  auto row_used = [&](int t) { return !CLIP || (t >= t0 && t < t1); };
  const float* rows[T];
#pragma GCC unroll 8
  for (int t = 0; t < T; ++t) {
    rows[t] = row_used(t) ? r.inb + static_cast<ptrdiff_t>(r.iy0 + t) * iw * C + c : r.inb;
  }
  const int ix0 = ox * SW - g.pad_left;
  auto column_used = [&](int j) { return !EDGE || (ix0 + j >= 0 && ix0 + j < iw); };
  auto at = [&](int t, int j) { return rows[t] + static_cast<ptrdiff_t>(ix0 + j) * C; };
  const float* wc = w + c;
  auto w_at = [&](int ky, int kx) { return wc + static_cast<size_t>(ky * KW + kx) * C; };
  __m512 a0[P], a1[P];
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p) a0[p] = a1[p] = vb;
  constexpr int J = (P - 1) * SW + KW;  // input columns the block reads
  if constexpr (O == Order::ByRow) {
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      if (!row_used(t)) continue;
      __m512 w0[KW], w1[KW];
#pragma GCC unroll 8
      for (int kx = 0; kx < KW; ++kx) {
        w0[kx] = t < KH ? load(w_at(t, kx)) : _mm512_setzero_ps();
        w1[kx] = ROWS == 2 && t >= SW ? load(w_at(t - SW, kx)) : _mm512_setzero_ps();
      }
#pragma GCC unroll 32
      for (int j = 0; j < J; ++j) {
        if (!column_used(j)) continue;
        const __m512 v = load(at(t, j));
#pragma GCC unroll 16
        for (int p = 0; p < P; ++p) {
          const int kx = j - p * SW;
          if (kx < 0 || kx >= KW) continue;
          if (t < KH) a0[p] = _mm512_fmadd_ps(v, w0[kx], a0[p]);
          if (ROWS == 2 && t >= SW) a1[p] = _mm512_fmadd_ps(v, w1[kx], a1[p]);
        }
      }
    }
  } else {
    constexpr bool kHeld = KW <= 3;
    __m512 wv[kHeld ? KH : 1][kHeld ? KW : 1];
    if constexpr (kHeld) {
#pragma GCC unroll 8
      for (int ky = 0; ky < KH; ++ky) {
#pragma GCC unroll 8
        for (int kx = 0; kx < KW; ++kx) wv[ky][kx] = load(w_at(ky, kx));
      }
    }
    auto weight = [&](int ky, int kx) QM_AVX512 {
      if constexpr (kHeld) return wv[ky][kx];
      return load(w_at(ky, kx));
    };
#pragma GCC unroll 32
    for (int j = 0; j < J; ++j) {
      if (!column_used(j)) continue;
#pragma GCC unroll 8
      for (int t = 0; t < T; ++t) {
        if (!row_used(t)) continue;
        const __m512 v = load(at(t, j));
#pragma GCC unroll 16
        for (int p = 0; p < P; ++p) {
          const int kx = j - p * SW;
          if (kx < 0 || kx >= KW) continue;
          if (t < KH) a0[p] = _mm512_fmadd_ps(v, weight(t, kx), a0[p]);
          if (ROWS == 2 && t >= SW) a1[p] = _mm512_fmadd_ps(v, weight(t - SW, kx), a1[p]);
        }
      }
    }
  }
  float* op0 = r.orow + static_cast<size_t>(ox) * C + c;
  float* op1 = orow1 + static_cast<size_t>(ox) * C + c;
  const __m512 va = PRELU ? load(g.prelu + c) : _mm512_setzero_ps();
  auto finish = [&](__m512 v) QM_AVX512 {
    v = clamp512(v, vlo, vhi);
    if constexpr (PRELU) v = prelu512(v, va);
    return v;
  };
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p) {
    if (EDGE && p >= count) break;
    _mm512_mask_storeu_ps(op0 + static_cast<size_t>(p) * C, m, finish(a0[p]));
    if constexpr (ROWS == 2) {
      _mm512_mask_storeu_ps(op1 + static_cast<size_t>(p) * C, m, finish(a1[p]));
    }
  }
}

// One block with the flags of its place, picked at run time.
template <Order O, int KW, int SW, int P, int ROWS, bool PRELU>
QM_AVX512 inline void dw512_block_at(const ConvGeometry& g, const Row& r, float* orow1,
                                     const float* w, __m512 vb, __mmask16 m, int c, int ox,
                                     int count, bool edge, bool clip, __m512 vlo, __m512 vhi) {
  const bool full = m == 0xffff;
  const int k = (edge ? 4 : 0) | (full ? 2 : 0) | (ROWS == 1 && clip ? 1 : 0);
  switch (k) {
#define QM_DW_CASE(E, F, CL)                                                                     \
  case (E ? 4 : 0) | (F ? 2 : 0) | (CL ? 1 : 0):                                               \
    if constexpr (ROWS == 1 || !CL) {                                                            \
      dw512_block<O, KW, SW, P, ROWS, E, F, CL, PRELU>(g, r, orow1, w, vb, m, c, ox, count, vlo, \
                                                       vhi);                                     \
    }                                                                                            \
    break;
    QM_DW_CASE(false, false, false)
    QM_DW_CASE(false, false, true)
    QM_DW_CASE(false, true, false)
    QM_DW_CASE(false, true, true)
    QM_DW_CASE(true, false, false)
    QM_DW_CASE(true, false, true)
    QM_DW_CASE(true, true, false)
    QM_DW_CASE(true, true, true)
#undef QM_DW_CASE
  }
}

// Channels [c0, c1) of ROWS output rows from oy on. KW 0: one pixel at a time.
template <Order O, int KW, int SW, int ROWS, bool PRELU>
QM_AVX512 void dw512_rows(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                          float* out, int b, int oy, int c0, int c1) {
  constexpr int P = 8;
  const Row r = row_of(g, in, out, b, oy);
  float* orow1 = r.orow + static_cast<size_t>(g.ow) * g.oc;
  const Inside inside = inside_columns(g);
  const bool clip = r.ky0 > 0 || r.ky1 < g.kh;
  const __m512 vlo = _mm512_set1_ps(g.lo), vhi = _mm512_set1_ps(g.hi);
  if constexpr (KW == 0) {
    for (int c = c0; c < c1; c += 16) {
      const __mmask16 m = lanes_below(static_cast<size_t>(g.ic), static_cast<size_t>(c));
      const __m512 vb = bias ? _mm512_maskz_loadu_ps(m, bias + c) : _mm512_setzero_ps();
      for (int ox = 0; ox < g.ow; ++ox) dw512_pixel<O>(g, r, w, vb, m, c, ox, vlo, vhi);
    }
  } else {
    // Every channel block of a block of pixels before the next pixels: the
    // input is read in the order it lies in memory.
    for (int ox = 0; ox < g.ow; ox += P) {
      const bool edge = ox < inside.first || ox + P > inside.last;
      const int n = std::min(P, g.ow - ox);
      for (int c = c0; c < c1; c += 16) {
        const __mmask16 m = lanes_below(static_cast<size_t>(g.ic), static_cast<size_t>(c));
        const __m512 vb = bias ? _mm512_maskz_loadu_ps(m, bias + c) : _mm512_setzero_ps();
        dw512_block_at<O, KW, SW, P, ROWS, PRELU>(g, r, orow1, w, vb, m, c, ox, n, edge, clip, vlo,
                                                  vhi);
      }
    }
  }
}

// Eight channels, stride 1: one vector holds two neighbouring pixels, so a
// group of P vectors is 2P output pixels and every load feeds both halves.
// ROWS 2: the next output row as well (its window one input row down; both
// windows inside the input rows), each input vector loaded once for both.
// The window rows of a row are ky0..ky1 (all of them with ROWS 2). Each
// pixel's taps in window-row order, as dw512_pixel's ByRow.
template <int KW, int P, int ROWS, bool PRELU>
QM_AVX512 inline void dw512_group8(const ConvGeometry& g, const Row& r, float* orow1,
                                   const float* w, __m512 vb, int ox, __m512 vlo, __m512 vhi) {
  constexpr int J = 2 * P + KW - 2;  // input vectors of one row
  __m512 a0[P], a1[P];
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p) a0[p] = a1[p] = vb;
  const int ix0 = ox - g.pad_left;
  const float* ip = r.inb + (static_cast<ptrdiff_t>(r.iy0) * g.iw + ix0) * 8;
  const ptrdiff_t row_step = static_cast<ptrdiff_t>(g.iw) * 8;
  auto one_row = [&](int t, const float* rp) QM_AVX512 {
    // Input row t feeds row 0's window row t and row 1's window row t - 1.
    const bool first = t < KW, second = ROWS == 2 && t >= 1;
    __m512 w0[KW], w1[KW];
#pragma GCC unroll 8
    for (int kx = 0; kx < KW; ++kx) {
      w0[kx] = first ? twice8(w + (t * KW + kx) * 8) : _mm512_setzero_ps();
      w1[kx] = second ? twice8(w + ((t - 1) * KW + kx) * 8) : _mm512_setzero_ps();
    }
    __m512 even = _mm512_setzero_ps(), next = _mm512_setzero_ps();
#pragma GCC unroll 32
    for (int j = 0; j < J; ++j) {
      // The vectors at even j are loaded (once, into a register: folded into
      // each multiply-add the load would be repeated for every tap and row
      // that uses it); the ones between, which would straddle two cache
      // lines, are made of their halves.
      __m512 v;
      if (j % 2 == 0) {
        v = j == 0 ? _mm512_loadu_ps(rp) : next;
        __asm__("" : "+v"(v));
        even = v;
      } else {
        next = _mm512_loadu_ps(rp + static_cast<ptrdiff_t>(j + 1) * 8);
        __asm__("" : "+v"(next));
        v = _mm512_shuffle_f32x4(even, next, _MM_SHUFFLE(1, 0, 3, 2));
      }
#pragma GCC unroll 16
      for (int p = 0; p < P; ++p) {
        const int kx = j - 2 * p;
        if (kx < 0 || kx >= KW) continue;
        if (first) a0[p] = _mm512_fmadd_ps(v, w0[kx], a0[p]);
        if (second) a1[p] = _mm512_fmadd_ps(v, w1[kx], a1[p]);
      }
    }
  };
  if constexpr (ROWS == 2) {
#pragma GCC unroll 8
    for (int t = 0; t < KW + 1; ++t) one_row(t, ip + t * row_step);
  } else {
    for (int t = r.ky0; t < r.ky1; ++t) {
      // One row: only window rows, so `first` holds; unrolled over the
      // three cases of a 3x3 window.
      switch (t) {
#define QM_DW8_ROW(T)                                    \
  case T:                                                \
    if constexpr (T < KW) one_row(T, ip + T * row_step); \
    break;
        QM_DW8_ROW(0)
        QM_DW8_ROW(1)
        QM_DW8_ROW(2)
        QM_DW8_ROW(3)
        QM_DW8_ROW(4)
#undef QM_DW8_ROW
      }
    }
  }
  float* op0 = r.orow + static_cast<size_t>(ox) * 8;
  float* op1 = orow1 + static_cast<size_t>(ox) * 8;
  const __m512 va = PRELU ? twice8(g.prelu) : _mm512_setzero_ps();
  auto finish = [&](__m512 v) QM_AVX512 {
    v = clamp512(v, vlo, vhi);
    if constexpr (PRELU) v = prelu512(v, va);
    return v;
  };
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p) {
    _mm512_storeu_ps(op0 + p * 16, finish(a0[p]));
    if constexpr (ROWS == 2) _mm512_storeu_ps(op1 + p * 16, finish(a1[p]));
  }
}

// One output pixel of eight channels whose window runs past the row's
// ends (ROWS 2: the same pixel of the next row as well, sharing the loads),
// the window's size fixed at compile time: the taps and order of
// dw512_pixel's ByRow, input columns outside the row skipped.
template <int KW, int ROWS, bool PRELU>
QM_AVX512 inline void dw512_edge8(const ConvGeometry& g, const Row& r, const Row& r1,
                                  const float* w, __m512 vb, int ox, __m512 vlo, __m512 vhi) {
  const __mmask16 m = 0xff;
  const int ix0 = ox - g.pad_left;
  const int kx0 = std::max(0, -ix0), kx1 = std::min(KW, g.iw - ix0);
  const float* ip = r.inb + (static_cast<ptrdiff_t>(r.iy0) * g.iw + ix0) * 8;
  const ptrdiff_t row_step = static_cast<ptrdiff_t>(g.iw) * 8;
  __m512 a0 = vb, a1 = vb;
  if constexpr (ROWS == 2) {
#pragma GCC unroll 8
    for (int t = 0; t < KW + 1; ++t) {
#pragma GCC unroll 8
      for (int kx = 0; kx < KW; ++kx) {
        if (kx < kx0 || kx >= kx1) continue;
        const __m512 v = _mm512_maskz_loadu_ps(m, ip + t * row_step + kx * 8);
        if (t < KW) a0 = _mm512_fmadd_ps(v, _mm512_maskz_loadu_ps(m, w + (t * KW + kx) * 8), a0);
        if (t >= 1)
          a1 = _mm512_fmadd_ps(v, _mm512_maskz_loadu_ps(m, w + ((t - 1) * KW + kx) * 8), a1);
      }
    }
  } else {
    for (int t = r.ky0; t < r.ky1; ++t) {
#pragma GCC unroll 8
      for (int kx = 0; kx < KW; ++kx) {
        if (kx < kx0 || kx >= kx1) continue;
        a0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, ip + t * row_step + kx * 8),
                             _mm512_maskz_loadu_ps(m, w + (t * KW + kx) * 8), a0);
      }
    }
  }
  auto finish = [&](__m512 v) QM_AVX512 {
    v = clamp512(v, vlo, vhi);
    if constexpr (PRELU) v = prelu512(v, _mm512_maskz_loadu_ps(m, g.prelu));
    return v;
  };
  _mm512_mask_storeu_ps(r.orow + static_cast<size_t>(ox) * 8, m, finish(a0));
  if constexpr (ROWS == 2)
    _mm512_mask_storeu_ps(r1.orow + static_cast<size_t>(ox) * 8, m, finish(a1));
}

template <int KW, int ROWS, bool PRELU>
QM_AVX512 void dw512_row8(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                          float* out, int b, int oy, int, int) {
  static_assert(KW <= 5, "the window rows are unrolled up to five");
  const Row r = row_of(g, in, out, b, oy);
  const Row r1 = ROWS == 2 ? row_of(g, in, out, b, oy + 1) : r;
  const Inside inside = inside_columns(g);
  const __m512 vlo = _mm512_set1_ps(g.lo), vhi = _mm512_set1_ps(g.hi);
  const __mmask16 m = 0xff;
  const __m512 vb8 = bias ? _mm512_maskz_loadu_ps(m, bias) : _mm512_setzero_ps();
  const __m512 vb16 = bias ? twice8(bias) : _mm512_setzero_ps();
  auto pixel = [&](int ox)
                   QM_AVX512 { dw512_edge8<KW, ROWS, PRELU>(g, r, r1, w, vb8, ox, vlo, vhi); };
  int ox = 0;
  for (; ox < inside.first; ++ox) pixel(ox);
  for (; ox + 16 <= inside.last; ox += 16)
    dw512_group8<KW, 8, ROWS, PRELU>(g, r, r1.orow, w, vb16, ox, vlo, vhi);
  for (; ox + 2 <= inside.last; ox += 2)
    dw512_group8<KW, 1, ROWS, PRELU>(g, r, r1.orow, w, vb16, ox, vlo, vhi);
  for (; ox < g.ow; ++ox) pixel(ox);
}

// 24 channels, 3x3, stride 1: a pair of pixels is three whole vectors (16
// channels of the first pixel; 8 of it and 8 of the second; 16 of the
// second), so no lane is left empty as in blocks of 16 + 8 channels. Vector
// i of a block lies 16 i floats from its start, in the input as in the
// output, and holds channels (16 i + lane) % 24: its weights follow one of
// three patterns (`wp`, [pattern][tap][16]; the bias in `bp`). Tap kx reads
// the input 24 kx floats on: a whole vector for kx 0 and 2, one between two
// for kx 1 (made of their halves instead of loaded across cache lines).
// P pairs of pixels from ox on, window rows ky0..ky1 (ByRow: rows outer).
template <int P, bool PRELU>
QM_AVX512 inline void dw512_group24(const ConvGeometry& g, const Row& r, const float* wp,
                                    const float* bp, const float* ap, int ox, __m512 vlo,
                                    __m512 vhi) {
  constexpr int V = 3 * P;  // output vectors
  __m512 acc[V];
#pragma GCC unroll 24
  for (int i = 0; i < V; ++i) acc[i] = _mm512_load_ps(bp + 16 * (i % 3));
  const float* ip = r.inb + (static_cast<ptrdiff_t>(r.iy0) * g.iw + ox - g.pad_left) * 24;
  for (int ky = r.ky0; ky < r.ky1; ++ky) {
    const float* rp = ip + static_cast<ptrdiff_t>(ky) * g.iw * 24;
    __m512 wv[3][3];
#pragma GCC unroll 3
    for (int q = 0; q < 3; ++q) {
#pragma GCC unroll 3
      for (int kx = 0; kx < 3; ++kx) wv[q][kx] = _mm512_load_ps(wp + ((q * 3 + ky) * 3 + kx) * 16);
    }
    // A window of four input vectors slides along: each is loaded once
    // (into a register, see dw512_group8) and feeds two taps and two halves.
    auto at = [&](int j) QM_AVX512 {
      __m512 v = _mm512_loadu_ps(rp + 16 * j);
      __asm__("" : "+v"(v));
      return v;
    };
    __m512 a0 = at(0), a1 = at(1), a2 = at(2);
#pragma GCC unroll 24
    for (int i = 0; i < V; ++i) {
      const __m512 a3 = at(i + 3);
      const __m512 half = _mm512_shuffle_f32x4(a1, a2, _MM_SHUFFLE(1, 0, 3, 2));
      acc[i] = _mm512_fmadd_ps(a0, wv[i % 3][0], acc[i]);
      acc[i] = _mm512_fmadd_ps(half, wv[i % 3][1], acc[i]);
      acc[i] = _mm512_fmadd_ps(a3, wv[i % 3][2], acc[i]);
      a0 = a1;
      a1 = a2;
      a2 = a3;
    }
  }
  float* op = r.orow + static_cast<size_t>(ox) * 24;
#pragma GCC unroll 24
  for (int i = 0; i < V; ++i) {
    __m512 v = clamp512(acc[i], vlo, vhi);
    if constexpr (PRELU) v = prelu512(v, _mm512_load_ps(ap + 16 * (i % 3)));
    _mm512_storeu_ps(op + 16 * i, v);
  }
}

// One output pixel of 24 channels (a 3x3 window) whose window runs past
// the row's ends: dw512_pixel's ByRow taps for channels 0-15 and 16-23 in
// one pass, input columns outside the row skipped.
template <bool PRELU>
QM_AVX512 inline void dw512_edge24(const ConvGeometry& g, const Row& r, const float* w,
                                   const float* bias, int ox, __m512 vlo, __m512 vhi) {
  constexpr int KW = 3;
  const __mmask16 m8 = 0xff;
  const int ix0 = ox - g.pad_left;
  const int kx0 = std::max(0, -ix0), kx1 = std::min(KW, g.iw - ix0);
  const float* ip = r.inb + (static_cast<ptrdiff_t>(r.iy0) * g.iw + ix0) * 24;
  const ptrdiff_t row_step = static_cast<ptrdiff_t>(g.iw) * 24;
  __m512 a0 = bias ? _mm512_loadu_ps(bias) : _mm512_setzero_ps();
  __m512 a1 = bias ? _mm512_maskz_loadu_ps(m8, bias + 16) : _mm512_setzero_ps();
  for (int t = r.ky0; t < r.ky1; ++t) {
#pragma GCC unroll 3
    for (int kx = 0; kx < KW; ++kx) {
      if (kx < kx0 || kx >= kx1) continue;
      const float* p = ip + t * row_step + kx * 24;
      const float* wp = w + (t * KW + kx) * 24;
      a0 = _mm512_fmadd_ps(_mm512_loadu_ps(p), _mm512_loadu_ps(wp), a0);
      a1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m8, p + 16), _mm512_maskz_loadu_ps(m8, wp + 16),
                           a1);
    }
  }
  a0 = clamp512(a0, vlo, vhi);
  a1 = clamp512(a1, vlo, vhi);
  if constexpr (PRELU) {
    a0 = prelu512(a0, _mm512_loadu_ps(g.prelu));
    a1 = prelu512(a1, _mm512_maskz_loadu_ps(m8, g.prelu + 16));
  }
  float* op = r.orow + static_cast<size_t>(ox) * 24;
  _mm512_storeu_ps(op, a0);
  _mm512_mask_storeu_ps(op + 16, m8, a1);
}

template <bool PRELU>
QM_AVX512 void dw512_row24(const ConvGeometry& g, const float* in, const float* w,
                           const float* bias, float* out, int b, int oy, int, int) {
  const Row r = row_of(g, in, out, b, oy);
  const Inside inside = inside_columns(g);
  const __m512 vlo = _mm512_set1_ps(g.lo), vhi = _mm512_set1_ps(g.hi);
  // The three patterns of the weights and of the bias: channels 0-15,
  // 16-23 then 0-7, 8-23.
  alignas(64) float wp[3 * 9 * 16], bp[3 * 16], ap[3 * 16];
  auto patterns = [](const float* v, float* dst, size_t step) QM_AVX512 {
    _mm512_store_ps(dst, _mm512_loadu_ps(v));
    const __m512d lo = _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(v + 16)));
    _mm512_store_ps(dst + step, _mm512_castpd_ps(_mm512_insertf64x4(
                                    lo, _mm256_castps_pd(_mm256_loadu_ps(v)), 1)));
    _mm512_store_ps(dst + 2 * step, _mm512_loadu_ps(v + 8));
  };
  for (int t = 0; t < 9; ++t) patterns(w + t * 24, wp + t * 16, 9 * 16);
  if (bias) {
    patterns(bias, bp, 16);
  } else {
    std::fill(bp, bp + 48, 0.0f);
  }
  // The PRELU's slopes in the same patterns.
  if constexpr (PRELU) patterns(g.prelu, ap, 16);
  auto pixel = [&](int ox) QM_AVX512 { dw512_edge24<PRELU>(g, r, w, bias, ox, vlo, vhi); };
  int ox = 0;
  for (; ox < inside.first; ++ox) pixel(ox);
  for (; ox + 10 <= inside.last; ox += 10) dw512_group24<5, PRELU>(g, r, wp, bp, ap, ox, vlo, vhi);
  for (; ox + 2 <= inside.last; ox += 2) dw512_group24<1, PRELU>(g, r, wp, bp, ap, ox, vlo, vhi);
  for (; ox < g.ow; ++ox) pixel(ox);
}

// Whether output rows oy and oy + 1 both have their whole window inside the
// input rows (two rows at once read no row outside).
inline bool rows_inside(const ConvGeometry& g, int oy) {
  const int top = oy * g.sh - g.pad_top;
  return oy + 1 < g.oh && top >= 0 && top + g.sh + g.kh <= g.ih;
}

using Rows512Fn = void (*)(const ConvGeometry&, const float*, const float*, const float*, float*,
                           int, int, int, int);

// The kernels for one row and, where there is one, for two rows at once.
struct Dw512 {
  Rows512Fn one, two;
};

// (PRELU: the kernels that apply the geometry's PRELU, instantiated apart
// so that the others' stores stay as they were.)
template <Order O, bool PRELU>
Dw512 pick_in_order(const ConvGeometry& g) {
  // Two rows at once read the second row's window SW rows further down.
  const bool two = g.sh == g.sw && g.kh == g.kw;
  const bool square = g.kh == g.kw;
  if (square && g.kw == 3 && g.sw == 1) {
    return {dw512_rows<O, 3, 1, 1, PRELU>, two ? dw512_rows<O, 3, 1, 2, PRELU> : nullptr};
  }
  if (square && g.kw == 3 && g.sw == 2) {
    return {dw512_rows<O, 3, 2, 1, PRELU>, two ? dw512_rows<O, 3, 2, 2, PRELU> : nullptr};
  }
  if (square && g.kw == 5 && g.sw == 1) {
    return {dw512_rows<O, 5, 1, 1, PRELU>, two ? dw512_rows<O, 5, 1, 2, PRELU> : nullptr};
  }
  if (square && g.kw == 5 && g.sw == 2) {
    return {dw512_rows<O, 5, 2, 1, PRELU>, two ? dw512_rows<O, 5, 2, 2, PRELU> : nullptr};
  }
  return {dw512_rows<O, 0, 1, 1, PRELU>, nullptr};
}

template <bool PRELU>
Dw512 pick_with(const ConvGeometry& g) {
  if (g.ic == 8 && g.sw == 1 && g.sh == 1 && g.kw == 3 && g.kh == 3) {
    return {dw512_row8<3, 1, PRELU>, dw512_row8<3, 2, PRELU>};
  }
  if (g.ic == 8 && g.sw == 1 && g.sh == 1 && g.kw == 5 && g.kh == 5) {
    return {dw512_row8<5, 1, PRELU>, dw512_row8<5, 2, PRELU>};
  }
  if (g.ic == 24 && g.sw == 1 && g.sh == 1 && g.kw == 3 && g.kh == 3) {
    return {dw512_row24<PRELU>, nullptr};
  }
  return order_for(g) == Order::ByRow ? pick_in_order<Order::ByRow, PRELU>(g)
                                      : pick_in_order<Order::ByColumn, PRELU>(g);
}

Dw512 pick_avx512(const ConvGeometry& g) {
  return g.prelu ? pick_with<true>(g) : pick_with<false>(g);
}

}  // namespace

void depthwise_avx512(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                      float* out, pthreadpool_t pool) {
  const Dw512 fn = pick_avx512(g);
  // Rows (in pairs where two rows go at once), and channels in chunks of four
  // blocks: enough tasks for every thread also where the picture is small
  // and the channels many.
  constexpr int kChunk = 64;
  const int chunks = g.ic == 8 ? 1 : (g.ic + kChunk - 1) / kChunk;
  const int step = fn.two ? 2 : 1;
  const size_t row_tasks = static_cast<size_t>(g.n) * ((g.oh + step - 1) / step);
  parallel_for(pool, row_tasks * static_cast<size_t>(chunks), [&](size_t task) {
    const size_t rt = task / static_cast<size_t>(chunks);
    const int chunk = static_cast<int>(task % static_cast<size_t>(chunks));
    const int c0 = chunk * kChunk, c1 = std::min(g.ic, c0 + kChunk);
    const int per_batch = (g.oh + step - 1) / step;
    const int b = static_cast<int>(rt / static_cast<size_t>(per_batch));
    const int oy = static_cast<int>(rt % static_cast<size_t>(per_batch)) * step;
    if (step == 2 && rows_inside(g, oy)) {
      fn.two(g, in, w, bias, out, b, oy, c0, c1);
      return;
    }
    for (int y = oy; y < std::min(g.oh, oy + step); ++y) fn.one(g, in, w, bias, out, b, y, c0, c1);
  });
}

// Output rows [r0, r1) of all batches (row r: batch r / oh, row r % oh), all channels.
void depthwise_avx512_rows(const ConvGeometry& g, const float* in, const float* w,
                           const float* bias, float* out, size_t r0, size_t r1, int c0, int c1) {
  const Dw512 fn = pick_avx512(g);
  for (size_t r = r0; r < r1;) {
    const int b = static_cast<int>(r / static_cast<size_t>(g.oh));
    const int oy = static_cast<int>(r % static_cast<size_t>(g.oh));
    if (fn.two && r + 1 < r1 && rows_inside(g, oy)) {
      fn.two(g, in, w, bias, out, b, oy, c0, c1);
      r += 2;
    } else {
      fn.one(g, in, w, bias, out, b, oy, c0, c1);
      r += 1;
    }
  }
}

#undef QM_AVX512

}  // namespace vision::tflite::kernels
