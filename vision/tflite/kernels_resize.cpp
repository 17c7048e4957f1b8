// Bilinear resizing by powers of two (the upsampling steps of the pose and
// palm models), AVX2 or AVX-512, one output row at a time (so it runs in
// bands of rows like the convolutions). Weights and their
// interpolation are XNNPACK's (its results bit for bit at these factors,
// where every coordinate is exact in float): across first, then down, each
// as a + (b - a) * weight with a rounding after every operation (so the
// compiler must not fuse the multiply and the add).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "vision/tflite/kernels_internal.h"

#pragma GCC optimize("fp-contract=off")
// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized reports wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vision::tflite::kernels {

ResizeAxis resize_axis(int in, int out, bool half_pixel) {
  ResizeAxis a;
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  for (int o = 0; o < out; ++o) {
    float x =
        half_pixel ? (static_cast<float>(o) + 0.5f) * scale - 0.5f : static_cast<float>(o) * scale;
    x = std::max(x, 0.0f);
    const int i0 = std::min(static_cast<int>(x), in - 1);
    a.first.push_back(i0);
    a.second.push_back(std::min(i0 + 1, in - 1));
    a.weight.push_back(x - static_cast<float>(i0));
  }
  // The longest run of pairs that read neighbours at the same weights.
  auto fits = [&](int i, int from) {
    const size_t o = 2 * static_cast<size_t>(i), f = 2 * static_cast<size_t>(from);
    const int step = i - from;
    return a.first[o + 1] == a.first[o] + 1 && a.second[o + 1] == a.second[o] + 1 &&
           a.first[o] == a.first[f] + step && a.second[o] == a.second[f] + step &&
           a.weight[o] == a.weight[f] && a.weight[o + 1] == a.weight[f + 1];
  };
  for (int i = 0; i < out / 2;) {
    int end = i;
    while (end < out / 2 && fits(end, i)) ++end;
    if (end - i > a.pair_last - a.pair_first) a.pair_first = i, a.pair_last = end;
    i = std::max(end, i + 1);
  }
  return a;
}

bool resize_exact(int in, int out) {
  if (in < 1 || out < in || out % in != 0) return false;
  const int f = out / in;
  return (f & (f - 1)) == 0;
}

namespace {

constexpr size_t kPrefetchAddFloats = size_t(1) << 17;  // 512 KiB

// Each input row interpolated across once per band (an upsampling reads
// every input row for two or more output rows) into a row of the output's
// width, then down over whole rows, the ADD's sum and clamp (XNNPACK's)
// added as it stores: the operations of the AVX-512 path, 8 floats a
// vector. Outputs that read the same two inputs (a doubling: 2k + 1 and
// 2k + 2 read k and k + 1) share one load of each and one difference.
__attribute__((target("avx2"))) void across_avx2(const ResizeGeometry& g, const ResizeAxis& xs,
                                                 const float* row, float* h) {
  const size_t C = static_cast<size_t>(g.c);
  for (int ox = 0; ox < g.ow;) {
    const size_t o = static_cast<size_t>(ox);
    const size_t x0 = static_cast<size_t>(xs.first[o]) * C;
    const size_t x1 = static_cast<size_t>(xs.second[o]) * C;
    const bool two =
        ox + 1 < g.ow && xs.first[o + 1] == xs.first[o] && xs.second[o + 1] == xs.second[o];
    float* hp = h + o * C;
    const __m256 ah = _mm256_set1_ps(xs.weight[o]);
    const __m256 ah1 = _mm256_set1_ps(xs.weight[two ? o + 1 : o]);
    for (size_t c = 0; c < C; c += 8) {
      const __m256 l = _mm256_loadu_ps(row + x0 + c), r = _mm256_loadu_ps(row + x1 + c);
      const __m256 d = _mm256_sub_ps(r, l);
      _mm256_storeu_ps(hp + c, _mm256_add_ps(_mm256_mul_ps(d, ah), l));
      if (two) _mm256_storeu_ps(hp + C + c, _mm256_add_ps(_mm256_mul_ps(d, ah1), l));
    }
    ox += two ? 2 : 1;
  }
}

__attribute__((target("avx2"))) inline __m256 down_avx2(__m256 diff, __m256 av, __m256 tv,
                                                        const float* a, __m256 lo, __m256 hi) {
  const __m256 v = _mm256_add_ps(_mm256_mul_ps(diff, av), tv);
  if (!a) return v;
  return _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v, _mm256_loadu_ps(a)), lo), hi);
}

