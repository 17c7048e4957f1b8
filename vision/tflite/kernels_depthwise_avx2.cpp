// Depthwise convolution (depth multiplier 1), the AVX2+FMA path.
//
// Channels in vectors of 8 (the last one under a lane mask where the count
// is not a multiple of 8). A block of P output pixels of one row, one or
// two vectors of channels, is computed together: each input vector the
// block's windows hold is loaded once and feeds every pixel that uses it.
// KW and SW are fixed at compile time for the 3x3 and 5x5 windows, so a
// block is straight-line code; blocks at the row's ends skip the input
// columns outside it, and other windows go one pixel at a time. The
// weights of the channels a call computes are first copied per thread in
// blocks of 8 channels (Packed256), so a block reads each at a fixed offset
// instead of at multiples of the channel count.
#include <immintrin.h>

#include <algorithm>
#include <new>
#include <type_traits>

#include "vision/tflite/kernels_depthwise.h"

namespace vision::tflite::kernels {

namespace {

// The order for a shape on the AVX2 path: as order_for, and XNNPACK's rows
// outer for the windows other than 2x2, 3x3 and 5x5 (7x7, 3x5, ...), whose
// taps XNNPACK sums rows outer.
Order order256_for(const ConvGeometry& g) {
  const bool columns = g.kh == g.kw && (g.kw == 2 || g.kw == 3 || g.kw == 5);
  return columns ? order_for(g) : Order::ByRow;
}

#define QM_AVX2 __attribute__((target("avx2,fma")))

// The weights, bias and PRELU slopes of channels [c0, c1), 8 channels a
// block: block k holds the kh x kw taps' vectors of channels c0 + 8 k on
// (kernel order), then the bias', then the slopes' (lanes past the last
// channel +0.0), every weight of a block at a fixed offset from its start.
// `d` is 32-byte aligned (packed256_block gives a block's floats).

QM_AVX2 void pack256(const ConvGeometry& g, const float* w, const float* bias, int c0, int c1,
                     float* d) {
  const int taps = g.kh * g.kw;
  for (int c = c0; c < c1; c += 8, d += packed256_block(g)) {
    const __m256i m = lanes8(g.ic - c);
    for (int t = 0; t < taps; ++t) {
      _mm256_store_ps(d + t * 8, _mm256_maskload_ps(w + static_cast<size_t>(t) * g.ic + c, m));
    }
    _mm256_store_ps(d + taps * 8, bias ? _mm256_maskload_ps(bias + c, m) : _mm256_setzero_ps());
    _mm256_store_ps(d + (taps + 1) * 8,
                    g.prelu ? _mm256_maskload_ps(g.prelu + c, m) : _mm256_setzero_ps());
  }
}

// The same kept per thread and reused, for weights not packed at load.
struct Packed256 {
  float* data = nullptr;
  size_t floats = 0;  // capacity
  Packed256() = default;
  Packed256(const Packed256&) = delete;
  Packed256& operator=(const Packed256&) = delete;
  ~Packed256() { ::operator delete(data, std::align_val_t(32)); }
  const float* pack(const ConvGeometry& g, const float* w, const float* bias, int c0, int c1) {
    const size_t need = static_cast<size_t>((c1 - c0 + 7) / 8) * packed256_block(g);
    if (need > floats) {
      ::operator delete(data, std::align_val_t(32));
      data = static_cast<float*>(::operator new(need * sizeof(float), std::align_val_t(32)));
      floats = need;
    }
    pack256(g, w, bias, c0, c1, data);
    return data;
  }
};

// Where a block of pixels from ox on, channels from c on, reads and writes,
// and the clamp.
struct Block256 {
  // The input at `ip` (the batch's first value) + `at`: row iy0, column
  // ox * sw - pad_left, channel c (before the batch's first value for a
  // window that starts above or left of the input; only the values inside
  // are read).
  const float* ip;
  ptrdiff_t at;
  float* op;        // output pixel ox, channel c
  ptrdiff_t C, rs;  // channel and input row strides
  int ky0, ky1;     // the window rows inside the input
  __m256i m;        // the lanes of the channel block
  __m256 lo, hi;
};

// The clamp, then the PRELU of slopes `va`.
template <bool PRELU>
QM_AVX2 inline __m256 finish256(__m256 v, const Block256& k, __m256 va) {
  v = clamp256(v, k.lo, k.hi);
  if constexpr (PRELU) v = prelu256(v, va);
  return v;
}

// One output pixel (any window), channels of one vector: the input columns
// [kx0, kx1) of the window inside the row, window rows [ky0, ky1).
template <Order O, bool FULL, bool PRELU>
QM_AVX2 void dw256_pixel(const ConvGeometry& g, const Block256& k, const float* wp, int kx0,
                         int kx1) {
  auto tap = [&](int ky, int kx, __m256 acc) QM_AVX2 {
    const float* p = k.ip + (k.at + ky * k.rs + kx * k.C);
    const __m256 v = FULL ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, k.m);
    return _mm256_fmadd_ps(v, _mm256_load_ps(wp + (ky * g.kw + kx) * 8), acc);
  };
  const int taps = g.kh * g.kw;
  __m256 acc = _mm256_load_ps(wp + taps * 8);
  if constexpr (O == Order::ByRow) {
    for (int ky = k.ky0; ky < k.ky1; ++ky)
      for (int kx = kx0; kx < kx1; ++kx) acc = tap(ky, kx, acc);
  } else {
    for (int kx = kx0; kx < kx1; ++kx)
      for (int ky = k.ky0; ky < k.ky1; ++ky) acc = tap(ky, kx, acc);
  }
  acc = finish256<PRELU>(acc, k, PRELU ? _mm256_load_ps(wp + (taps + 1) * 8) : acc);
  if constexpr (FULL) {
    _mm256_storeu_ps(k.op, acc);
  } else {
    _mm256_maskstore_ps(k.op, k.m, acc);
  }
}

// How a block of a window and stride goes, by order (the fastest of P 2-10,
// V 1-4, weights held or read with each multiply-add, alternated on this
// machine's shapes; 16 registers): ByRow 8 pixels of one vector; ByColumn
// 3x3 at stride 1 4 pixels of one vector, the nine weights held in
// registers; 5x5 at stride 1 8 pixels of one vector; at stride 2 4 pixels
// of two vectors (every input cache line read whole at once).
template <Order O, int KW, int SW>
struct Blocking256 {
  static constexpr bool column = O == Order::ByColumn;
  static constexpr int pixels = !column ? 8 : KW == 3 || SW == 2 ? 4 : 8;
  static constexpr int vectors = column && SW == 2 ? 2 : 1;
  static constexpr bool hold = column && KW == 3 && SW == 1;
};

// P output pixels from the block's first on, V vectors of 8 channels
// (packed weights `wp`, the second vector's one packed block further).
// Every loop bound but the window rows' is fixed at compile time: the block
// is straight-line code, each input vector is loaded once and feeds every
// pixel whose window holds it, and every weight lies at a fixed offset.
// EDGE: the input columns outside the row ([j0, j1) of the block's columns
// inside) are skipped and only `count` pixels stored. CLIP: the window rows
// outside the input are skipped (without it every row is read, a bound
// fixed at compile time: 1.05-1.2 times as fast in alternated runs). FULL:
// whole vectors, input loads and stores without a mask (V 2: always). CH:
// the channel count where fixed at compile time (0: k.C).
//
// ByRow: window rows outer, the weights of one row in registers. ByColumn:
// input columns outer, the window rows inner.
template <Order O, int KW, int SW, int CH, int P, int V, bool EDGE, bool FULL, bool CLIP,
          bool PRELU>
QM_AVX2 inline void dw256_block(const Block256& k, const float* wp, int j0, int j1, int count) {
  static_assert(V == 1 || (V == 2 && FULL), "two vectors are whole");
  const ptrdiff_t C = CH ? CH : k.C;
  constexpr int KH = KW;
  constexpr int PER = (KH * KW + 2) * 8;  // floats of a packed block
  auto row_used = [&](int t) { return !CLIP || (t >= k.ky0 && t < k.ky1); };
  auto column_used = [&](int j) { return !EDGE || (j >= j0 && j < j1); };
  auto in = [&](int t, int j, int v) QM_AVX2 {
    const float* p = k.ip + (k.at + t * k.rs + j * C + v * 8);
    if constexpr (FULL) return _mm256_loadu_ps(p);
    return _mm256_maskload_ps(p, k.m);
  };
  auto wv = [&](int t, int kx, int v)
                QM_AVX2 { return _mm256_load_ps(wp + v * PER + (t * KW + kx) * 8); };
  __m256 a[V][P];
#pragma GCC unroll 2
  for (int v = 0; v < V; ++v) {
    const __m256 vb = _mm256_load_ps(wp + v * PER + KH * KW * 8);
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) a[v][p] = vb;
  }
  constexpr int J = (P - 1) * SW + KW;  // input columns the block reads
  if constexpr (O == Order::ByRow) {
#pragma GCC unroll 8
    for (int t = 0; t < KH; ++t) {
      if (!row_used(t)) continue;
      __m256 wr[V][KW];
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) {
#pragma GCC unroll 8
        for (int kx = 0; kx < KW; ++kx) wr[v][kx] = wv(t, kx, v);
      }
#pragma GCC unroll 32
      for (int j = 0; j < J; ++j) {
        if (!column_used(j)) continue;
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) {
          const __m256 x = in(t, j, v);
#pragma GCC unroll 16
          for (int p = 0; p < P; ++p) {
            const int kx = j - p * SW;
            if (kx >= 0 && kx < KW) a[v][p] = _mm256_fmadd_ps(x, wr[v][kx], a[v][p]);
          }
        }
      }
    }
  } else {
    constexpr bool kHold = Blocking256<O, KW, SW>::hold;
    __m256 wh[kHold ? V : 1][kHold ? KH : 1][kHold ? KW : 1];
    if constexpr (kHold) {
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) {
#pragma GCC unroll 8
        for (int t = 0; t < KH; ++t) {
#pragma GCC unroll 8
          for (int kx = 0; kx < KW; ++kx) wh[v][t][kx] = wv(t, kx, v);
        }
      }
    }
    auto weight = [&](int t, int kx, int v) QM_AVX2 {
      if constexpr (kHold) return wh[v][t][kx];
      return wv(t, kx, v);
    };
    // Where input column j's first row lies, one channel stride further
    // each column: the rows then lie one and two row strides from it, which
    // the loads' addressing takes as it stands (offsets j * C + t * rs of
    // their own had gone to the stack and back for every load).
    ptrdiff_t col = k.at;
    const ptrdiff_t rs = k.rs;
