// Depthwise convolution (depth multiplier 1): a portable path, and AVX2+FMA
// and AVX-512 paths for any channel count, which also compute a part of the
// output channels.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <type_traits>

#include "vision/tflite/kernels_internal.h"

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized reports wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vision::tflite::kernels {

namespace {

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
    if (g.prelu) {
      for (int c = 0; c < C; ++c) op[c] = std::signbit(op[c]) ? op[c] * g.prelu[c] : op[c];
    }
  }
}

// Every output sums its taps in one fixed order, the order of the kernels
// these replaced, so results stay bit for bit what they were: window rows
// outer (ByRow; the order of our first AVX2 kernel, used where it ran: 8..32
// channels in eights) or window columns outer (ByColumn; XNNPACK's order for
// the 2x2, 3x3 and 5x5 windows, used for the rest). Taps whose input lies
// outside the picture are skipped.
enum class Order { ByRow, ByColumn };

// The order for a shape on the AVX-512 path.
Order order_for(const ConvGeometry& g) {
  return g.ic % 8 == 0 && g.ic <= 32 ? Order::ByRow : Order::ByColumn;
}

// The order for a shape on the AVX2 path: as order_for, and XNNPACK's rows
// outer for the windows other than 2x2, 3x3 and 5x5 (7x7, 3x5, ...), whose
// taps XNNPACK sums rows outer.
Order order256_for(const ConvGeometry& g) {
  const bool columns = g.kh == g.kw && (g.kw == 2 || g.kw == 3 || g.kw == 5);
  return columns ? order_for(g) : Order::ByRow;
}

// --- AVX2 ---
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

#define QM_AVX2 __attribute__((target("avx2,fma")))

// The weights, bias and PRELU slopes of channels [c0, c1), 8 channels a
// block: block k holds the kh x kw taps' vectors of channels c0 + 8 k on
// (kernel order), then the bias', then the slopes' (lanes past the last
// channel +0.0), every weight of a block at a fixed offset from its start.
// `d` is 32-byte aligned.
constexpr size_t packed256_block(const ConvGeometry& g) {
  return static_cast<size_t>(g.kh * g.kw + 2) * 8;
}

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

// Output rows [r0, r1) of all batches (row r: batch r / oh, row r % oh), channels [c0, c1).
// `packed`: all channels' weights as pack256 lays them, or null.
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

#undef QM_AVX2

// --- AVX-512 ---
//
// Channels in blocks of 16 (the last block masked). A block of P output
// pixels (of one row, or of two neighbouring rows at stride 1) is computed
// together: each input vector the block's windows hold is loaded once and
// feeds every pixel that uses it, with the weight vectors in registers. KW
// and SW are fixed at compile time for the common 3x3 and 5x5 windows;
// blocks at the row's ends skip the input columns outside it, and other
// window sizes go one pixel at a time.
// Each output sums its taps in the order order_for gives (above).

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

}  // namespace

bool own_depthwise(Isa isa, int channels) {
  // With AVX-512 and AVX2 ours beats XNNPACK's on the shapes of every
  // channel count of our models (at one thread, AVX2: 8..32 channels 3-4
  // times as fast, 36..336 1.15-2.3, 384..1632 1.7-2.3); the portable path
  // only where XNNPACK's channel tiles are mostly empty.
  return isa != Isa::portable || (channels % 8 == 0 && channels <= 32);
}

bool depthwise_has_part(Isa isa) { return isa != Isa::portable; }

void depthwise(const ConvGeometry& g, const float* in, const float* w, const float* bias,
               float* out, pthreadpool_t pool, Isa isa) {
  if (isa == Isa::avx512) return depthwise_avx512(g, in, w, bias, out, pool);
  if (isa == Isa::avx2) {
    // Four rows a task: the weights are copied once a call.
    const size_t rows = static_cast<size_t>(g.n) * g.oh;
    parallel_for(pool, (rows + 3) / 4, [&](size_t t) {
      depthwise_avx2_rows(g, in, w, bias, out, 4 * t, std::min(rows, 4 * t + 4), 0, g.ic, nullptr);
    });
    return;
  }
  for_each_row(g, dw_row_plain, in, w, bias, out, pool);
}

size_t depthwise_packed_floats(const ConvGeometry& g, Isa isa) {
  return isa == Isa::avx2 ? static_cast<size_t>((g.ic + 7) / 8) * packed256_block(g) : 0;
}

void depthwise_pack(const ConvGeometry& g, const float* w, const float* bias, float* packed) {
  pack256(g, w, bias, 0, g.ic, packed);
}

void depthwise_rows(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                    float* out, Isa isa, size_t r0, size_t r1, const float* packed) {
  if (isa == Isa::avx512) return depthwise_avx512_rows(g, in, w, bias, out, r0, r1, 0, g.ic);
  if (isa == Isa::avx2) return depthwise_avx2_rows(g, in, w, bias, out, r0, r1, 0, g.ic, packed);
  for (size_t r = r0; r < r1; ++r) {
    dw_row_plain(g, in, w, bias, out, static_cast<int>(r / static_cast<size_t>(g.oh)),
                 static_cast<int>(r % static_cast<size_t>(g.oh)));
  }
}

void depthwise_part(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                    float* out, size_t r0, size_t r1, int c0, int c1, const float* packed) {
  // (The geometry's path: one depthwise_has_part takes.)
  if (g.isa == Isa::avx2) {
    return depthwise_avx2_rows(g, in, w, bias, out, r0, r1, c0, std::min(c1, g.ic), packed);
  }
  depthwise_avx512_rows(g, in, w, bias, out, r0, r1, c0, std::min(c1, g.ic));
}

}  // namespace vision::tflite::kernels