__attribute__((target("avx2"))) void resize_rows_avx2(const ResizeGeometry& g, const ResizeAxis& ys,
                                                      const ResizeAxis& xs, const float* in,
                                                      float* out, size_t r0, size_t r1,
                                                      const ResizeAdd& add) {
  const size_t C = static_cast<size_t>(g.c);
  const size_t width = static_cast<size_t>(g.ow) * C;
  thread_local std::vector<float> rows;
  if (rows.size() < 2 * width) rows.resize(2 * width);
  float* slot[2] = {rows.data(), rows.data() + width};
  long held[2] = {-1, -1};
  auto row = [&](size_t b, int iy, int keep) -> const float* {
    const long key = static_cast<long>(b) * g.ih + iy;
    for (int k = 0; k < 2; ++k) {
      if (held[k] == key) return slot[k];
    }
    const int k = keep == 0 ? 1 : 0;
    across_avx2(g, xs, in + (b * g.ih + static_cast<size_t>(iy)) * g.iw * C, slot[k]);
    held[k] = key;
    return slot[k];
  };
  const __m256 lo = _mm256_set1_ps(add.lo), hi = _mm256_set1_ps(add.hi);
  const size_t oh = static_cast<size_t>(g.oh);
  for (size_t r = r0; r < r1;) {
    const size_t b = r / oh;
    const size_t oy = r % oh;
    const float* t = row(b, ys.first[oy], -1);
    const int kt = t == slot[0] ? 0 : 1;
    const float* d = row(b, ys.second[oy], kt);
    const bool two = r + 1 < r1 && oy + 1 < oh && ys.first[oy + 1] == ys.first[oy] &&
                     ys.second[oy + 1] == ys.second[oy];
    const __m256 av = _mm256_set1_ps(ys.weight[oy]);
    const __m256 av1 = _mm256_set1_ps(ys.weight[two ? oy + 1 : oy]);
    float* orow = out + r * width;
    const float* arow = add.other ? add.other + r * width : nullptr;
    for (size_t i = 0; i < width; i += 8) {
      const __m256 tv = _mm256_loadu_ps(t + i);
      const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(d + i), tv);
      _mm256_storeu_ps(orow + i, down_avx2(diff, av, tv, arow ? arow + i : nullptr, lo, hi));
      if (two) {
        _mm256_storeu_ps(orow + width + i,
                         down_avx2(diff, av1, tv, arow ? arow + width + i : nullptr, lo, hi));
      }
    }
    r += two ? 2 : 1;
  }
}

// The same operations, with each input row interpolated across once per
// band (an upsampling reads every input row for two or more output rows)
// into a row of the output's width, and then down over whole rows, 16
// floats a vector, the ADD's sum and clamp (XNNPACK's) added as it stores.
__attribute__((target("avx512f"))) void across(const ResizeGeometry& g, const ResizeAxis& xs,
                                               const float* row, float* h, int ox0, int ox1) {
  const size_t C = static_cast<size_t>(g.c);
  for (int ox = ox0; ox < ox1;) {
    const size_t o = static_cast<size_t>(ox);
    const size_t x0 = static_cast<size_t>(xs.first[o]) * C;
    const size_t x1 = static_cast<size_t>(xs.second[o]) * C;
    // The next output reads the same two inputs (a doubling: outputs 2k + 1
    // and 2k + 2 read k and k + 1): both from one load of each and one
    // difference.
    const bool two =
        ox + 1 < ox1 && xs.first[o + 1] == xs.first[o] && xs.second[o + 1] == xs.second[o];
    float* hp = h + o * C;
    const float w = xs.weight[o], w1 = xs.weight[two ? o + 1 : o];
    size_t c = 0;
    for (const __m512 ah = _mm512_set1_ps(w), ah1 = _mm512_set1_ps(w1); c + 16 <= C; c += 16) {
      const __m512 l = _mm512_loadu_ps(row + x0 + c), r = _mm512_loadu_ps(row + x1 + c);
      const __m512 d = _mm512_sub_ps(r, l);
      _mm512_storeu_ps(hp + c, _mm512_add_ps(_mm512_mul_ps(d, ah), l));
      if (two) _mm512_storeu_ps(hp + C + c, _mm512_add_ps(_mm512_mul_ps(d, ah1), l));
    }
    if (c < C) {
      const __m256 ah = _mm256_set1_ps(w), ah1 = _mm256_set1_ps(w1);
      const __m256 l = _mm256_loadu_ps(row + x0 + c), r = _mm256_loadu_ps(row + x1 + c);
      const __m256 d = _mm256_sub_ps(r, l);
      _mm256_storeu_ps(hp + c, _mm256_add_ps(_mm256_mul_ps(d, ah), l));
      if (two) _mm256_storeu_ps(hp + C + c, _mm256_add_ps(_mm256_mul_ps(d, ah1), l));
    }
    ox += two ? 2 : 1;
  }
}