#pragma GCC unroll 32
    for (int j = 0; j < J; ++j, col += C) {
      if (!column_used(j)) continue;
#pragma GCC unroll 8
      for (int t = 0; t < KH; ++t) {
        if (!row_used(t)) continue;
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) {
          const float* xp = k.ip + (col + t * rs + v * 8);
          const __m256 x = FULL ? _mm256_loadu_ps(xp) : _mm256_maskload_ps(xp, k.m);
#pragma GCC unroll 16
          for (int p = 0; p < P; ++p) {
            const int kx = j - p * SW;
            if (kx >= 0 && kx < KW) a[v][p] = _mm256_fmadd_ps(x, weight(t, kx, v), a[v][p]);
          }
        }
      }
    }
  }
#pragma GCC unroll 2
  for (int v = 0; v < V; ++v) {
    const __m256 va = PRELU ? _mm256_load_ps(wp + v * PER + (KH * KW + 1) * 8) : a[v][0];
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) {
      if (EDGE && p >= count) break;
      const __m256 x = finish256<PRELU>(a[v][p], k, va);
      float* op = k.op + p * C + v * 8;
      if constexpr (FULL) {
        _mm256_storeu_ps(op, x);
      } else {
        _mm256_maskstore_ps(op, k.m, x);
      }
    }
  }
}

