// Channel-major kernels (AVX2+FMA): tensors of one batch stored as planes,
// channel c's H x W values from c * plane on, so a vector holds eight
// pixels of one channel. There a 1x1 convolution with mostly zero weights
// runs as a sparse product: each nonzero weight, broadcast once, multiplies
// a tile of pixel vectors of its input plane into its output's sums, and
// the zero weights cost nothing. The depthwise convolution works plane by
// plane on a zero-padded copy of the rows it reads (with the window's
// columns outer on the detector's widths by rows, each input row loaded
// once for all the output rows that read it; else at stride 1 with the
// output as wide as the input one flat run of vectors, two planes at a
// time); the transposes move tensors between the pixel-major (NHWC)
// layout and this one.
//
// Every output sums its terms in the order of the pixel-major kernels (the
// 1x1: bias, then the inputs in order; the depthwise: bias, then the taps
// in order_for's order), so the results are theirs bit for bit where the
// inputs are finite: a zero weight or a padding tap adds a product of
// +-0.0 that the pixel-major kernels leave out, which changes a sum only
// where it is itself a zero of the other sign, or where the input is an
// infinity or a NaN (0 x inf).
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

#include "vision/tflite/kernels_depthwise.h"
#include "vision/tflite/kernels_internal.h"

namespace vision::tflite::kernels {

#define QM_AVX2 __attribute__((target("avx2,fma")))

namespace {

constexpr int kLanes = 8;

// The first n lanes of v stored (a masked store is microcoded on some
// cores, tens of cycles).
QM_AVX2 inline void store_first(float* p, __m256 v, int n) {
  alignas(32) float t[kLanes];
  _mm256_store_ps(t, v);
  for (int i = 0; i < n; ++i) p[i] = t[i];
}

// The floats from one plane of a depthwise convolution's input and output
// to the next.
inline size_t in_plane(const ConvGeometry& g) {
  return channel_plane(static_cast<size_t>(g.ih) * static_cast<size_t>(g.iw));
}
inline size_t out_plane(const ConvGeometry& g) {
  return channel_plane(static_cast<size_t>(g.oh) * static_cast<size_t>(g.ow));
}

}  // namespace

// --- the sparse 1x1 convolution ---

size_t nonzero_count(const float* w, size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) n += w[i] != 0.0f ? 1 : 0;
  return n;
}

SparseWeights sparse_pack(const float* w, int ic, int oc, size_t plane, int block) {
  SparseWeights s;
  s.ic = ic;
  s.oc = oc;
  const int most = std::max(1, std::min(block, ic));
  s.blocks = (ic + most - 1) / most;
  const int per = (ic + s.blocks - 1) / s.blocks;
  s.entries.reserve(nonzero_count(w, static_cast<size_t>(ic) * static_cast<size_t>(oc)) / 2 +
                    static_cast<size_t>(s.blocks) * static_cast<size_t>(oc));
  std::vector<int> count(static_cast<size_t>(oc)), order(static_cast<size_t>(oc));
  auto row = [&](int o) { return w + static_cast<size_t>(o) * static_cast<size_t>(ic); };
  for (int q = 0; q < s.blocks; ++q) {
    const int k0 = q * per, k1 = std::min(ic, k0 + per);
    s.block_runs.push_back(static_cast<uint32_t>(s.runs.size()));
    for (int o = 0; o < oc; ++o) {
      count[static_cast<size_t>(o)] =
          static_cast<int>(std::count_if(row(o) + k0, row(o) + k1, [](float v) { return v != 0.0f; }));
    }
    std::iota(order.begin(), order.end(), 0);
    // (With one block on the large pictures the outputs keep their order:
    // the product writes its planes one after the other, which measured a
    // little faster there than the fewer padding entries of sorted pairs;
    // on planes of 16 x 16 at most the sorted pairs are 1 % faster in the
    // detector, 7 % fewer entries in its 14 x 14 expansions.)
    if (s.blocks > 1 || plane <= 256) {
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return count[static_cast<size_t>(a)] > count[static_cast<size_t>(b)];
      });
    }
    const int32_t pad = static_cast<int32_t>(static_cast<size_t>(k0) * plane);
    for (size_t i = 0; i < order.size(); i += 2) {
      SparseWeights::Run r{order[i], i + 1 < order.size() ? order[i + 1] : -1,
                           static_cast<uint32_t>(s.entries.size()), 0};
      // The pair's nonzeros side by side, in the order of their inputs.
      int ka = k0, kb = k0;
      auto next = [&](int o, int& k) {
        while (k < k1 && row(o)[k] == 0.0f) ++k;
        if (k == k1) return std::make_pair(0.0f, pad);
        const auto e = std::make_pair(row(o)[k], static_cast<int32_t>(static_cast<size_t>(k) * plane));
        ++k;
        return e;
      };
      const int n = std::max(count[static_cast<size_t>(r.a)],
                             r.b >= 0 ? count[static_cast<size_t>(r.b)] : 0);
      for (int j = 0; j < n; ++j) {
        const auto [va, xa] = next(r.a, ka);
        const auto [vb, xb] = r.b >= 0 ? next(r.b, kb) : std::make_pair(0.0f, pad);
        s.entries.push_back({va, vb, xa, xb});
      }
      r.end = static_cast<uint32_t>(s.entries.size());
      s.runs.push_back(r);
    }
  }
  s.block_runs.push_back(static_cast<uint32_t>(s.runs.size()));
  return s;
}

bool sparse_fits(int ic, int oc, size_t plane) {
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  return ic > 0 && oc > 0 && plane > 0 && static_cast<size_t>(ic) * plane <= kMax &&
         static_cast<size_t>(ic) * static_cast<size_t>(oc) <= kMax;
}

namespace {

// The sums of one output over entries [j, e) (side B's where `B`): each
// weight broadcast once times NV vectors of its input plane (the last one
// `m`'s lanes with TAIL).
template <int NV, bool TAIL, bool B>
QM_AVX2 __attribute__((always_inline)) inline void sums1(const SparseWeights::Entry* en,
                                                        uint32_t j, uint32_t e, const float* in,
                                                        __m256i m, __m256 (&acc)[NV]) {
  for (; j < e; ++j) {
    const __m256 wv = _mm256_broadcast_ss(B ? &en[j].wb : &en[j].wa);
    const float* x = in + (B ? en[j].xb : en[j].xa);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const __m256 xv = TAIL && v == NV - 1 ? _mm256_maskload_ps(x + v * kLanes, m)
                                            : _mm256_loadu_ps(x + v * kLanes);
      acc[v] = _mm256_fmadd_ps(xv, wv, acc[v]);
    }
  }
}

// The same for the two outputs of a pair at once (twice the chains of
// sums: a multiply-add waits four cycles for the one before it in its
// chain).
template <int NV, bool TAIL>
QM_AVX2 __attribute__((always_inline)) inline void sums2(const SparseWeights::Entry* en,
                                                        uint32_t j, uint32_t e, const float* in,
                                                        __m256i m, __m256 (&a)[NV],
                                                        __m256 (&b)[NV]) {
  for (; j < e; ++j) {
    const __m256 wa = _mm256_broadcast_ss(&en[j].wa);
    const __m256 wb = _mm256_broadcast_ss(&en[j].wb);
    // Both offsets in one load (a load less each entry: 8-13 % faster
    // products on the detector's shapes).
    static_assert(offsetof(SparseWeights::Entry, xb) == offsetof(SparseWeights::Entry, xa) + 4);
    uint64_t both;
    std::memcpy(&both, &en[j].xa, sizeof both);
    const float* xa = in + static_cast<int32_t>(static_cast<uint32_t>(both));
    const float* xb = in + static_cast<int32_t>(static_cast<uint32_t>(both >> 32));
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const bool masked = TAIL && v == NV - 1;
      const __m256 va =
          masked ? _mm256_maskload_ps(xa + v * kLanes, m) : _mm256_loadu_ps(xa + v * kLanes);
      const __m256 vb =
          masked ? _mm256_maskload_ps(xb + v * kLanes, m) : _mm256_loadu_ps(xb + v * kLanes);
      a[v] = _mm256_fmadd_ps(va, wa, a[v]);
      b[v] = _mm256_fmadd_ps(vb, wb, b[v]);
    }
  }
}