// With eight channels, the pairs of outputs that read neighbouring inputs
// as one vector each (the same operations on the same values).
__attribute__((target("avx512f"))) void across(const ResizeGeometry& g, const ResizeAxis& xs,
                                               const float* row, float* h) {
  if (g.c != 8 || xs.pair_last == xs.pair_first) return across(g, xs, row, h, 0, g.ow);
  const int ox0 = 2 * xs.pair_first, ox1 = 2 * xs.pair_last;
  across(g, xs, row, h, 0, ox0);
  const size_t o0 = static_cast<size_t>(ox0);
  const __m512 ah =
      _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_set1_ps(xs.weight[o0])),
                                          _mm256_castps_pd(_mm256_set1_ps(xs.weight[o0 + 1])), 1));
  const float* l = row + static_cast<size_t>(xs.first[o0]) * 8;
  const float* r = row + static_cast<size_t>(xs.second[o0]) * 8;
  float* hp = h + o0 * 8;
  const int pair_last = xs.pair_last;
  if (r == l + 8) {
    // A pair's right inputs are the next pair's left ones: one load a pair.
    __m512 lv = _mm512_loadu_ps(l);
    for (int i = xs.pair_first; i < pair_last; ++i, r += 8, hp += 16) {
      const __m512 rv = _mm512_loadu_ps(r);
      _mm512_storeu_ps(hp, _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(rv, lv), ah), lv));
      lv = rv;
    }
  } else {
    for (int i = xs.pair_first; i < pair_last; ++i, l += 8, r += 8, hp += 16) {
      const __m512 lv = _mm512_loadu_ps(l), rv = _mm512_loadu_ps(r);
      _mm512_storeu_ps(hp, _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(rv, lv), ah), lv));
    }
  }
  across(g, xs, row, h, ox1, g.ow);
}

// One output row down from its two rows across (t, d), or, with `two`,
// the row below it too from the same two; the ADD's values (`arow`, or
// none) added as it stores. With AHEAD, `ahead` rows of the ADD from `apf`
// are asked for a line at a time as it goes.
template <bool AHEAD>
__attribute__((target("avx512f"), always_inline)) inline void down_rows(
    const float* t, const float* d, const float* arow, float* orow, size_t width, bool two,
    __m512 av, __m512 av1, __m512 lo, __m512 hi, const char* apf = nullptr, size_t ahead = 0) {
  for (size_t i = 0; i < width; i += 16) {
    if constexpr (AHEAD) {
      for (size_t q = 0; q < ahead; ++q) _mm_prefetch(apf + (q * width + i) * 4, _MM_HINT_T0);
    }
    const __mmask16 m = lanes_below(width, i);
    const __m512 tv = _mm512_maskz_loadu_ps(m, t + i), dv = _mm512_maskz_loadu_ps(m, d + i);
    const __m512 diff = _mm512_sub_ps(dv, tv);
    __m512 v = _mm512_add_ps(_mm512_mul_ps(diff, av), tv);
    if (arow) v = clamp512(_mm512_add_ps(v, _mm512_maskz_loadu_ps(m, arow + i)), lo, hi);
    _mm512_mask_storeu_ps(orow + i, m, v);
    if (two) {
      __m512 v1 = _mm512_add_ps(_mm512_mul_ps(diff, av1), tv);
      if (arow) {
        v1 = clamp512(_mm512_add_ps(v1, _mm512_maskz_loadu_ps(m, arow + width + i)), lo, hi);
      }
      _mm512_mask_storeu_ps(orow + width + i, m, v1);
    }
  }
}

