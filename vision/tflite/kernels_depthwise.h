// What the depthwise kernels' files share: the order in which an output
// sums its taps, the AVX2 path's weight layout, and each instruction set's
// entry points (kernels_depthwise_avx2.cpp, kernels_depthwise_avx512.cpp;
// the portable path and the public entry points in kernels_depthwise.cpp).
#pragma once

#include <cstddef>

#include "vision/tflite/kernels_internal.h"

namespace vision::tflite::kernels {

// Every output sums its taps in one fixed order, the order of the kernels
// these replaced, so results stay bit for bit what they were: window rows
// outer (ByRow; the order of our first AVX2 kernel, used where it ran: 8..32
// channels in eights) or window columns outer (ByColumn; XNNPACK's order for
// the 2x2, 3x3 and 5x5 windows, used for the rest). Taps whose input lies
// outside the picture are skipped.
enum class Order { ByRow, ByColumn };

// The order for a shape on the AVX-512 path.
inline Order order_for(const ConvGeometry& g) {
  return g.ic % 8 == 0 && g.ic <= 32 ? Order::ByRow : Order::ByColumn;
}

// The AVX2 path's weights, bias and PRELU slopes, 8 channels a block:
// block k holds the kh x kw taps' vectors of channels 8 k on (kernel
// order), then the bias', then the slopes' (lanes past the last channel
// +0.0), every weight of a block at a fixed offset from its start.
constexpr size_t packed256_block(const ConvGeometry& g) {
  return static_cast<size_t>(g.kh * g.kw + 2) * 8;
}

// AVX2: all channels' weights laid out so (`packed` 32-byte aligned,
// (ic + 7) / 8 blocks).
void depthwise_pack_avx2(const ConvGeometry& g, const float* w, const float* bias, float* packed);
// AVX2: output rows [r0, r1) of all batches (row r: batch r / oh, row r %
// oh), channels [c0, c1). `packed`: all channels' weights as
// depthwise_pack_avx2 lays them, or null.
void depthwise_avx2_rows(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                         float* out, size_t r0, size_t r1, int c0, int c1, const float* packed);

// AVX-512: the whole convolution on the pool.
void depthwise_avx512(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                      float* out, pthreadpool_t pool);
// AVX-512: output rows [r0, r1) of all batches, channels [c0, c1).
void depthwise_avx512_rows(const ConvGeometry& g, const float* in, const float* w,
                           const float* bias, float* out, size_t r0, size_t r1, int c0, int c1);

}  // namespace vision::tflite::kernels
