// The kernel choice, and the narrow convolution (one or two output
// channels): a portable path, an AVX2+FMA path for inputs in eights (eight
// or four pixels at a time) and an AVX-512 one for eight inputs at stride 1.
#include "vision/tflite/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "vision/tflite/kernels_internal.h"
#include "vision/tflite/options.h"

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized reports wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vision::tflite::kernels {

bool cpu_has(Isa isa) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::avx2:
      return avx2;
    case Isa::avx512:
      return avx512;
  }
  return false;
}

Isa conv_isa(Kernels k) {
  return k == Kernels::avx512 ? Isa::avx512 : k == Kernels::avx2 ? Isa::avx2 : Isa::portable;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::portable:
      return "portable";
    case Isa::avx2:
      return "avx2";
    case Isa::avx512:
      return "avx512";
  }
  return "?";
}

namespace {

// --- narrow convolution ---

__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// hsum of each of eight vectors, in its order, as one vector (pixel p's in
// lane p): the halves added, then lanes 0 + 2 and 1 + 3, then those two.
__attribute__((target("avx2,fma"))) inline __m256 hsum8(const __m256 a[8]) {
  __m256 t[4];
  for (int i = 0; i < 4; ++i) {
    // [halves of a[2i] added | halves of a[2i + 1] added]
    t[i] = _mm256_add_ps(_mm256_permute2f128_ps(a[2 * i], a[2 * i + 1], 0x20),
                         _mm256_permute2f128_ps(a[2 * i], a[2 * i + 1], 0x31));
  }
  // Per half: [x0 + x2, x1 + x3, y0 + y2, y1 + y3] of the two vectors' halves.
  const __m256 u0 =
      _mm256_add_ps(_mm256_shuffle_ps(t[0], t[1], 0x44), _mm256_shuffle_ps(t[0], t[1], 0xee));
  const __m256 u1 =
      _mm256_add_ps(_mm256_shuffle_ps(t[2], t[3], 0x44), _mm256_shuffle_ps(t[2], t[3], 0xee));
  // [h0, h2, h4, h6 | h1, h3, h5, h7]
  const __m256 v = _mm256_add_ps(_mm256_shuffle_ps(u0, u1, 0x88), _mm256_shuffle_ps(u0, u1, 0xdd));
  return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// One output pixel of every output channel, window clipped to the input.
__attribute__((target("avx2,fma"))) void narrow_pixel_avx2(const ConvGeometry& g, const float* inb,
                                                           const float* w, const float* bias,
                                                           float* orow, int ox, int iy0, int ky0,
                                                           int ky1) {
  const int C = g.ic;
  const size_t wstride = static_cast<size_t>(g.kh) * g.kw * C;
  const int ix0 = ox * g.sw - g.pad_left;
  const int kx0 = std::max(0, -ix0), kx1 = std::min(g.kw, g.iw - ix0);
  for (int o = 0; o < g.oc; ++o) {
    __m256 acc = _mm256_setzero_ps();
    const float* wo = w + o * wstride;
    for (int ky = ky0; ky < ky1; ++ky) {
      const float* ip = inb + (static_cast<size_t>(iy0 + ky) * g.iw + ix0 + kx0) * C;
      const float* wp = wo + (static_cast<size_t>(ky) * g.kw + kx0) * C;
      const int n = (kx1 - kx0) * C;  // contiguous run of the row
      for (int k = 0; k < n; k += 8) {
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(ip + k), _mm256_loadu_ps(wp + k), acc);
      }
    }
    float v = hsum(acc) + (bias ? bias[o] : 0.0f);
    orow[static_cast<size_t>(ox) * g.oc + o] = std::min(std::max(v, g.lo), g.hi);
  }
}

__attribute__((target("avx2,fma"))) void narrow_row_avx2(const ConvGeometry& g, const float* in,
                                                         const float* w, const float* bias,
                                                         float* out, int b, int oy) {
  const int C = g.ic;
  const Row r = row_of(g, in, out, b, oy);
  const int iy0 = r.iy0, ky0 = r.ky0, ky1 = r.ky1;
  const float* inb = r.inb;
  float* orow = r.orow;
  const size_t wstride = static_cast<size_t>(g.kh) * g.kw * C;
  auto one = [&](int ox) { narrow_pixel_avx2(g, inb, w, bias, orow, ox, iy0, ky0, ky1); };
  const int x_in0 = std::min(g.ow, (g.pad_left + g.sw - 1) / g.sw);
  const int x_in1 = std::max(x_in0, std::min(g.ow, (g.iw - g.kw + g.pad_left) / g.sw + 1));
  const size_t step = static_cast<size_t>(g.sw) * C;
  const int n = g.kw * C;
  // The lanes of P pixels from ox on for output o (window rows ky0..ky1).
  auto sums = [&](auto pixels, int ox, int o, __m256* a) __attribute__((target("avx2,fma"))) {
    constexpr int P = decltype(pixels)::value;
    const int ix0 = ox * g.sw - g.pad_left;
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) a[p] = _mm256_setzero_ps();
    const float* wo = w + o * wstride;
    for (int ky = ky0; ky < ky1; ++ky) {
      const float* ip = inb + (static_cast<size_t>(iy0 + ky) * g.iw + ix0) * C;
      const float* wp = wo + static_cast<size_t>(ky) * g.kw * C;
      for (int k = 0; k < n; k += 8) {
        const __m256 wv = _mm256_loadu_ps(wp + k);
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
          a[p] = _mm256_fmadd_ps(_mm256_loadu_ps(ip + p * step + k), wv, a[p]);
        }
      }
    }
  };
  // The same for eight pixels at stride 1 of a window KW wide on CV
  // vectors of channels: each input vector loaded once for every pixel
  // whose window holds it, the window row's weights held (each lane still
  // sums its terms in the order of `sums`: window rows, then columns, then
  // vectors).
  auto columns = [&](auto kw, auto cv, int ox, int o, __m256* a)
                     __attribute__((target("avx2,fma"))) {
    constexpr int KW = decltype(kw)::value, CV = decltype(cv)::value;
#pragma GCC unroll 8
    for (int p = 0; p < 8; ++p) a[p] = _mm256_setzero_ps();
    const float* wo = w + o * wstride;
    for (int ky = ky0; ky < ky1; ++ky) {
      const float* ip = inb + (static_cast<size_t>(iy0 + ky) * g.iw + ox - g.pad_left) * C;
      const float* wp = wo + static_cast<size_t>(ky) * KW * C;
      __m256 wv[KW][CV];
#pragma GCC unroll 5
      for (int kx = 0; kx < KW; ++kx) {
#pragma GCC unroll 2
        for (int v = 0; v < CV; ++v) wv[kx][v] = _mm256_loadu_ps(wp + (kx * CV + v) * 8);
      }
#pragma GCC unroll 12
      for (int j = 0; j < 8 + KW - 1; ++j) {
#pragma GCC unroll 2
        for (int v = 0; v < CV; ++v) {
          const __m256 x = _mm256_loadu_ps(ip + (j * CV + v) * 8);
#pragma GCC unroll 8
          for (int p = 0; p < 8; ++p) {
            const int kx = j - p;
            if (kx >= 0 && kx < KW) a[p] = _mm256_fmadd_ps(x, wv[kx][v], a[p]);
          }
        }
      }
    }
  };
  using I3 = std::integral_constant<int, 3>;
  using I1 = std::integral_constant<int, 1>;
  using I2 = std::integral_constant<int, 2>;
  const bool by_columns = g.sw == 1 && g.kw == 3 && (C == 8 || C == 16);
  int ox = 0;
  for (; ox < x_in0; ++ox) one(ox);
  for (; ox + 8 <= x_in1; ox += 8) {
    for (int o = 0; o < g.oc; ++o) {
      __m256 a[8];
      if (!by_columns) {
        sums(std::integral_constant<int, 8>(), ox, o, a);
      } else if (C == 8) {
        columns(I3(), I1(), ox, o, a);
      } else {
        columns(I3(), I2(), ox, o, a);
      }
      const float b = bias ? bias[o] : 0.0f;
      const __m256 v = _mm256_add_ps(hsum8(a), _mm256_set1_ps(b));
      // As std::min(std::max(v, lo), hi) (a NaN stays).
      const __m256 c = _mm256_min_ps(_mm256_set1_ps(g.hi), _mm256_max_ps(_mm256_set1_ps(g.lo), v));
      float* op = orow + static_cast<size_t>(ox) * g.oc + o;
      if (g.oc == 1) {
        _mm256_storeu_ps(op, c);
      } else {
        alignas(32) float h[8];
        _mm256_store_ps(h, c);
        for (int p = 0; p < 8; ++p) op[p * g.oc] = h[p];
      }
    }
  }
  for (; ox + 4 <= x_in1; ox += 4) {
    for (int o = 0; o < g.oc; ++o) {
      __m256 a[4];
      sums(std::integral_constant<int, 4>(), ox, o, a);
      const float b = bias ? bias[o] : 0.0f;
      float* op = orow + static_cast<size_t>(ox) * g.oc + o;
      for (int p = 0; p < 4; ++p) op[p * g.oc] = std::min(std::max(hsum(a[p]) + b, g.lo), g.hi);
    }
  }
  for (; ox < g.ow; ++ox) one(ox);
}