__attribute__((target("avx512f"))) void resize_rows_avx512(const ResizeGeometry& g,
                                                           const ResizeAxis& ys,
                                                           const ResizeAxis& xs, const float* in,
                                                           float* out, size_t r0, size_t r1,
                                                           const ResizeAdd& add) {
  const size_t C = static_cast<size_t>(g.c);
  const size_t width = static_cast<size_t>(g.ow) * C;
  // Two rows interpolated across, and which input row (of which batch) each holds.
  thread_local std::vector<float> rows;
  if (rows.size() < 2 * width) rows.resize(2 * width);
  float* slot[2] = {rows.data(), rows.data() + width};
  long held[2] = {-1, -1};
  auto row = [&](size_t b, int iy, int keep) -> const float* {
    const long key = static_cast<long>(b) * g.ih + iy;
    for (int k = 0; k < 2; ++k) {
      if (held[k] == key) return slot[k];
    }
    const int k = keep == 0 ? 1 : 0;
    across(g, xs, in + (b * g.ih + static_cast<size_t>(iy)) * g.iw * C, slot[k]);
    held[k] = key;
    return slot[k];
  };
  const __m512 lo = _mm512_set1_ps(add.lo), hi = _mm512_set1_ps(add.hi);
  const size_t oh = static_cast<size_t>(g.oh), all_rows = static_cast<size_t>(g.n) * oh;
  // Below this the ADD tensor is asked for no sooner (the 16 -> 32 and
  // 8 -> 16 resizes, whose ADD tensors are 128 and 32 KiB, were no faster).
  const bool big_add = all_rows * width >= kPrefetchAddFloats;
  for (size_t r = r0; r < r1;) {
    const size_t b = r / oh;
    const size_t oy = r % oh;
    const float* t = row(b, ys.first[oy], -1);
    const int kt = t == slot[0] ? 0 : 1;
    const float* d = row(b, ys.second[oy], kt);
    // The next output row of the batch reads the same two input rows (a
    // doubling: rows 2k + 1 and 2k + 2 read k and k + 1): both are made
    // from one load of each and one difference.
    const bool two = r + 1 < r1 && oy + 1 < oh && ys.first[oy + 1] == ys.first[oy] &&
                     ys.second[oy + 1] == ys.second[oy];
    const __m512 av = _mm512_set1_ps(ys.weight[oy]);
    const __m512 av1 = _mm512_set1_ps(ys.weight[two ? oy + 1 : oy]);
    float* orow = out + r * width;
    const float* arow = add.other ? add.other + r * width : nullptr;
    // The ADD's rows for the next output rows, asked for a line at a time:
    // that tensor was written long before (a skip connection), mostly out
    // of every cache, and the hardware's prefetching leaves the stores
    // waiting on it (the pose landmarker's 64 -> 128 resize and ADD 0.039-
    // 0.054 -> 0.023-0.030 ms). Prefetching the output's lines for writing
    // was no faster.
    const size_t step = two ? 2 : 1;
    const size_t ahead =
        arow && big_add ? std::min(step, all_rows - std::min(all_rows, r + step)) : 0;
    const char* apf = ahead > 0 ? reinterpret_cast<const char*>(arow + step * width) : nullptr;
    if (ahead > 0) {
      down_rows<true>(t, d, arow, orow, width, two, av, av1, lo, hi, apf, ahead);
    } else {
      down_rows<false>(t, d, arow, orow, width, two, av, av1, lo, hi);
    }
    r += two ? 2 : 1;
  }
}

}  // namespace

bool resize_channel_major_takes(const ResizeGeometry& g, const ResizeAxis& xs) {
  if (g.n != 1 || g.ow < 1 || g.ow > kResizePlaneWidth || g.iw < 1 ||
      xs.first.size() != static_cast<size_t>(g.ow)) {
    return false;
  }
  for (int o0 = 0; o0 < g.ow; o0 += 8) {
    const int base = xs.first[static_cast<size_t>(o0)];
    for (int o = o0; o < std::min(g.ow, o0 + 8); ++o) {
      const int f = xs.first[static_cast<size_t>(o)] - base;
      const int s = xs.second[static_cast<size_t>(o)] - base;
      if (f < 0 || f > 7 || s < 0 || s > 7) return false;
    }
  }
  return true;
}