// ByColumn, 3x3, stride 1, one whole vector of channels: `blocks` blocks
// of P pixels one after the other from k's place on, every window inside
// the input, the nine weights held in registers across them (a block's
// loads of its weights, bias and addresses had cost about as much as its
// sums). The taps in the order of dw256_block's ByColumn.
template <int P, bool PRELU>
QM_AVX2 void dw256_held_run(const Block256& k, const float* wp, int blocks) {
  __m256 w[3][3];
#pragma GCC unroll 3
  for (int t = 0; t < 3; ++t) {
#pragma GCC unroll 3
    for (int kx = 0; kx < 3; ++kx) w[t][kx] = _mm256_load_ps(wp + (t * 3 + kx) * 8);
  }
  const float* vb = wp + 9 * 8;
  const float* va = wp + 10 * 8;
  const ptrdiff_t C = k.C, rs = k.rs;
  const float* ip = k.ip + k.at;
  float* op = k.op;
  for (int b = 0; b < blocks; ++b, ip += P * C, op += P * C) {
    __m256 a[P];
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) a[p] = _mm256_load_ps(vb);
    const float* col = ip;
#pragma GCC unroll 16
    for (int j = 0; j < P + 2; ++j, col += C) {
#pragma GCC unroll 3
      for (int t = 0; t < 3; ++t) {
        const __m256 x = _mm256_loadu_ps(col + t * rs);
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
          const int kx = j - p;
          if (kx >= 0 && kx < 3) a[p] = _mm256_fmadd_ps(x, w[t][kx], a[p]);
        }
      }
    }
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      _mm256_storeu_ps(op + p * C, finish256<PRELU>(a[p], k, PRELU ? _mm256_load_ps(va) : a[p]));
    }
  }
}