// NV vectors of pixels from `in` (the first input plane at the tile's
// first pixel): output channels [c0, c1), the inputs block by block, the
// sums of all but the last block kept in the output; a pair's outputs at
// once where NV is at most 7. With TAIL the last vector has `tail` real
// lanes (1..7).
template <int NV, bool TAIL>
QM_AVX2 void sparse_tile(const SparseGeometry& g, const SparseWeights& w, const float* in,
                         const float* bias, const float* residual, float* out, int c0, int c1,
                         int tail) {
  constexpr bool kPairs = NV <= 7;
  const __m256i m = lanes8(tail);
  const SparseWeights::Entry* en = w.entries.data();
  auto load = [&](const float* p, int v) QM_AVX2 {
    return TAIL && v == NV - 1 ? _mm256_maskload_ps(p + v * kLanes, m)
                               : _mm256_loadu_ps(p + v * kLanes);
  };
  auto store = [&](float* p, int v, __m256 x) QM_AVX2 {
    if (TAIL && v == NV - 1) {
      store_first(p + v * kLanes, x, tail);
    } else {
      _mm256_storeu_ps(p + v * kLanes, x);
    }
  };
  // The sums of output o start from its bias (or from those the blocks
  // before left in the output); after the last block they are finished.
  auto start = [&](int o, bool first, __m256(&acc)[NV]) QM_AVX2 {
    const float* op = out + static_cast<size_t>(o) * g.plane;
    const __m256 b = bias ? _mm256_set1_ps(bias[o]) : _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[v] = first ? b : load(op, v);
  };
  auto finish = [&](int o, bool last, const __m256(&acc)[NV]) QM_AVX2 {
    float* op = out + static_cast<size_t>(o) * g.plane;
    if (!last) {
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) store(op, v, acc[v]);
      return;
    }
    const __m256 lo = _mm256_set1_ps(g.lo), hi = _mm256_set1_ps(g.hi);
    const float* rp = residual ? residual + static_cast<size_t>(o) * g.plane : nullptr;
    const __m256 res_lo = _mm256_set1_ps(g.res_lo), res_hi = _mm256_set1_ps(g.res_hi);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      __m256 r = clamp256(acc[v], lo, hi);
      if (rp) r = clamp256(_mm256_add_ps(r, load(rp, v)), res_lo, res_hi);
      store(op, v, r);
    }
  };
  auto inside = [&](int o) { return o >= c0 && o < c1; };
  for (int q = 0; q < w.blocks; ++q) {
    const bool first = q == 0, last = q == w.blocks - 1;
    for (uint32_t i = w.block_runs[static_cast<size_t>(q)];
         i < w.block_runs[static_cast<size_t>(q) + 1]; ++i) {
      const SparseWeights::Run& r = w.runs[i];
      const bool a_in = inside(r.a), b_in = r.b >= 0 && inside(r.b);
      if (kPairs && a_in && b_in) {
        __m256 a[NV], b[NV];
        start(r.a, first, a);
        start(r.b, first, b);
        sums2<NV, TAIL>(en, r.begin, r.end, in, m, a, b);
        finish(r.a, last, a);
        finish(r.b, last, b);
        continue;
      }
      if (a_in) {
        __m256 a[NV];
        start(r.a, first, a);
        sums1<NV, TAIL, false>(en, r.begin, r.end, in, m, a);
        finish(r.a, last, a);
      }
      if (b_in) {
        __m256 b[NV];
        start(r.b, first, b);
        sums1<NV, TAIL, true>(en, r.begin, r.end, in, m, b);
        finish(r.b, last, b);
      }
    }
  }
}

using SparseTileFn = void (*)(const SparseGeometry&, const SparseWeights&, const float*,
                              const float*, const float*, float*, int, int, int);
template <bool TAIL>
constexpr SparseTileFn kSparseTiles[] = {
    sparse_tile<1, TAIL>, sparse_tile<2, TAIL>, sparse_tile<3, TAIL>, sparse_tile<4, TAIL>,
    sparse_tile<5, TAIL>, sparse_tile<6, TAIL>, sparse_tile<7, TAIL>, sparse_tile<8, TAIL>};

}  // namespace

void sparse_pointwise(const SparseGeometry& g, const SparseWeights& w, const float* in,
                      const float* bias, const float* residual, float* out, size_t p0, size_t p1,
                      int c0, int c1) {
  const size_t vectors = (p1 - p0 + kLanes - 1) / kLanes;
  if (vectors == 0 || c0 >= c1) return;
  // A range that ends with the planes' pixels reads and stores its last
  // vector whole where that ends inside their padding.
  const bool whole = g.pixels != 0 && p1 == g.pixels && p0 + vectors * kLanes <= g.plane;
  // A whole plane of 7 vectors is one tile. (Since a pair's two offsets
  // come in one load, tiles of 7 vectors at most beat those of 5 on the
  // 14 x 14 pictures too, by 3 % in the product alone.)
  const size_t most =
      static_cast<size_t>(std::clamp(whole && vectors <= 7 ? 7 : g.tile_vectors, 1, 8));
  // As few tiles as take at most `most` vectors each, of sizes that differ
  // by one at most (the longer ones first).
  const size_t tiles = (vectors + most - 1) / most;
  const size_t base = vectors / tiles, longer = vectors % tiles;
  size_t p = p0;
  for (size_t t = 0; t < tiles; ++t) {
    const size_t nv = base + (t < longer ? 1 : 0);
    const size_t n = std::min(nv * kLanes, p1 - p);
    const int tail = whole ? kLanes : static_cast<int>(n - (nv - 1) * kLanes);
    const SparseTileFn fn = tail < kLanes ? kSparseTiles<true>[nv - 1] : kSparseTiles<false>[nv - 1];
    fn(g, w, in + p, bias, residual ? residual + p : nullptr, out + p, c0, c1, tail);
    p += n;
  }
}

// --- the depthwise convolution ---

namespace {

// A plane's rows that one band reads, zero-padded: row i is input row
// iy0 + i, column j input column j - pad_left. At stride 2 each row holds
// its even columns, then (from `odd`) its odd ones, so that a vector of
// eight outputs reads eight neighbouring values for every tap.
struct PaddedRows {
  std::vector<float> data, line;
  size_t stride = 0, odd = 0;
  int rows = 0, cols = 0;
};

// The even and odd columns of `line` (16 n + 16 floats) to `even` and `odd`.
QM_AVX2 void deinterleave(const float* line, int cols, float* even, float* odd) {
  for (int j = 0; j < cols; j += 16) {
    const __m256 a = _mm256_loadu_ps(line + j), b = _mm256_loadu_ps(line + j + 8);
    const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm256_storeu_ps(even + j / 2,
                     _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), 0xd8)));
    _mm256_storeu_ps(odd + j / 2,
                     _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), 0xd8)));
  }
}

// The rows of one plane. The padding is zero from the call's start (the
// rows outside the picture, the columns left and right of it): only the
// values inside are written, the same places for every plane.
template <int SW>
void fill_rows(const ConvGeometry& g, const float* plane, int iy0, PaddedRows& p) {
  const int first = std::max(0, -iy0), end = std::min(p.rows, g.ih - iy0);
  const int before = std::min(p.cols, g.pad_left);
  const size_t inside = static_cast<size_t>(std::max(0, std::min(p.cols - before, g.iw)));
  for (int i = first; i < end; ++i) {
    float* row = p.data.data() + static_cast<size_t>(i) * p.stride;
    const float* src = plane + static_cast<size_t>(iy0 + i) * g.iw;
    if constexpr (SW == 1) {
      std::memcpy(row + before, src, inside * sizeof(float));
    } else {
      std::memcpy(p.line.data() + before, src, inside * sizeof(float));
      deinterleave(p.line.data(), p.cols, row, row + p.odd);
    }
  }
}

// tap(ky, kx) for the K x K window's taps in order O.
template <int K, Order O, class Tap>
QM_AVX2 __attribute__((always_inline)) inline void for_taps(Tap&& tap) {
  if constexpr (O == Order::ByRow) {
#pragma GCC unroll 5
    for (int ky = 0; ky < K; ++ky)
#pragma GCC unroll 5
      for (int kx = 0; kx < K; ++kx) tap(ky, kx);
  } else {
#pragma GCC unroll 5
    for (int kx = 0; kx < K; ++kx)
#pragma GCC unroll 5
      for (int ky = 0; ky < K; ++ky) tap(ky, kx);
  }
}