// A plane's input row interpolated across a vector of outputs at a time:
// the eight inputs from the vector's first one loaded once (lanes past the
// row masked), each output's two picked from them, then (r - l) * w + l as
// across_avx2; down as down_avx2 without the ADD. Planes outer: each
// plane's input rows that rows [r0, r1) read interpolated across once,
// then those output rows in order.
__attribute__((target("avx2"))) void resize_channel_major(const ResizeGeometry& g,
                                                          const ResizeAxis& ys,
                                                          const ResizeAxis& xs, const float* in,
                                                          float* out, size_t r0, size_t r1) {
  const size_t iw = static_cast<size_t>(g.iw), ow = static_cast<size_t>(g.ow);
  const size_t oh = static_cast<size_t>(g.oh);
  const size_t in_plane = channel_plane(static_cast<size_t>(g.ih) * iw);
  const size_t out_plane = channel_plane(static_cast<size_t>(g.oh) * ow);
  const size_t vectors = (ow + 7) / 8;
  constexpr size_t kMaxVectors = (kResizePlaneWidth + 7) / 8;
  size_t base[kMaxVectors];
  __m256i first[kMaxVectors], second[kMaxVectors], load_mask[kMaxVectors];
  __m256 weight[kMaxVectors];
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (size_t j = 0; j < vectors; ++j) {
    alignas(32) int fi[8] = {}, si[8] = {};
    alignas(32) float wv[8] = {};
    base[j] = static_cast<size_t>(xs.first[8 * j]);
    for (size_t k = 0; k < 8 && 8 * j + k < ow; ++k) {
      fi[k] = xs.first[8 * j + k] - static_cast<int>(base[j]);
      si[k] = xs.second[8 * j + k] - static_cast<int>(base[j]);
      wv[k] = xs.weight[8 * j + k];
    }
    first[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(fi));
    second[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(si));
    weight[j] = _mm256_load_ps(wv);
    load_mask[j] = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(iw - base[j])), lanes);
  }
  const size_t tail = ow - 8 * (vectors - 1);
  const __m256i store_mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(tail)), lanes);
  // The input rows these output rows read, interpolated across, then the
  // output rows from them.
  const size_t y0 = static_cast<size_t>(ys.first[r0]);
  size_t y1 = y0;
  for (size_t r = r0; r < r1; ++r) y1 = std::max(y1, static_cast<size_t>(ys.second[r]) + 1);
  const size_t stride = vectors * 8;
  thread_local std::vector<float> across;
  if (across.size() < (y1 - y0) * stride) across.resize((y1 - y0) * stride);
  float* const h = across.data();
  for (int c = 0; c < g.c; ++c) {
    const float* ip = in + static_cast<size_t>(c) * in_plane;
    float* op = out + static_cast<size_t>(c) * out_plane;
    for (size_t iy = y0; iy < y1; ++iy) {
      const float* src = ip + iy * iw;
      float* hr = h + (iy - y0) * stride;
      for (size_t j = 0; j < vectors; ++j) {
        const __m256 raw = _mm256_maskload_ps(src + base[j], load_mask[j]);
        const __m256 l = _mm256_permutevar8x32_ps(raw, first[j]);
        const __m256 r = _mm256_permutevar8x32_ps(raw, second[j]);
        const __m256 d = _mm256_sub_ps(r, l);
        _mm256_storeu_ps(hr + 8 * j, _mm256_add_ps(_mm256_mul_ps(d, weight[j]), l));
      }
    }
    for (size_t r = r0; r < r1; ++r) {
      const float* t = h + (static_cast<size_t>(ys.first[r]) - y0) * stride;
      const float* d = h + (static_cast<size_t>(ys.second[r]) - y0) * stride;
      const __m256 av = _mm256_set1_ps(ys.weight[r]);
      float* orow = op + r * ow;
      for (size_t j = 0; j < vectors; ++j) {
        const __m256 tv = _mm256_loadu_ps(t + 8 * j);
        const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(d + 8 * j), tv);
        const __m256 v = _mm256_add_ps(_mm256_mul_ps(diff, av), tv);
        // A row's last vector runs on into the next row, which is stored
        // after it (by this call or by the one for the next rows, before any
        // step reads that row: channel-major runs are never shared out to
        // a pool); only a plane's last row masks its lanes.
        if (j + 1 < vectors || r + 1 < oh) {
          _mm256_storeu_ps(orow + 8 * j, v);
        } else {
          _mm256_maskstore_ps(orow + 8 * j, store_mask, v);
        }
      }
    }
  }
}

void resize_rows(const ResizeGeometry& g, const ResizeAxis& ys, const ResizeAxis& xs,
                 const float* in, float* out, Isa isa, size_t r0, size_t r1, const ResizeAdd& add) {
  if (isa == Isa::avx512) return resize_rows_avx512(g, ys, xs, in, out, r0, r1, add);
  resize_rows_avx2(g, ys, xs, in, out, r0, r1, add);
}

}  // namespace vision::tflite::kernels