// Channels [c0, c1) of output row oy, their weights packed at `packed`
// (Packed256): blocks of P pixels, V vectors of channels a block (the last
// channels one vector a block). KW 0: one pixel at a time.
template <Order O, int KW, int SW, int CH, bool PRELU>
QM_AVX2 void dw256_row(const ConvGeometry& g, const float* in, const float* packed, float* out,
                       int b, int oy, int c0, int c1) {
  constexpr int P = KW ? Blocking256<O, KW, SW>::pixels : 1;
  constexpr int V = KW ? Blocking256<O, KW, SW>::vectors : 1;
  const Row r = row_of(g, in, out, b, oy);
  const Inside inside = inside_columns(g);
  const size_t per = static_cast<size_t>(g.kh * g.kw + 2) * 8;
  Block256 k;
  k.C = g.ic;
  k.rs = static_cast<ptrdiff_t>(g.iw) * g.ic;
  k.ky0 = r.ky0;
  k.ky1 = r.ky1;
  k.lo = _mm256_set1_ps(g.lo);
  k.hi = _mm256_set1_ps(g.hi);
  k.ip = r.inb;
  const ptrdiff_t row_at = static_cast<ptrdiff_t>(r.iy0) * k.rs;
  // k's place: output pixel ox, channel c, and the input under its window.
  auto place = [&](int ox, int c) {
    k.at = row_at + static_cast<ptrdiff_t>(ox * g.sw - g.pad_left) * k.C + c;
    k.op = r.orow + static_cast<ptrdiff_t>(ox) * k.C + c;
  };
  // The channel blocks of pixels from ox on: fn(vectors, full, wp) for V
  // vectors at a time, then one at a time.
  auto channels = [&](int ox, auto&& fn) QM_AVX2 {
    const float* wp = packed;
    int c = c0;
    if constexpr (V > 1) {
      for (; c + 8 * V <= c1; c += 8 * V, wp += V * per) {
        place(ox, c);
        fn(std::integral_constant<int, V>(), true, wp);
      }
    }
    for (; c < c1; c += 8, wp += per) {
      k.m = lanes8(g.ic - c);
      place(ox, c);
      fn(std::integral_constant<int, 1>(), c + 8 <= g.ic, wp);
    }
  };
  if constexpr (KW == 0) {
    for (int ox = 0; ox < g.ow; ++ox) {
      const int ix0 = ox * g.sw - g.pad_left;
      const int kx0 = std::max(0, -ix0), kx1 = std::min(g.kw, g.iw - ix0);
      channels(ox, [&](auto, bool full, const float* wp) QM_AVX2 {
        if (full) {
          dw256_pixel<O, true, PRELU>(g, k, wp, kx0, kx1);
        } else {
          dw256_pixel<O, false, PRELU>(g, k, wp, kx0, kx1);
        }
      });
    }
  } else {
    // Every channel block of a block of pixels before the next pixels: the
    // input is read in the order it lies in memory.
    const bool clip = k.ky0 > 0 || k.ky1 < KW;
    constexpr bool kHeldRuns = Blocking256<O, KW, SW>::hold;
    for (int ox = 0; ox < g.ow; ox += P) {
      if constexpr (kHeldRuns) {
        // The run of blocks inside the input from here on: each whole
        // vector of channels down the run with its weights held, then the
        // last, partial vector block by block.
        const int blocks = clip || ox < inside.first ? 0 : (inside.last - ox) / P;
        if (blocks > 1) {
          const float* wp = packed;
          int c = c0;
          for (; c < c1 && c + 8 <= g.ic; c += 8, wp += per) {
            place(ox, c);
            dw256_held_run<P, PRELU>(k, wp, blocks);
          }
          if (c < c1) {
            k.m = lanes8(g.ic - c);
            for (int b = 0; b < blocks; ++b) {
              place(ox + b * P, c);
              dw256_block<O, KW, SW, CH, P, 1, false, false, false, PRELU>(k, wp, 0, P + 2, P);
            }
          }
          ox += (blocks - 1) * P;
          continue;
        }
      }
      const int ix0 = ox * SW - g.pad_left;
      const int j0 = std::max(0, -ix0), j1 = g.iw - ix0, n = std::min(P, g.ow - ox);
      const bool edge = ox < inside.first || ox + P > inside.last;
      channels(ox, [&](auto vectors, bool full, const float* wp) QM_AVX2 {
        // (ByRow's channels come in eights: its blocks are whole.)
        constexpr int W = decltype(vectors)::value;
        constexpr bool kWhole = O == Order::ByRow || W > 1;
        if (kWhole || full) {
          if (edge || clip) {
            dw256_block<O, KW, SW, CH, P, W, true, true, true, PRELU>(k, wp, j0, j1, n);
          } else {
            dw256_block<O, KW, SW, CH, P, W, false, true, false, PRELU>(k, wp, j0, j1, n);
          }
        } else if constexpr (!kWhole) {
          if (edge || clip) {
            dw256_block<O, KW, SW, CH, P, 1, true, false, true, PRELU>(k, wp, j0, j1, n);
          } else {
            dw256_block<O, KW, SW, CH, P, 1, false, false, false, PRELU>(k, wp, j0, j1, n);
          }
        }
      });
    }
  }
}