// R output rows x NB vectors of eight outputs from column ox0 of the
// first row (padded rows from `rows` on): bias, then the K x K taps in
// order O, clamped. Of a row's vector at column `last`, only the first
// `tail` lanes are stored where the row is the band's last (`r_last`) or
// the next row's first columns are already written.
template <int K, int SW, Order O, int R, int NB>
QM_AVX2 __attribute__((always_inline)) inline void dw_chw_block(
    const PaddedRows& p, const float* rows, const float* wk, __m256 bias, __m256 lo, __m256 hi,
    float* orow, size_t ow, int ox0, int last, int tail, int r_last) {
  __m256 acc[R][NB];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NB; ++v) acc[r][v] = bias;
  const size_t odd = SW == 1 ? 0 : p.odd;
  auto tap = [&](int ky, int kx) QM_AVX2 {
    const __m256 w = _mm256_broadcast_ss(wk + ky * K + kx);
    const int col = (kx % 2 ? static_cast<int>(odd) : 0) + (SW == 1 ? kx : kx / 2);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const float* row = rows + static_cast<size_t>(r * SW + ky) * p.stride + ox0 + col;
#pragma GCC unroll 4
      for (int v = 0; v < NB; ++v) {
        acc[r][v] = _mm256_fmadd_ps(_mm256_loadu_ps(row + v * kLanes), w, acc[r][v]);
      }
    }
  };
  for_taps<K, O>(tap);
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < NB; ++v) {
      const __m256 x = clamp256(acc[r][v], lo, hi);
      float* op = orow + static_cast<size_t>(r) * ow + ox0 + v * kLanes;
      // The lanes past the row's end are the next row's first: stored
      // whole only where that row is written after (not yet by this
      // block's first columns, nor the band's end).
      const bool next_after = r != r_last && (r == R - 1 || ox0 == 0);
      if (ox0 + v * kLanes == last && !next_after && tail < kLanes) {
        store_first(op, x, tail);
      } else {
        _mm256_storeu_ps(op, x);
      }
    }
  }
}

// R rows of `blocks` vectors, four vectors at a time.
template <int K, int SW, Order O, int R>
QM_AVX2 __attribute__((always_inline)) inline void dw_chw_wide(
    const PaddedRows& p, const float* rows, const float* wk, __m256 b, __m256 lo, __m256 hi,
    float* orow, size_t ow, int blocks, int last, int tail, int r_last) {
  int bl = 0;
  for (; bl + 4 <= blocks; bl += 4) {
    dw_chw_block<K, SW, O, R, 4>(p, rows, wk, b, lo, hi, orow, ow, bl * kLanes, last, tail, r_last);
  }
  switch (blocks - bl) {
    case 3:
      dw_chw_block<K, SW, O, R, 3>(p, rows, wk, b, lo, hi, orow, ow, bl * kLanes, last, tail,
                                   r_last);
      break;
    case 2:
      dw_chw_block<K, SW, O, R, 2>(p, rows, wk, b, lo, hi, orow, ow, bl * kLanes, last, tail,
                                   r_last);
      break;
    case 1:
      dw_chw_block<K, SW, O, R, 1>(p, rows, wk, b, lo, hi, orow, ow, bl * kLanes, last, tail,
                                   r_last);
      break;
    default:
      break;
  }
}

// Output rows [r0, r1) of one channel: narrow rows several at a time, wide
// ones up to four vectors at a time (independent chains of sums).
template <int K, int SW, Order O>
QM_AVX2 void dw_chw_channel(const ConvGeometry& g, const PaddedRows& p, const float* wk,
                            float bias, float* oplane, size_t r0, size_t r1) {
  const __m256 lo = _mm256_set1_ps(g.lo), hi = _mm256_set1_ps(g.hi), b = _mm256_set1_ps(bias);
  const int blocks = (g.ow + kLanes - 1) / kLanes;
  const int tail = g.ow - (blocks - 1) * kLanes;
  const int last = (blocks - 1) * kLanes;
  const size_t ow = static_cast<size_t>(g.ow);
  const size_t rows_at_once = blocks == 1 ? 4 : 2;
  for (size_t oy = r0; oy < r1;) {
    const size_t n = std::min(rows_at_once, r1 - oy);
    const float* rows = p.data.data() + (oy - r0) * SW * p.stride;
    float* orow = oplane + oy * ow;
    // The block's row that is the band's last, if any.
    const int r_last = oy + n == r1 ? static_cast<int>(n) - 1 : -1;
    if (blocks == 1) {
      switch (n) {
        case 4:
          dw_chw_block<K, SW, O, 4, 1>(p, rows, wk, b, lo, hi, orow, ow, 0, last, tail, r_last);
          break;
        case 3:
          dw_chw_block<K, SW, O, 3, 1>(p, rows, wk, b, lo, hi, orow, ow, 0, last, tail, r_last);
          break;
        case 2:
          dw_chw_block<K, SW, O, 2, 1>(p, rows, wk, b, lo, hi, orow, ow, 0, last, tail, r_last);
          break;
        default:
          dw_chw_block<K, SW, O, 1, 1>(p, rows, wk, b, lo, hi, orow, ow, 0, last, tail, r_last);
          break;
      }
    } else if (blocks == 2) {
      if (n == 2) {
        dw_chw_block<K, SW, O, 2, 2>(p, rows, wk, b, lo, hi, orow, ow, 0, last, tail, r_last);
      } else {
        dw_chw_block<K, SW, O, 1, 2>(p, rows, wk, b, lo, hi, orow, ow, 0, last, tail, r_last);
      }
    } else if (n == 2) {
      dw_chw_wide<K, SW, O, 2>(p, rows, wk, b, lo, hi, orow, ow, blocks, last, tail, r_last);
    } else {
      dw_chw_wide<K, SW, O, 1>(p, rows, wk, b, lo, hi, orow, ow, blocks, last, tail, r_last);
    }
    oy += n;
  }
}

template <int K, int SW>
void dw_chw(const ConvGeometry& g, const float* in, const float* w, const float* bias, float* out,
            size_t r0, size_t r1, int c0, int c1) {
  thread_local PaddedRows p;
  const int blocks = (g.ow + kLanes - 1) / kLanes;
  p.cols = (blocks * kLanes - 1) * SW + K;
  p.rows = static_cast<int>(r1 - r0 - 1) * g.sh + K;
  // Room for a whole vector past every tap a row's last block reads (and
  // at stride 2 for the deinterleaving's last 16 columns).
  const size_t half = static_cast<size_t>((p.cols + 15) / 16 * 8 + kLanes);
  p.odd = SW == 1 ? 0 : half;
  p.stride = SW == 1 ? static_cast<size_t>(p.cols + kLanes) : 2 * half;
  p.data.assign(p.stride * static_cast<size_t>(p.rows), 0.0f);
  p.line.assign(static_cast<size_t>((p.cols + 15) / 16 * 16 + 2 * kLanes), 0.0f);
  const size_t iplane = in_plane(g), oplane = out_plane(g);
  const int iy0 = static_cast<int>(r0) * g.sh - g.pad_top;
  const bool by_row = order_for(g) == Order::ByRow;
  for (int c = c0; c < c1; ++c) {
    fill_rows<SW>(g, in + static_cast<size_t>(c) * iplane, iy0, p);
    const float* wk = w + static_cast<size_t>(c) * (K * K);
    const float b = bias ? bias[c] : 0.0f;
    float* op = out + static_cast<size_t>(c) * oplane;
    if (by_row) {
      dw_chw_channel<K, SW, Order::ByRow>(g, p, wk, b, op, r0, r1);
    } else {
      dw_chw_channel<K, SW, Order::ByColumn>(g, p, wk, b, op, r0, r1);
    }
  }
}

}  // namespace

// --- the depthwise convolution at stride 1, planes as flat vectors ---

