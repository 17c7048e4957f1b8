// Reductions over axes: MEAN and SUM.
#include <immintrin.h>

#include <algorithm>

#include "vision/tflite/kernels_internal.h"
#include "vision/tflite/ops.h"

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized reports wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vision::tflite {

namespace s = schema;

namespace {

// Sums of `group` rows of `inner` floats, each times `scale`: every channel
// from +0.0 adding its rows in order, then the one multiplication, as the
// plain loop computes it. 64 channels at a time stay in registers for all
// the rows (the hand landmarkers' MEAN over 7 x 7 pixels of 672 or 1152
// channels: one pass over the input instead of a load and a store of every
// sum per row).
__attribute__((target("avx512f"))) void sum_rows512(const float* xs, size_t group, size_t inner,
                                                    float scale, float* ys) {
  constexpr size_t kLanes = 16, kBlock = 4 * kLanes;
  const __m512 vs = _mm512_set1_ps(scale);
  for (size_t c = 0; c < inner; c += kBlock) {
    __mmask16 m[4];
    for (size_t v = 0; v < 4; ++v) m[v] = kernels::lanes_below(inner, c + v * kLanes);
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                     _mm512_setzero_ps()};
    const float* xr = xs + c;
    for (size_t r = 0; r < group; ++r, xr += inner) {
#pragma GCC unroll 4
      for (size_t v = 0; v < 4; ++v) {
        acc[v] = _mm512_add_ps(acc[v], _mm512_maskz_loadu_ps(m[v], xr + v * kLanes));
      }
    }
#pragma GCC unroll 4
    for (size_t v = 0; v < 4; ++v) {
      _mm512_mask_storeu_ps(ys + c + v * kLanes, m[v], _mm512_mul_ps(acc[v], vs));
    }
  }
}

// sum_rows512 eight lanes a vector: 32 channels at a time in registers, the
// same sums in the same order (the portable loop's bits).
__attribute__((target("avx2"))) void sum_rows256(const float* xs, size_t group, size_t inner,
                                                 float scale, float* ys) {
  constexpr size_t kLanes = 8, kBlock = 4 * kLanes;
  const __m256 vs = _mm256_set1_ps(scale);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (size_t c = 0; c < inner; c += kBlock) {
    // Lanes below inner of each vector (the last block's may be partial or
    // empty); masked-off lanes read as +0.0 and are not stored.
    __m256i m[4];
    for (size_t v = 0; v < 4; ++v) {
      const size_t at = c + v * kLanes;
      const int k = at >= inner ? 0 : static_cast<int>(std::min(inner - at, kLanes));
      m[v] = _mm256_cmpgt_epi32(_mm256_set1_epi32(k), lane);
    }
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
    const float* xr = xs + c;
    if (c + kBlock <= inner) {
      for (size_t r = 0; r < group; ++r, xr += inner) {
#pragma GCC unroll 4
        for (size_t v = 0; v < 4; ++v) {
          acc[v] = _mm256_add_ps(acc[v], _mm256_loadu_ps(xr + v * kLanes));
        }
      }
#pragma GCC unroll 4
      for (size_t v = 0; v < 4; ++v) {
        _mm256_storeu_ps(ys + c + v * kLanes, _mm256_mul_ps(acc[v], vs));
      }
      continue;
    }
    for (size_t r = 0; r < group; ++r, xr += inner) {
#pragma GCC unroll 4
      for (size_t v = 0; v < 4; ++v) {
        acc[v] = _mm256_add_ps(acc[v], _mm256_maskload_ps(xr + v * kLanes, m[v]));
      }
    }
#pragma GCC unroll 4
    for (size_t v = 0; v < 4; ++v) {
      _mm256_maskstore_ps(ys + c + v * kLanes, m[v], _mm256_mul_ps(acc[v], vs));
    }
  }
}

void build_reduce(Builder& b) {
  const int code = b.op->code;
  b.need_io(2, 2, 1);
  bool keep = b.options(s::ReducerOptions).scalar<uint8_t>(0, 0) != 0;
  Tensor& x = b.fin(0);
  std::vector<int64_t> axes = b.ints(1);
  const size_t rank = x.shape.size();
  std::vector<bool> red(rank, false);
  for (int64_t a : axes) red[static_cast<size_t>(norm_axis(a, rank, b))] = true;
  Shape kept, os;
  size_t group = 1;
  for (size_t d = 0; d < rank; ++d) {
    kept.push_back(red[d] ? 1 : x.shape[d]);
    if (red[d]) group *= static_cast<size_t>(x.shape[d]);
    if (!red[d])
      os.push_back(x.shape[d]);
    else if (keep)
      os.push_back(1);
  }
  Tensor& y = b.fout(0, os);
  // Input offset steps as the output (kept-shape) index walks the input:
  // walk the input shape, map each element to its output slot.
  std::vector<size_t> kst = strides_of(kept);
  std::vector<int64_t> step(rank);
  for (size_t d = 0; d < rank; ++d) step[d] = red[d] ? 0 : static_cast<int64_t>(kst[d]);
  Tensor *px = &x, *py = &y;
  Shape ish = x.shape;
  size_t on = shape_count(os);
  const float scale = code == s::MEAN && group > 0 ? 1.0f / static_cast<float>(group) : 1.0f;
  // Reduced axes in one run [first, end): sum as outer x reduced x inner blocks.
  size_t first = rank, end = 0;
  for (size_t d = 0; d < rank; ++d) {
    if (red[d]) first = std::min(first, d), end = d + 1;
  }
  bool contiguous = true;
  for (size_t d = first; d < end; ++d) contiguous = contiguous && red[d];
  if (contiguous && first < end) {
    size_t outer = 1, inner = 1;
    for (size_t d = 0; d < first; ++d) outer *= static_cast<size_t>(ish[d]);
    for (size_t d = end; d < rank; ++d) inner *= static_cast<size_t>(ish[d]);
    const kernels::Isa isa = row_isa(b.kernels);
    b.add_fn([=] {
      float* ys = py->data;
      const float* xs = px->data;
      if (isa != kernels::Isa::portable && inner > 1) {
        for (size_t o = 0; o < outer; ++o) {
          if (isa == kernels::Isa::avx512) {
            sum_rows512(xs + o * group * inner, group, inner, scale, ys + o * inner);
          } else {
            sum_rows256(xs + o * group * inner, group, inner, scale, ys + o * inner);
          }
        }
        return;
      }
      if (inner == 1) {
        // Reduce contiguous rows with eight partial sums.
        for (size_t o = 0; o < outer; ++o) {
          const float* xr = xs + o * group;
          float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
          size_t r = 0;
          for (; r + 8 <= group; r += 8)
            for (size_t k = 0; k < 8; ++k) part[k] += xr[r + k];
          float sum = ((part[0] + part[1]) + (part[2] + part[3])) +
                      ((part[4] + part[5]) + (part[6] + part[7]));
          for (; r < group; ++r) sum += xr[r];
          ys[o] = sum * scale;
        }
        return;
      }
      for (size_t o = 0; o < outer; ++o) {
        float* yo = ys + o * inner;
        std::fill(yo, yo + inner, 0.0f);
        const float* xo = xs + o * group * inner;
        for (size_t r = 0; r < group; ++r) {
          const float* xr = xo + r * inner;
          for (size_t i = 0; i < inner; ++i) yo[i] += xr[i];
        }
        for (size_t i = 0; i < inner; ++i) yo[i] *= scale;
      }
    });
    return;
  }
  b.add_fn([=] {
    float* ys = py->data;
    const float* xs = px->data;
    std::fill(ys, ys + on, 0.0f);
    for_each_index(ish, step, 0, [&](size_t i, int64_t o) { ys[o] += xs[i]; });
    if (scale != 1.0f)
      for (size_t i = 0; i < on; ++i) ys[i] *= scale;
  });
}

constexpr OpBuilder kReduceOps[] = {
    {s::MEAN, build_reduce},
    {s::SUM, build_reduce},
};

}  // namespace

std::span<const OpBuilder> reduce_ops() { return kReduceOps; }

}  // namespace vision::tflite