using Row256Fn = void (*)(const ConvGeometry&, const float*, const float*, float*, int, int, int,
                          int);

template <Order O, int CH, bool PRELU>
Row256Fn pick256_in_order(const ConvGeometry& g) {
  if (g.kh == g.kw && g.kw == 3 && g.sw == 1) return dw256_row<O, 3, 1, CH, PRELU>;
  if (g.kh == g.kw && g.kw == 3 && g.sw == 2) return dw256_row<O, 3, 2, CH, PRELU>;
  if (g.kh == g.kw && g.kw == 5 && g.sw == 1) return dw256_row<O, 5, 1, CH, PRELU>;
  if (g.kh == g.kw && g.kw == 5 && g.sw == 2) return dw256_row<O, 5, 2, CH, PRELU>;
  return dw256_row<O, 0, 1, 0, PRELU>;
}

// (ByRow's 8..32 channels fixed at compile time: every load and store of a
// block then lies at a fixed offset from one address, instead of one
// computed from the channel stride per load; 1.15-1.35 times as fast on
// 8 channels in alternated runs.)
template <bool PRELU>
Row256Fn pick256_with(const ConvGeometry& g) {
  if (order256_for(g) == Order::ByColumn) return pick256_in_order<Order::ByColumn, 0, PRELU>(g);
  switch (g.ic) {
    case 8:
      return pick256_in_order<Order::ByRow, 8, PRELU>(g);
    case 16:
      return pick256_in_order<Order::ByRow, 16, PRELU>(g);
    case 24:
      return pick256_in_order<Order::ByRow, 24, PRELU>(g);
    case 32:
      return pick256_in_order<Order::ByRow, 32, PRELU>(g);
    default:
      return pick256_in_order<Order::ByRow, 0, PRELU>(g);
  }
}

}  // namespace

void depthwise_avx2_rows(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                         float* out, size_t r0, size_t r1, int c0, int c1, const float* packed) {
  if (r0 >= r1 || c0 >= c1) return;
  const Row256Fn fn = g.prelu ? pick256_with<true>(g) : pick256_with<false>(g);
  thread_local Packed256 mine;
  const float* wp = packed && c0 % 8 == 0
                        ? packed + static_cast<size_t>(c0 / 8) * packed256_block(g)
                        : mine.pack(g, w, bias, c0, c1);
  for (size_t r = r0; r < r1; ++r) {
    fn(g, in, wp, out, static_cast<int>(r / static_cast<size_t>(g.oh)),
       static_cast<int>(r % static_cast<size_t>(g.oh)), c0, c1);
  }
}

void depthwise_pack_avx2(const ConvGeometry& g, const float* w, const float* bias, float* packed) {
  pack256(g, w, bias, 0, g.ic, packed);
}

#undef QM_AVX2

}  // namespace vision::tflite::kernels