namespace {

// The masks of a flat run of rows of W pixels WS floats apart (WS >= W:
// the columns past W are zeros between the rows), [vector][step][lane]:
// all bits set where a step of d (d0 + step, steps of them) columns stays
// inside the row. They repeat every lcm(WS, 8) floats, every `period`
// vectors (the masks cover one period and a block past it: a block reads
// on from any vector).
struct ColumnMasks {
  size_t W = 0, WS = 0;
  int d0 = 0, steps = 0;
  size_t period = 0;
  std::vector<float> masks;
};

// Where a stride-1 output is as wide as its input, the output pixels of a
// band of whole rows, taken in order, read the band's input rows in order
// too: output q (from the band's first pixel) reads tap (ky, kx) at
// q + ky * W + kx of the rows from ky = 0 on. So a plane (or band) is one
// flat run of vectors: the rows above and below the picture are zero rows
// of a padded copy (one copy of the band's rows per plane), and a tap that
// would read across a row's left or right end reads the neighbouring row's
// value there, which a mask of the output's columns clears. The masks
// repeat every lcm(W, 8) pixels, the same for every plane. Two planes run
// side by side (eight chains of sums: a multiply-add waits four cycles for
// the one before it in its chain), sharing the masks.
struct FlatPlanes {
  // The padded copies of two planes, `stride` floats apart.
  std::vector<float> data;
  size_t stride = 0;
  // [vector][kx][lane]: all bits set where tap kx lies inside the row.
  const ColumnMasks* masks = nullptr;
};

// Zero padding before the band's first row (room for the taps left of
// the first pixel).
constexpr size_t kFlatLead = kLanes;
// Vectors of a block.
constexpr int kFlatVectors = 4;

// block(nb, i) for the blocks of `vectors` vectors: kFlatVectors vectors
// at a time from vector i, the rest in one block.
template <class Block>
QM_AVX2 __attribute__((always_inline)) inline void flat_blocks(size_t vectors, Block&& block) {
  size_t i = 0;
  for (; i + kFlatVectors <= vectors; i += kFlatVectors) {
    block(std::integral_constant<int, kFlatVectors>{}, i);
  }
  switch (vectors - i) {
    case 3:
      block(std::integral_constant<int, 3>{}, i);
      break;
    case 2:
      block(std::integral_constant<int, 2>{}, i);
      break;
    case 1:
      block(std::integral_constant<int, 1>{}, i);
      break;
    default:
      break;
  }
}

// Those of (W, d0, steps), made once a thread (a division a lane: some
// microseconds a convolution, 1 % of the detector, when made every call).
// The reference holds until the thread's next call.
const ColumnMasks& column_masks(size_t W, size_t WS, int d0, int steps) {
  thread_local std::vector<ColumnMasks> made;
  for (const ColumnMasks& m : made) {
    if (m.W == W && m.WS == WS && m.d0 == d0 && m.steps == steps) return m;
  }
  // (A model has a few widths; many models' more start the list again.)
  if (made.size() >= 16) made.clear();
  ColumnMasks& m = made.emplace_back();
  m.W = W;
  m.WS = WS;
  m.d0 = d0;
  m.steps = steps;
  m.period = WS / std::gcd(WS, static_cast<size_t>(kLanes));
  const size_t vectors = m.period + kFlatVectors, n = static_cast<size_t>(steps);
  m.masks.resize(vectors * n * kLanes);
  for (size_t t = 0; t < vectors; ++t) {
    for (size_t d = 0; d < n; ++d) {
      for (int l = 0; l < kLanes; ++l) {
        const long x = static_cast<long>((t * kLanes + static_cast<size_t>(l)) % WS) + d0 +
                       static_cast<long>(d);
        const bool inside = x >= 0 && x < static_cast<long>(W);
        m.masks[(t * n + d) * kLanes + static_cast<size_t>(l)] =
            std::bit_cast<float>(inside ? ~0u : 0u);
      }
    }
  }
  return m;
}

// run(integral_constant<int, WT>) with WT = W for the detector's widths
// (their taps' offsets constants), 0 for any other.
template <class Run>
void by_width(size_t W, Run&& run) {
  switch (W) {
    case 7:
      return run(std::integral_constant<int, 7>{});
    case 14:
      return run(std::integral_constant<int, 14>{});
    case 28:
      return run(std::integral_constant<int, 28>{});
    case 56:
      return run(std::integral_constant<int, 56>{});
    default:
      return run(std::integral_constant<int, 0>{});
  }
}

// The floats from one row of a flat run at stride S to the next, for a
// width WT known when compiled: at stride 2 (phase planes) WT rounded up
// to whole vectors, so that every row starts a vector and the columns
// past its end are zeros, which a tap reads past the row's ends instead
// of the neighbouring row's values (no mask for a step of at most WS - WT
// columns; a 7 x 7 plane's taps 1.5x as fast). At stride 1 only a row
// narrower than a vector: the 7 x 7 plane has as many vectors either way,
// while the 14 x 14 and 28 x 28 ones measured 10 % slower padded (the
// vectors the gaps add cost more than the masks they save). Widths of
// whole vectors, and 0 (W not known when compiled), keep their rows side
// by side.
template <int S>
constexpr int row_stride(int WT) {
  return WT % kLanes == 0 || (S == 1 && WT > kLanes) ? WT : (WT + kLanes - 1) / kLanes * kLanes;
}

// Whether a stride-1 run in order O of width WT goes by rows
// (dw_rows_block below): window columns outer, a width known when
// compiled.
constexpr bool by_rows(Order O, int WT) { return O == Order::ByColumn && WT != 0; }

// The floats from one row of a stride-1 run to the next: whole vectors
// by rows (zeros between), else row_stride<1>.
constexpr int flat_stride(Order O, int WT) {
  return by_rows(O, WT) ? (WT + kLanes - 1) / kLanes * kLanes : row_stride<1>(WT);
}

// At stride 2 (below) a step of d rows or columns of the input is one of
// half_of(d) in the phase plane of parity phase_of(d).
constexpr int phase_of(int d) { return d & 1; }
constexpr int half_of(int d) { return (d - (d & 1)) / 2; }

// NB vectors of outputs of P planes from the band's (row_stride<S>(WT)
// floats a row) position q: bias, the K x K taps in order O (a tap off the
// row's end cleared by its mask, or reading the zeros past it), clamped.
// At stride S 1 `base[p]` is the copy of plane p, the window's top left
// tap at 0; at stride 2 the first of its four phase copies (`stride`
// floats apart). `out[p]`: the band's first output. Rows side by side:
// of the band's last vector only `tail` lanes are stored (1..8), but all
// of them where `whole_last` (the band ends with the plane, whose padding
// takes the rest). Rows apart: a vector's lanes past its row's end go on
// into the next row's first outputs, which their own vector stores after,
// except on the band's last row (from `row_last` on) unless `whole_last`.
// A width WT known when compiled (0: W) makes every tap's offset a
// constant.
template <int K, int S, Order O, int NB, int WT, int P>
QM_AVX2 __attribute__((always_inline)) inline void dw_flat_block(
    const float* const (&base)[P], size_t q, size_t stride, size_t W,
    const float* const (&wk)[P], const __m256 (&bias)[P], const float* masks, __m256 lo,
    __m256 hi, float* const (&out)[P], bool last, int tail, size_t row_last, bool whole_last) {
  constexpr int kCentre = (K - 1) / 2;
  // Masks a vector: K column steps at stride 1, three at stride 2.
  constexpr int kSteps = S == 1 ? K : 3;
  constexpr int kWS = row_stride<S>(WT);
  // Columns of zeros after each row: steps of up to kGap need no mask.
  constexpr int kGap = kWS - WT;
  const long w_ = kWS ? static_cast<long>(kWS) : static_cast<long>(W);
  __m256 acc[P][NB];
#pragma GCC unroll 2
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 8
    for (int v = 0; v < NB; ++v) acc[p][v] = bias[p];
  auto tap = [&](int ky, int kx) QM_AVX2 {
    const int dy = ky - kCentre, dx = kx - kCentre;
    const int step = S == 1 ? dx : half_of(dx);
    const long at = S == 1 ? static_cast<long>(ky) * w_ + kx
                           : static_cast<long>(phase_of(dy) * 2 + phase_of(dx)) *
                                     static_cast<long>(stride) +
                                 static_cast<long>(half_of(dy)) * w_ + step;
    const int mask = S == 1 ? kx : step + 1;
    const bool masked = step > kGap || -step > kGap;
    __m256 m[NB];
    if (masked) {
#pragma GCC unroll 8
      for (int v = 0; v < NB; ++v) m[v] = _mm256_loadu_ps(masks + (v * kSteps + mask) * kLanes);
    }
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p) {
      const __m256 w = _mm256_broadcast_ss(wk[p] + ky * K + kx);
      const float* row = base[p] + q + at;
#pragma GCC unroll 8
      for (int v = 0; v < NB; ++v) {
        __m256 x = _mm256_loadu_ps(row + v * kLanes);
        if (masked) x = _mm256_and_ps(x, m[v]);
        acc[p][v] = _mm256_fmadd_ps(x, w, acc[p][v]);
      }
    }
  };
  for_taps<K, O>(tap);
#pragma GCC unroll 2
  for (int p = 0; p < P; ++p) {
#pragma GCC unroll 8
    for (int v = 0; v < NB; ++v) {
      const __m256 x = clamp256(acc[p][v], lo, hi);
      if constexpr (kGap > 0) {
        const size_t at = q + static_cast<size_t>(v) * kLanes;
        const size_t row = at / kWS, col = at % kWS;
        float* o = out[p] + row * static_cast<size_t>(WT) + col;
        if (col + kLanes > static_cast<size_t>(WT) && at >= row_last && !whole_last) {
          store_first(o, x, WT - static_cast<int>(col));
        } else {
          _mm256_storeu_ps(o, x);
        }
      } else if (last && v == NB - 1 && tail < kLanes && !whole_last) {
        store_first(out[p] + q + v * kLanes, x, tail);
      } else {
        _mm256_storeu_ps(out[p] + q + v * kLanes, x);
      }
    }
  }
}

