// Depthwise convolution (depth multiplier 1): the portable path and the
// entry points, which pick it or the AVX2+FMA or AVX-512 path
// (kernels_depthwise_avx2.cpp, kernels_depthwise_avx512.cpp: any channel
// count, also a part of the output channels).
#include "vision/tflite/kernels_depthwise.h"

#include <algorithm>
#include <cmath>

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
  depthwise_pack_avx2(g, w, bias, packed);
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