// Eight input channels at stride 1 (the pose segmentation head's last
// convolution) with AVX-512: 16 output pixels at a time, as eight vectors
// of two pixels' eight accumulator lanes each (a pixel's eight channels are
// 8 floats, so one vector of the input row is the window column of two
// neighbours; the next column is the halves of two vectors), every lane
// summing what the AVX2 path's lane sums, in its order. The eight lanes of
// each pixel are then added up across the vectors in the AVX2 path's
// horizontal order ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
constexpr int kNarrowBlock = 16, kNarrowVectors = kNarrowBlock / 2;

__attribute__((target("avx512f"), always_inline)) inline __m512 narrow_sums(
    const __m512 (&a)[kNarrowVectors]) {
  // Lanes i + lanes i + 4 of each pixel: quads of pixels 4r .. 4r + 3.
  __m512 v[4];
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) {
    v[r] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * r], a[2 * r + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(a[2 * r], a[2 * r + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  }
  // (s0 + s2, s1 + s3) of pixels 8t + k and 8t + 4 + k in quad k.
  __m512 p[2];
#pragma GCC unroll 2
  for (int t = 0; t < 2; ++t) {
    p[t] = _mm512_add_ps(_mm512_shuffle_ps(v[2 * t], v[2 * t + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_ps(v[2 * t], v[2 * t + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  }
  // Lane 4k + m holds pixel 4m + k; back to pixel order.
  const __m512 s = _mm512_add_ps(_mm512_shuffle_ps(p[0], p[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_ps(p[0], p[1], _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_ps(order, s);
}

// One block of 16 inside pixels from output column x, output channel o, of
// output row r and, with ROWS 2, of the row below it too (both rows' windows
// inside the input's height): each input row is loaded and shifted once for
// the two. KH > 0 fixes the window's height at compile time (the head's
// 3x3: its rows unrolled, without a branch on which output row each input
// row feeds; 5-20 % faster in tflite_layout_bench).
template <int KW, int ROWS, int KH = 0>
__attribute__((target("avx512f"))) void narrow_block(const ConvGeometry& g, const Row& r,
                                                     const float* wo, float bias, int x, int o,
                                                     __m512 lo, __m512 hi) {
  constexpr int C = 8, kLoads = kNarrowVectors + KW / 2;
  const int kh = KH > 0 ? KH : g.kh;
  __m512 acc[ROWS][kNarrowVectors];
#pragma GCC unroll 2
  for (int t = 0; t < ROWS; ++t) {
#pragma GCC unroll 8
    for (int q = 0; q < kNarrowVectors; ++q) acc[t][q] = _mm512_setzero_ps();
  }
  // Input row iy0 + j is window row j of the first output row, j - 1 of the second.
  const int j0 = ROWS == 1 ? r.ky0 : 0, j1 = ROWS == 1 ? r.ky1 : kh + 1;
#pragma GCC unroll 6
  for (int j = j0; j < j1; ++j) {
    const float* ip = r.inb + (static_cast<size_t>(r.iy0 + j) * g.iw + x - g.pad_left) * C;
    const bool first = j < kh, second = ROWS == 2 && j >= 1;
    const float* wp0 = wo + static_cast<size_t>(first ? j : 0) * KW * C;
    const float* wp1 = wo + static_cast<size_t>(second ? j - 1 : 0) * KW * C;
    __m512 in[kLoads];
#pragma GCC unroll 16
    for (int i = 0; i < kLoads; ++i) in[i] = _mm512_loadu_ps(ip + 2 * i * C);
#pragma GCC unroll 8
    for (int kx = 0; kx < KW; ++kx) {
      const __m512 w0 = twice8(wp0 + kx * C), w1 = twice8(wp1 + kx * C);
#pragma GCC unroll 8
      for (int q = 0; q < kNarrowVectors; ++q) {
        const int i = q + kx / 2;
        const __m512 col =
            kx % 2 == 0 ? in[i]
                        : _mm512_castsi512_ps(_mm512_alignr_epi64(_mm512_castps_si512(in[i + 1]),
                                                                  _mm512_castps_si512(in[i]), 4));
        if (first) acc[0][q] = _mm512_fmadd_ps(col, w0, acc[0][q]);
        if constexpr (ROWS == 2) {
          if (second) acc[1][q] = _mm512_fmadd_ps(col, w1, acc[1][q]);
        }
      }
    }
  }
#pragma GCC unroll 2
  for (int t = 0; t < ROWS; ++t) {
    // hsum + bias, then std::max(v, lo) and std::min(v, hi) (their operand
    // order keeps a NaN and a -0.0 as they are).
    const __m512 v = _mm512_add_ps(narrow_sums(acc[t]), _mm512_set1_ps(bias));
    const __m512 y = _mm512_min_ps(hi, _mm512_max_ps(lo, v));
    float* op = r.orow + (static_cast<size_t>(t) * g.ow + x) * g.oc + o;
    if (g.oc == 1) {
      _mm512_storeu_ps(op, y);
    } else {
      alignas(64) float tmp[kNarrowBlock];
      _mm512_store_ps(tmp, y);
      for (int p = 0; p < kNarrowBlock; ++p) op[static_cast<size_t>(p) * g.oc] = tmp[p];
    }
  }
}

using NarrowBlockFn = void (*)(const ConvGeometry&, const Row&, const float*, float, int, int,
                               __m512, __m512);

template <int ROWS>
NarrowBlockFn narrow_block_for(int kw, int kh) {
  if (ROWS == 2 && kw == 3 && kh == 3) return narrow_block<3, ROWS, 3>;
  return kw == 1 ? narrow_block<1, ROWS> : kw == 3 ? narrow_block<3, ROWS> : narrow_block<5, ROWS>;
}

// Eight floats from a, then eight from b.
__attribute__((target("avx512f"), always_inline)) inline __m512 two8(const float* a,
                                                                     const float* b) {
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(a))),
                         _mm256_castps_pd(_mm256_loadu_ps(b)), 1));
}

// The first and last pixels of output rows oy and oy + 1 (windows inside
// the input's height) for eight inputs, 3x3, one pixel of padding and
// ow == iw: the left pixel's eight lanes and the right one's side by side
// in a vector, down the four input rows, so the four sums run at once
// instead of one after the other; each lane sums what the AVX2 path's lane
// sums, in its order, and the lanes of a pixel are added up as hsum does.
__attribute__((target("avx512f"))) void narrow_edges_3x3(const ConvGeometry& g, const Row& r,
                                                         const float* wo, float bias, int o) {
  constexpr int C = 8;
  // The left pixel's window columns 1, 2 and the right one's 0, 1.
  __m512 wa[3], wb[3];
  for (int ky = 0; ky < 3; ++ky) {
    const float* wr = wo + ky * 3 * C;
    wa[ky] = two8(wr + C, wr);
    wb[ky] = two8(wr + 2 * C, wr + C);
  }
  __m512 acc[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
  const size_t last = static_cast<size_t>(g.iw - 2) * C;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const float* ip = r.inb + static_cast<size_t>(r.iy0 + j) * g.iw * C;
    const __m512 a = two8(ip, ip + last);
    const __m512 b = two8(ip + C, ip + last + C);
#pragma GCC unroll 2
    for (int t = 0; t < 2; ++t) {
      const int ky = j - t;
      if (ky < 0 || ky > 2) continue;
      acc[t] = _mm512_fmadd_ps(a, wa[ky], acc[t]);
      acc[t] = _mm512_fmadd_ps(b, wb[ky], acc[t]);
    }
  }
  const __m512 vb = _mm512_set1_ps(bias), lo = _mm512_set1_ps(g.lo), hi = _mm512_set1_ps(g.hi);
  for (int t = 0; t < 2; ++t) {
    __m512 v = acc[t];
    v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    v = _mm512_add_ps(v, _mm512_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm512_add_ps(v, _mm512_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)));
    v = _mm512_min_ps(hi, _mm512_max_ps(lo, _mm512_add_ps(v, vb)));
    alignas(64) float y[16];
    _mm512_store_ps(y, v);
    float* orow = r.orow + static_cast<size_t>(t) * g.ow * g.oc;
    orow[o] = y[0];
    orow[static_cast<size_t>(g.ow - 1) * g.oc + o] = y[8];
  }
}

// Output row oy of batch b and, with `two`, the row below it.
__attribute__((target("avx512f,avx2,fma"))) void narrow_rows_avx512(const ConvGeometry& g,
                                                                    const float* in, const float* w,
                                                                    const float* bias, float* out,
                                                                    int b, int oy, bool two) {
  const Inside inside = inside_columns(g);
  const NarrowBlockFn block =
      two ? narrow_block_for<2>(g.kw, g.kh) : narrow_block_for<1>(g.kw, g.kh);
  const Row r = row_of(g, in, out, b, oy);
  const size_t wstride = static_cast<size_t>(g.kh) * g.kw * g.ic;
  const __m512 lo = _mm512_set1_ps(g.lo), hi = _mm512_set1_ps(g.hi);
  auto edges = [&](int x0, int x1) {
    for (int t = 0; t < (two ? 2 : 1); ++t) {
      const Row rt = t == 0 ? r : row_of(g, in, out, b, oy + 1);
      for (int ox = x0; ox < x1; ++ox) {
        narrow_pixel_avx2(g, rt.inb, w, bias, rt.orow, ox, rt.iy0, rt.ky0, rt.ky1);
      }
    }
  };
  const bool edges_3x3 = two && g.kw == 3 && g.kh == 3 && g.pad_left == 1 && g.ow == g.iw &&
                         inside.first == 1 && inside.last == g.ow - 1;
  if (edges_3x3) {
    for (int o = 0; o < g.oc; ++o)
      narrow_edges_3x3(g, r, w + o * wstride, bias ? bias[o] : 0.0f, o);
  } else {
    edges(0, inside.first);
  }
  // The input rows the next call reads first, asked for a block at a time:
  // the head's 2 MiB input, written by the region before, is mostly beyond
  // the second-level cache and often beyond the third, and the hardware's
  // own prefetching leaves the blocks waiting on it (the 256 x 256 head
  // 0.14-0.18 -> 0.07-0.08 ms in the pose landmarker, 0.22 -> 0.09 ms from
  // memory in tflite_layout_bench, the same with the input in the cache).
  const int ahead = r.iy0 + g.kh + (two ? 1 : 0);
  const int ahead_rows = std::max(0, std::min(two ? 2 : 1, g.ih - ahead));
  const size_t row_floats = static_cast<size_t>(g.iw) * g.ic;
  const float* ahead_in = r.inb + static_cast<size_t>(std::max(0, ahead)) * row_floats;
  // The last block ends at the last inside pixel, overlapping the one
  // before: its pixels are computed again, to the same bits.
  for (int ox = inside.first; ox < inside.last; ox += kNarrowBlock) {
    const int x = std::min(ox, inside.last - kNarrowBlock);
    for (int t = 0; t < ahead_rows; ++t) {
      const char* p =
          reinterpret_cast<const char*>(ahead_in + t * row_floats + static_cast<size_t>(ox) * g.ic);
      for (size_t q = 0; q < kNarrowBlock * 8 * sizeof(float); q += 64) {
        _mm_prefetch(p + q, _MM_HINT_T0);
      }
    }
    for (int o = 0; o < g.oc; ++o)
      block(g, r, w + o * wstride, bias ? bias[o] : 0.0f, x, o, lo, hi);
  }
  if (!edges_3x3) edges(inside.last, g.ow);
}

// Rows [r0, r1): two at a time where both windows lie inside the input's
// height and the second starts one input row below the first.
__attribute__((target("avx512f,avx2,fma"))) void narrow_rows_avx512(const ConvGeometry& g,
                                                                    const float* in, const float* w,
                                                                    const float* bias, float* out,
                                                                    size_t r0, size_t r1) {
  const Inside inside = inside_columns(g);
  const size_t oh = static_cast<size_t>(g.oh);
  auto full = [&](size_t row) {
    const int iy0 = static_cast<int>(row % oh) * g.sh - g.pad_top;
    return iy0 >= 0 && iy0 + g.kh <= g.ih;
  };
  for (size_t row = r0; row < r1;) {
    const int b = static_cast<int>(row / oh), oy = static_cast<int>(row % oh);
    if (inside.last - inside.first < kNarrowBlock) {
      narrow_row_avx2(g, in, w, bias, out, b, oy);
      ++row;
      continue;
    }
    const bool two = g.sh == 1 && row + 1 < r1 && (row + 1) % oh != 0 && full(row) && full(row + 1);
    narrow_rows_avx512(g, in, w, bias, out, b, oy, two);
    row += two ? 2 : 1;
  }
}

void narrow_row_plain(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                      float* out, int b, int oy) {
  const int C = g.ic;
  const Row r = row_of(g, in, out, b, oy);
  const int iy0 = r.iy0, ky0 = r.ky0, ky1 = r.ky1;
  const float* inb = r.inb;
  float* orow = r.orow;
  const size_t wstride = static_cast<size_t>(g.kh) * g.kw * C;
  for (int ox = 0; ox < g.ow; ++ox) {
    const int ix0 = ox * g.sw - g.pad_left;
    const int kx0 = std::max(0, -ix0), kx1 = std::min(g.kw, g.iw - ix0);
    for (int o = 0; o < g.oc; ++o) {
      float acc = 0;
      for (int ky = ky0; ky < ky1; ++ky) {
        const float* ip = inb + (static_cast<size_t>(iy0 + ky) * g.iw + ix0 + kx0) * C;
        const float* wp = w + o * wstride + (static_cast<size_t>(ky) * g.kw + kx0) * C;
        const int n = (kx1 - kx0) * C;
        for (int k = 0; k < n; ++k) acc += ip[k] * wp[k];
      }
      float v = acc + (bias ? bias[o] : 0.0f);
      orow[static_cast<size_t>(ox) * g.oc + o] = std::min(std::max(v, g.lo), g.hi);
    }
  }
}

bool narrow_avx512(const ConvGeometry& g, Isa isa) {
  const bool odd_window = g.kw == 1 || g.kw == 3 || g.kw == 5;
  return isa == Isa::avx512 && g.ic == 8 && g.sw == 1 && odd_window;
}

RowFn narrow_row_fn(const ConvGeometry& g, Isa isa) {
  return isa == Isa::portable || g.ic % 8 != 0 ? narrow_row_plain : narrow_row_avx2;
}

}  // namespace

void narrow_conv(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                 float* out, pthreadpool_t pool, Isa isa) {
  if (narrow_avx512(g, isa)) {
    const size_t rows = static_cast<size_t>(g.n) * g.oh, pairs = (rows + 1) / 2;
    parallel_for(pool, pairs, [&](size_t i) {
      narrow_rows_avx512(g, in, w, bias, out, 2 * i, std::min(rows, 2 * i + 2));
    });
    return;
  }
  for_each_row(g, narrow_row_fn(g, isa), in, w, bias, out, pool);
}

void narrow_conv_rows(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                      float* out, Isa isa, size_t r0, size_t r1) {
  if (narrow_avx512(g, isa)) return narrow_rows_avx512(g, in, w, bias, out, r0, r1);
  const RowFn fn = narrow_row_fn(g, isa);
  for (size_t r = r0; r < r1; ++r) {
    fn(g, in, w, bias, out, static_cast<int>(r / static_cast<size_t>(g.oh)),
       static_cast<int>(r % static_cast<size_t>(g.oh)));
  }
}

}  // namespace vision::tflite::kernels