// The band's `rows` rows of P planes from their copies (`base[p]`, as
// dw_flat_block takes them at stride S), kFlatVectors vectors at a time
// and the rest in one block; `masks` (column_masks) repeat every `period`
// vectors.
template <int K, int S, Order O, int WT, int P>
QM_AVX2 void dw_flat_planes(const float* const (&base)[P], size_t stride, const float* masks,
                            size_t period, size_t W, size_t rows, const float* const (&wk)[P],
                            const float (&bias)[P], float lo_, float hi_, float* const (&out)[P],
                            bool whole_last) {
  constexpr int kSteps = S == 1 ? K : 3;
  constexpr int kWS = row_stride<S>(WT);
  // (A constant period where the width is one: no division a block.)
  constexpr size_t kPeriod = kWS ? kWS / std::gcd(kWS, kLanes) : 0;
  const __m256 lo = _mm256_set1_ps(lo_), hi = _mm256_set1_ps(hi_);
  __m256 b[P];
  for (int p = 0; p < P; ++p) b[p] = _mm256_set1_ps(bias[p]);
  const size_t ws = kWS ? static_cast<size_t>(kWS) : W;
  const size_t n = rows * ws;
  const size_t vectors = (n + kLanes - 1) / kLanes;
  const int tail = static_cast<int>(n - (vectors - 1) * kLanes);
  const size_t row_last = (rows - 1) * ws;
  flat_blocks(vectors, [&](auto nb, size_t i) QM_AVX2 {
    constexpr int kNB = decltype(nb)::value;
    const size_t at = kPeriod ? i % kPeriod : i % period;
    dw_flat_block<K, S, O, kNB, WT, P>(base, i * kLanes, stride, W, wk, b,
                                       masks + at * kSteps * kLanes, lo, hi, out,
                                       i + kNB == vectors, tail, row_last, whole_last);
  });
}

// Input rows [first, end) of a plane of width W (rows side by side) to
// `dst`, rows WS >= W floats apart, the WS - W floats after each row
// zero.
QM_AVX2 void copy_rows(const float* src, size_t W, size_t WS, size_t rows, float* dst) {
  if (WS == W) {
    std::memcpy(dst, src, rows * W * sizeof(float));
    return;
  }
  const size_t whole = W / kLanes * kLanes;
  alignas(32) int32_t lanes[kLanes];
  for (int l = 0; l < kLanes; ++l) lanes[l] = static_cast<size_t>(l) < W - whole ? -1 : 0;
  const __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
  for (size_t r = 0; r < rows; ++r, src += W, dst += WS) {
    for (size_t x = 0; x < whole; x += kLanes) _mm256_storeu_ps(dst + x, _mm256_loadu_ps(src + x));
    // (A masked load reads nothing past the row: the last row may end the
    // tensor.)
    _mm256_storeu_ps(dst + whole, _mm256_maskload_ps(src + whole, tail));
  }
}

// R output rows of one plane from padded row r of its copy (`rows`: row
// 0 of the copy at its first column, rows V vectors apart, zeros past each
// row's W values (if any) and in the rows outside the picture), vectors
// [J, J + VB) of each row, window columns outer: for each column kx, each
// input row's vectors loaded once and multiplied into every output row
// whose window holds that row (up to K of them), the rows in order, so
// every output still sums its taps column by column, each column's rows
// top down (Order::ByColumn), and each load serves up to K multiply-adds
// instead of one. A vector's lanes past its row's end go on into the next
// row's first outputs, which are stored after (the row's vectors right to
// left, block by block); on the band's last row (`last_row`) only W
// lanes, unless `whole_last` (the plane's padding takes the rest).
//
// At stride S 2 the input's rows are split by their columns' parity: row
// y's even columns at rows + y * V * 8, its odd ones `odd` floats on
// (each as wide as the output); output row r's window rows are 2 r ..
// 2 r + K - 1, and a step of dx columns is one of half_of(dx) in the
// copy of parity phase_of(dx): a row serves up to (K + 1) / 2 outputs.
template <int K, int S, int V, int VB, int R, int W>
QM_AVX2 __attribute__((always_inline)) inline void dw_rows_block(
    const float* rows, size_t odd, int J, const float* wk, __m256 bias, __m256 lo, __m256 hi,
    float* out, bool last_row, bool whole_last) {
  constexpr int kCentre = (K - 1) / 2;
  constexpr int kWS = V * kLanes;
  __m256 acc[R][VB];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < VB; ++j) acc[r][j] = bias;
#pragma GCC unroll 5
  for (int kx = 0; kx < K; ++kx) {
    __m256 w[K];
#pragma GCC unroll 5
    for (int ky = 0; ky < K; ++ky) w[ky] = _mm256_broadcast_ss(wk + ky * K + kx);
    // A step past the zeros after a row (none where W is whole vectors; 2
    // from rows of 7) reads the neighbouring row there: those lanes
    // cleared, the same lanes on every row.
    const int dx = S == 1 ? kx - kCentre : half_of(kx - kCentre);
    const float* from = rows + (S == 2 && phase_of(kx - kCentre) ? odd : 0);
    const bool masked = dx > kWS - W || -dx > kWS - W;
    __m256 m[VB];
    if (masked) {
#pragma GCC unroll 4
      for (int j = 0; j < VB; ++j) {
        const __m256i col = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                             _mm256_set1_epi32((J + j) * kLanes + dx));
        m[j] = _mm256_castsi256_ps(
            _mm256_and_si256(_mm256_cmpgt_epi32(col, _mm256_set1_epi32(-1)),
                             _mm256_cmpgt_epi32(_mm256_set1_epi32(W), col)));
      }
    }
#pragma GCC unroll 16
    for (int y = 0; y < S * (R - 1) + K; ++y) {
#pragma GCC unroll 4
      for (int j = 0; j < VB; ++j) {
        __m256 x = _mm256_loadu_ps(from + y * kWS + (J + j) * kLanes + dx);
        if (masked) x = _mm256_and_ps(x, m[j]);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          const int ky = y - S * r;
          if (ky >= 0 && ky < K) acc[r][j] = _mm256_fmadd_ps(x, w[ky], acc[r][j]);
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < VB; ++j) {
      const __m256 x = clamp256(acc[r][j], lo, hi);
      float* o = out + r * W + (J + j) * kLanes;
      if (J + j == V - 1 && W % kLanes != 0 && r == R - 1 && last_row && !whole_last) {
        store_first(o, x, W - (V - 1) * kLanes);
      } else {
        _mm256_storeu_ps(o, x);
      }
    }
  }
}

// R rows of all V vectors: blocks of two vectors (the last of one),
// right to left.
template <int K, int S, int V, int R, int W>
QM_AVX2 __attribute__((always_inline)) inline void dw_rows_across(
    const float* rows, size_t odd, const float* wk, __m256 bias, __m256 lo, __m256 hi, float* out,
    bool last_row, bool whole_last) {
  constexpr int VB = V < 2 ? V : 2;
  constexpr int kWhole = V - V % VB;
  if constexpr (V % VB != 0) {
    dw_rows_block<K, S, V, V % VB, R, W>(rows, odd, kWhole, wk, bias, lo, hi, out, last_row,
                                         whole_last);
  }
  for (int J = kWhole - VB; J >= 0; J -= VB) {
    dw_rows_block<K, S, V, VB, R, W>(rows, odd, J, wk, bias, lo, hi, out, last_row, whole_last);
  }
}

// Output rows [0, n) of one plane, as dw_rows_block takes them: blocks of
// as many rows as fill eight vectors of sums with up to two vectors a row.
template <int K, int S, int W>
QM_AVX2 void dw_rows_plane(const float* rows, size_t odd, const float* wk, float bias, float lo_,
                           float hi_, float* out, size_t n, bool whole_last) {
  constexpr int V = (W + kLanes - 1) / kLanes;
  constexpr int kR = 8 / (V < 2 ? V : 2);
  constexpr size_t kWS = V * kLanes;
  const __m256 lo = _mm256_set1_ps(lo_), hi = _mm256_set1_ps(hi_), b = _mm256_set1_ps(bias);
  size_t r = 0;
  for (; r + kR <= n; r += kR) {
    dw_rows_across<K, S, V, kR, W>(rows + S * r * kWS, odd, wk, b, lo, hi, out + r * W,
                                   r + kR == n, whole_last);
  }
  const size_t left = n - r;
  const float* at = rows + S * r * kWS;
  float* o = out + r * W;
  // (The rest: fewer rows than a block.)
  if constexpr (kR > 1) {
    if (left == 1) dw_rows_across<K, S, V, 1, W>(at, odd, wk, b, lo, hi, o, true, whole_last);
  }
  if constexpr (kR > 2) {
    if (left == 2) dw_rows_across<K, S, V, 2, W>(at, odd, wk, b, lo, hi, o, true, whole_last);
    if (left == 3) dw_rows_across<K, S, V, 3, W>(at, odd, wk, b, lo, hi, o, true, whole_last);
  }
  if constexpr (kR > 4) {
    if (left == 4) dw_rows_across<K, S, V, 4, W>(at, odd, wk, b, lo, hi, o, true, whole_last);
    if (left == 5) dw_rows_across<K, S, V, 5, W>(at, odd, wk, b, lo, hi, o, true, whole_last);
    if (left == 6) dw_rows_across<K, S, V, 6, W>(at, odd, wk, b, lo, hi, o, true, whole_last);
    if (left == 7) dw_rows_across<K, S, V, 7, W>(at, odd, wk, b, lo, hi, o, true, whole_last);
  }
}

// P planes from channel c: their band's input rows copied (the padding
// rows stay zero), then the sums.
template <int K, Order O, int WT, int P>
QM_AVX2 void dw_flat_run(const ConvGeometry& g, FlatPlanes& f, const float* in, const float* w,
                         const float* bias, float* out, size_t r0, size_t n, size_t row_first,
                         size_t copy, size_t copy_at, int c, bool whole_last) {
  const size_t W = static_cast<size_t>(g.ow);
  const size_t iplane = in_plane(g), oplane = out_plane(g);
  const float* wk[P];
  float bs[P];
  float* op[P];
  // The next planes' rows on their way into the cache while these run
  // (from the third level the copy waits for each line otherwise).
  if (c + 2 * P <= g.ic) {
    const char* next = reinterpret_cast<const char*>(in + static_cast<size_t>(c + P) * iplane +
                                                     row_first * W);
    const size_t bytes = (static_cast<size_t>(P - 1) * iplane + copy) * sizeof(float);
    for (size_t at = 0; at < bytes; at += 64) _mm_prefetch(next + at, _MM_HINT_T0);
  }
  constexpr size_t kWS = static_cast<size_t>(flat_stride(O, WT));
  const size_t ws = kWS ? kWS : W;
  for (int p = 0; p < P; ++p) {
    const size_t ch = static_cast<size_t>(c + p);
    copy_rows(in + ch * iplane + row_first * W, W, ws, copy / W,
              f.data.data() + static_cast<size_t>(p) * f.stride + copy_at);
    wk[p] = w + ch * (K * K);
    bs[p] = bias ? bias[ch] : 0.0f;
    op[p] = out + ch * oplane + r0 * W;
  }
  constexpr int kCentre = (K - 1) / 2;
  const float* base[P];
  for (int p = 0; p < P; ++p) {
    base[p] = f.data.data() + static_cast<size_t>(p) * f.stride + kFlatLead - kCentre;
  }
  if constexpr (by_rows(O, WT)) {
    for (int p = 0; p < P; ++p) {
      dw_rows_plane<K, 1, WT>(base[p] + kCentre, 0, wk[p], bs[p], g.lo, g.hi, op[p], n / W,
                              whole_last);
    }
  } else {
    dw_flat_planes<K, 1, O, WT, P>(base, f.stride, f.masks->masks.data(), f.masks->period, W,
                                   n / W, wk, bs, g.lo, g.hi, op, whole_last);
  }
}

template <int K, Order O, int WT>
void dw_flat_channels(const ConvGeometry& g, FlatPlanes& f, const float* in, const float* w,
                      const float* bias, float* out, size_t r0, size_t n, size_t row_first,
                      size_t copy, size_t copy_at, int c0, int c1, bool whole_planes) {
  int c = c0;
  // (Masks held for a window column serve both planes; the window's rows
  // outer would hold all columns' masks, too many registers for two.)
  // (dw_rows_block's sums fill the registers with one plane.)
  if constexpr (O == Order::ByColumn && !by_rows(O, WT)) {
    for (; c + 1 < c1; c += 2) {
      dw_flat_run<K, O, WT, 2>(g, f, in, w, bias, out, r0, n, row_first, copy, copy_at, c,
                               whole_planes);
    }
  }
  for (; c < c1; ++c) {
    dw_flat_run<K, O, WT, 1>(g, f, in, w, bias, out, r0, n, row_first, copy, copy_at, c,
                             whole_planes);
  }
}

template <int K>
void dw_flat(const ConvGeometry& g, const float* in, const float* w, const float* bias, float* out,
             size_t r0, size_t r1, int c0, int c1) {
  constexpr int kCentre = (K - 1) / 2;
  thread_local FlatPlanes f;
  const size_t W = static_cast<size_t>(g.ow);
  const size_t n = (r1 - r0) * W;
  // The band's rows and the K - 1 rows its windows reach past them, then
  // room for the last vector's reads past its end.
  const size_t rows = r1 - r0 + K - 1;
  // The input rows inside the picture: one run of them per plane.
  const long first_row = static_cast<long>(r0) - g.pad_top;
  const long in_first = std::max(0L, first_row);
  const long in_end = std::min(static_cast<long>(g.ih), first_row + static_cast<long>(rows));
  const size_t copy = in_end > in_first ? static_cast<size_t>(in_end - in_first) * W : 0;
  const size_t row_first = static_cast<size_t>(in_first);
  const bool by_row = order_for(g) == Order::ByRow;
  // The detector's widths with constant offsets, any other with W's.
  auto run_in = [&](auto wt, auto order) {
    constexpr int kW = decltype(wt)::value;
    constexpr Order kO = decltype(order)::value;
    const size_t ws = kW ? static_cast<size_t>(flat_stride(kO, kW)) : W;
    f.stride = (kFlatLead + rows * ws + 2 * kLanes + K + 15) / 16 * 16;
    f.data.assign(2 * f.stride, 0.0f);
    f.masks = &column_masks(W, ws, -kCentre, K);
    const size_t copy_at = kFlatLead + static_cast<size_t>(in_first - first_row) * ws;
    // A band that ends with its planes may store its last vector whole
    // where the lanes past a plane's end fall in its padding (channel_plane).
    const size_t stored = ws == W ? (n + kLanes - 1) / kLanes * kLanes : n - W + ws;
    const bool whole = r1 == static_cast<size_t>(g.oh) && r0 * W + stored <= out_plane(g);
    dw_flat_channels<K, kO, kW>(g, f, in, w, bias, out, r0, n, row_first, copy, copy_at, c0, c1,
                                whole);
  };
  auto run = [&](auto wt) {
    if (by_row) {
      run_in(wt, std::integral_constant<Order, Order::ByRow>{});
    } else {
      run_in(wt, std::integral_constant<Order, Order::ByColumn>{});
    }
  };
  by_width(W, run);
}

// Whether the flat form takes a shape: stride 1, the output as wide as
// the input, the window centred across (the rows may be padded any way).
bool dw_flat_takes(const ConvGeometry& g) {
  return g.sw == 1 && g.sh == 1 && g.ow == g.iw && g.pad_left == (g.kw - 1) / 2;
}

}  // namespace

// --- the depthwise convolution at stride 2 from phase planes ---

namespace {

// Where a stride-2 output is half as wide and high as its input and the
// window is centred (pad (K - 1) / 2 before), tap (ky, kx) of output (oy,
// ox) reads input (2 oy + dy, 2 ox + dx), dy = ky - (K - 1) / 2: the value
// (oy + dy / 2, ox + dx / 2) (halves rounded down) of one of the input's
// four phase planes (its rows of one parity, their columns of one
// parity), each as large as the output. So a phase plane copied once (the
// input's rows split by their columns' parity) runs as a stride-1 plane
// does in the flat form above: one flat run of vectors between zero rows,
// a tap that would cross a row's end cleared by a mask, two planes at a
// time; every tap reads eight neighbouring values.
struct PhasePlanes {
  // [plane][phase]: the phase copies, `stride` floats apart, each the
  // band's rows and one more each way (rows of W) from kFlatLead on; the
  // rows outside the picture stay zero.
  std::vector<float> data;
  size_t stride = 0;
  // [vector][column step + 1][lane]: all bits set where a step of -1, 0,
  // +1 columns stays inside the row.
  const ColumnMasks* masks = nullptr;
};

// Input row `src` (2 W values) split by its columns' parity into `even`
// and `odd` (W each).
QM_AVX2 void split_columns(const float* src, size_t W, float* even, float* odd) {
  size_t j = 0;
  for (; j + 8 <= W; j += 8) {
    const __m256 a = _mm256_loadu_ps(src + 2 * j), b = _mm256_loadu_ps(src + 2 * j + 8);
    const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm256_storeu_ps(even + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), 0xd8)));
    _mm256_storeu_ps(odd + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), 0xd8)));
  }
  if (j + 4 <= W) {
    const __m128 a = _mm_loadu_ps(src + 2 * j), b = _mm_loadu_ps(src + 2 * j + 4);
    _mm_storeu_ps(even + j, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(odd + j, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    j += 4;
  }
  // At most three columns are left.
  for (int k = 0; k < 3 && j < W; ++k, ++j) {
    even[j] = src[2 * j];
    odd[j] = src[2 * j + 1];
  }
}

template <int K, Order O, int WT, int P>
QM_AVX2 void dw_phase_run(const ConvGeometry& g, PhasePlanes& f, const float* in, const float* w,
                          const float* bias, float* out, size_t r0, size_t r1, int c,
                          bool whole_last) {
  const size_t W = static_cast<size_t>(g.ow), oh = static_cast<size_t>(g.oh);
  const size_t iw = static_cast<size_t>(g.iw);
  const size_t iplane = in_plane(g), oplane = out_plane(g);
  // Phase rows [i0, i1) of the band (one more each way inside the picture).
  const size_t i0 = r0 > 0 ? r0 - 1 : 0, i1 = std::min(oh, r1 + 1);
  const float* wk[P];
  float bs[P];
  float* op[P];
  const float* base[P];
  constexpr size_t kWS = static_cast<size_t>(row_stride<2>(WT));
  const size_t ws = kWS ? kWS : W;
  if (c + 2 * P <= g.ic) {
    const char* next = reinterpret_cast<const char*>(in + static_cast<size_t>(c + P) * iplane +
                                                     2 * i0 * iw);
    const size_t bytes = (static_cast<size_t>(P - 1) * iplane + 2 * (i1 - i0) * iw) * sizeof(float);
    for (size_t at = 0; at < bytes; at += 64) _mm_prefetch(next + at, _MM_HINT_T0);
  }
  for (int p = 0; p < P; ++p) {
    const size_t ch = static_cast<size_t>(c + p);
    float* copies = f.data.data() + static_cast<size_t>(p) * 4 * f.stride;
    // Local row t of a phase copy holds phase row r0 - 1 + t.
    base[p] = copies + kFlatLead + ws;
    for (size_t i = i0; i < i1; ++i) {
      const size_t t = i + 1 - r0;
      for (int a = 0; a < 2; ++a) {
        const float* src = in + ch * iplane + (2 * i + static_cast<size_t>(a)) * iw;
        float* even = copies + static_cast<size_t>(2 * a) * f.stride + kFlatLead + t * ws;
        split_columns(src, W, even, even + f.stride);
      }
    }
    wk[p] = w + ch * (K * K);
    bs[p] = bias ? bias[ch] : 0.0f;
    op[p] = out + ch * oplane + r0 * W;
  }
  dw_flat_planes<K, 2, O, WT, P>(base, f.stride, f.masks->masks.data(), f.masks->period, W,
                                 r1 - r0, wk, bs, g.lo, g.hi, op, whole_last);
}

template <int K, Order O, int WT>
void dw_phase_channels(const ConvGeometry& g, PhasePlanes& f, const float* in, const float* w,
                       const float* bias, float* out, size_t r0, size_t r1, int c0, int c1,
                       bool whole_planes) {
  int c = c0;
  if constexpr (O == Order::ByColumn) {
    for (; c + 1 < c1; c += 2) {
      dw_phase_run<K, O, WT, 2>(g, f, in, w, bias, out, r0, r1, c, whole_planes);
    }
  }
  for (; c < c1; ++c) {
    dw_phase_run<K, O, WT, 1>(g, f, in, w, bias, out, r0, r1, c, whole_planes);
  }
}

// With window columns outer and a width known when compiled, by rows
// (dw_rows_block at stride 2): of each plane the band's input rows and the
// K - 1 more its windows reach, split by their columns' parity into two
// copies `stride` floats apart, rows row_stride<2>(WT) floats apart (the
// rows outside the picture zero).
template <int K, int WT>
void dw_phase_rows(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                   float* out, size_t r0, size_t r1, int c0, int c1) {
  constexpr int kCentre = (K - 1) / 2;
  constexpr size_t kWS = static_cast<size_t>(row_stride<2>(WT)), W = WT;
  thread_local std::vector<float> data;
  const size_t iw = static_cast<size_t>(g.iw), n = r1 - r0;
  const size_t rows = 2 * n + K - 1;
  const size_t stride = (kFlatLead + rows * kWS + 2 * kLanes + 15) / 16 * 16;
  data.assign(2 * stride, 0.0f);
  // Copy row t holds input row first + t.
  const long first = 2 * static_cast<long>(r0) - kCentre;
  const size_t t0 = static_cast<size_t>(std::max(0L, -first));
  const size_t t1 = static_cast<size_t>(
      std::clamp(static_cast<long>(g.ih) - first, 0L, static_cast<long>(rows)));
  const size_t iplane = in_plane(g), oplane = out_plane(g);
  // A band that ends with its planes may store its last vector whole
  // where the lanes past a plane's end fall in its padding (channel_plane).
  const size_t stored = kWS == W ? (n * W + kLanes - 1) / kLanes * kLanes : n * W - W + kWS;
  const bool whole = r1 == static_cast<size_t>(g.oh) && r0 * W + stored <= oplane;
  float* even = data.data() + kFlatLead;
  for (int c = c0; c < c1; ++c) {
    const float* plane = in + static_cast<size_t>(c) * iplane;
    // The next plane's rows on their way into the cache while these run.
    if (c + 1 < g.ic) {
      const char* next = reinterpret_cast<const char*>(
          plane + iplane + static_cast<size_t>(first + static_cast<long>(t0)) * iw);
      const size_t bytes = (t1 - t0) * iw * sizeof(float);
      for (size_t at = 0; at < bytes; at += 64) _mm_prefetch(next + at, _MM_HINT_T0);
    }
    for (size_t t = t0; t < t1; ++t) {
      split_columns(plane + static_cast<size_t>(first + static_cast<long>(t)) * iw, W,
                    even + t * kWS, even + stride + t * kWS);
    }
    dw_rows_plane<K, 2, WT>(even, stride, w + static_cast<size_t>(c) * (K * K),
                            bias ? bias[c] : 0.0f, g.lo, g.hi,
                            out + static_cast<size_t>(c) * oplane + r0 * W, n, whole);
  }
}

template <int K>
void dw_phase(const ConvGeometry& g, const float* in, const float* w, const float* bias,
              float* out, size_t r0, size_t r1, int c0, int c1) {
  thread_local PhasePlanes f;
  const size_t W = static_cast<size_t>(g.ow);
  const size_t n = (r1 - r0) * W;
  const bool by_row = order_for(g) == Order::ByRow;
  auto run = [&](auto wt) {
    constexpr int kW = decltype(wt)::value;
    if constexpr (kW != 0) {
      if (!by_row) return dw_phase_rows<K, kW>(g, in, w, bias, out, r0, r1, c0, c1);
    }
    // Phase rows row_stride<2>(kW) floats apart (W where not known).
    const size_t ws = kW ? static_cast<size_t>(row_stride<2>(kW)) : W;
    // The band's rows and one more each way, room for a block's reads
    // before the first pixel and past the last.
    f.stride = (kFlatLead + (r1 - r0 + 2) * ws + 2 * kLanes + 15) / 16 * 16;
    f.data.assign(2 * 4 * f.stride, 0.0f);
    f.masks = &column_masks(W, ws, -1, 3);
    // A band that ends with its planes may store its last vector whole
    // where the lanes past a plane's end fall in its padding (channel_plane).
    const size_t stored = ws == W ? (n + kLanes - 1) / kLanes * kLanes : n - W + ws;
    const bool whole = r1 == static_cast<size_t>(g.oh) && r0 * W + stored <= out_plane(g);
    if (by_row) {
      dw_phase_channels<K, Order::ByRow, kW>(g, f, in, w, bias, out, r0, r1, c0, c1, whole);
    } else {
      dw_phase_channels<K, Order::ByColumn, kW>(g, f, in, w, bias, out, r0, r1, c0, c1, whole);
    }
  };
  by_width(W, run);
}

// Whether the phase form takes a shape: stride 2, the input twice as
// high and wide as the output, the window centred.
bool dw_phase_takes(const ConvGeometry& g) {
  return g.sw == 2 && g.sh == 2 && g.ih == 2 * g.oh && g.iw == 2 * g.ow &&
         g.pad_left == (g.kw - 1) / 2 && g.pad_top == (g.kh - 1) / 2;
}

}  // namespace

std::vector<float> depthwise_channel_major_pack(const ConvGeometry& g, const float* w) {
  const size_t taps = static_cast<size_t>(g.kh) * static_cast<size_t>(g.kw);
  std::vector<float> packed(taps * static_cast<size_t>(g.ic));
  for (size_t c = 0; c < static_cast<size_t>(g.ic); ++c) {
    for (size_t t = 0; t < taps; ++t) packed[c * taps + t] = w[t * static_cast<size_t>(g.ic) + c];
  }
  return packed;
}

bool depthwise_channel_major_takes(const ConvGeometry& g) {
  return g.n == 1 && g.kh == g.kw && (g.kh == 3 || g.kh == 5) && g.sh == g.sw &&
         (g.sh == 1 || g.sh == 2) && !g.prelu && g.ic == g.oc && g.ow > 0 && g.oh > 0;
}

void depthwise_channel_major(const ConvGeometry& g, const float* in, const float* w,
                             const float* bias, float* out, size_t r0, size_t r1, int c0, int c1) {
  if (r0 >= r1 || c0 >= c1) return;
  c1 = std::min(c1, g.ic);
  if (dw_flat_takes(g)) {
    return g.kh == 3 ? dw_flat<3>(g, in, w, bias, out, r0, r1, c0, c1)
                     : dw_flat<5>(g, in, w, bias, out, r0, r1, c0, c1);
  }
  if (dw_phase_takes(g)) {
    return g.kh == 3 ? dw_phase<3>(g, in, w, bias, out, r0, r1, c0, c1)
                     : dw_phase<5>(g, in, w, bias, out, r0, r1, c0, c1);
  }
  if (g.kh == 3) {
    return g.sw == 1 ? dw_chw<3, 1>(g, in, w, bias, out, r0, r1, c0, c1)
                     : dw_chw<3, 2>(g, in, w, bias, out, r0, r1, c0, c1);
  }
  return g.sw == 1 ? dw_chw<5, 1>(g, in, w, bias, out, r0, r1, c0, c1)
                   : dw_chw<5, 2>(g, in, w, bias, out, r0, r1, c0, c1);
}

// --- the transposes ---

namespace {

// The 8 x 8 block at `in` (rows `is` apart) to `out` (rows `os` apart),
// transposed.
QM_AVX2 inline void transpose8(const float* in, size_t is, float* out, size_t os) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(in + i * is);
  __m256 t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  __m256 u[8];
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(out + i * os, _mm256_permute2f128_ps(u[i], u[i + 4], 0x20));
    _mm256_storeu_ps(out + (i + 4) * os, _mm256_permute2f128_ps(u[i], u[i + 4], 0x31));
  }
}

// [rows][cols] (row stride `is`) to [cols][rows] (row stride `os`), for
// rows [r0, r1): whole 8 x 8 blocks, the rest one value at a time. Where
// the rows are eight or more but not a whole number of blocks, the last
// block is the one that ends at r1, over rows the one before it wrote
// (the same values again, all of them rows of this call): a 14 x 14 x 1152
// copy in bands of 84 pixels had left 1152 x 4 values a band to the loop
// of one value at a time.
QM_AVX2 void transpose_part(const float* in, size_t is, float* out, size_t os, size_t r0,
                            size_t r1, size_t cols) {
  size_t r = r0;
  auto block = [&](size_t at) {
    size_t c = 0;
    for (; c + 8 <= cols; c += 8) transpose8(in + at * is + c, is, out + c * os + at, os);
    for (; c < cols; ++c) {
      for (size_t i = at; i < at + 8; ++i) out[c * os + i] = in[i * is + c];
    }
  };
  for (; r + 8 <= r1; r += 8) block(r);
  if (r < r1 && r1 - r0 >= 8) return block(r1 - 8);
  for (; r < r1; ++r) {
    for (size_t c = 0; c < cols; ++c) out[c * os + r] = in[r * is + c];
  }
}

QM_AVX2 void to_pixel_major_avx2(const float* in, float* out, size_t plane, size_t channels, size_t p0,
                    size_t p1) {
  // Pixels [p0, p1) of every plane, as [channels][pixels] to [pixels][channels]:
  // blocks of eight channels, each a transpose of its planes' pixels.
  // Past the whole blocks, a last one that ends at p1 (as transpose_part).
  size_t c = 0;
  for (; c + 8 <= channels; c += 8) {
    size_t p = p0;
    for (; p + 8 <= p1; p += 8) transpose8(in + c * plane + p, plane, out + p * channels + c, channels);
    if (p < p1 && p1 - p0 >= 8) {
      transpose8(in + c * plane + p1 - 8, plane, out + (p1 - 8) * channels + c, channels);
      continue;
    }
    for (; p < p1; ++p) {
      for (size_t k = c; k < c + 8; ++k) out[p * channels + k] = in[k * plane + p];
    }
  }
  for (; c < channels; ++c) {
    for (size_t p = p0; p < p1; ++p) out[p * channels + c] = in[c * plane + p];
  }
}

}  // namespace

void to_channel_major(const float* in, float* out, size_t plane, size_t channels, size_t p0,
                      size_t p1) {
  if (p0 >= p1) return;
  transpose_part(in, channels, out, plane, p0, p1, channels);
}

void to_pixel_major(const float* in, float* out, size_t plane, size_t channels, size_t p0,
                    size_t p1) {
  if (p0 < p1) to_pixel_major_avx2(in, out, plane, channels, p0, p1);
}

}  // namespace vision::tflite::kernels
