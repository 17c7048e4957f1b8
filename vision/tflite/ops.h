// The operator builders: one file per operator family (ops_<family>.cpp),
// each with a table of {builtin code, build function}; the build function
// checks the operator's tensors and options and adds its step. Also the
// helpers the families share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vision/tflite/builder.h"
#include "vision/tflite/kernels.h"

namespace vision::tflite {

struct OpBuilder {
  int code;                   // schema::Builtin
  void (*build)(Builder& b);  // builds b.op
};

// The tables of the families.
std::span<const OpBuilder> fold_ops();         // DEQUANTIZE, DENSIFY (constants, no step)
std::span<const OpBuilder> conv_ops();         // CONV_2D, DEPTHWISE_CONV_2D, FULLY_CONNECTED
std::span<const OpBuilder> pool_ops();         // MAX_POOL_2D, AVERAGE_POOL_2D
std::span<const OpBuilder> elementwise_ops();  // binary and unary element-wise, PRELU
std::span<const OpBuilder> reduce_ops();       // MEAN, SUM
std::span<const OpBuilder> layout_ops();       // RESHAPE, TRANSPOSE, CONCATENATION, slices, pads
std::span<const OpBuilder> resize_ops();       // RESIZE_BILINEAR, DEPTH_TO_SPACE

// The builder of `code`, or null when we do not run that operator.
const OpBuilder* find_builder(int code);

// Builds b.op, or fails naming it when no family runs it.
void build_operator(Builder& b);

// ---- shared by the families ----

// The highest rank the element-wise XNNPACK operators and the pads take.
inline constexpr size_t kMaxOpRank = XNN_MAX_TENSOR_DIMS;

std::vector<size_t> strides_of(const Shape& sh);
// The dims as size_t, [1] for a scalar.
std::vector<size_t> to_sizes(const Shape& sh);
// The axis in 0..rank, from -rank..rank-1.
int norm_axis(int64_t axis, size_t rank, const Builder& b);
void need_rank(const Builder& b, const Tensor& x, size_t lo, size_t hi);
Shape broadcast_shape(const Builder& b, const Shape& x, const Shape& y);
void apply_range(float* p, size_t n, float lo, float hi);
// The path of our row-wise element-wise, pooling and MEAN / SUM kernels for
// a resolved choice (`automatic` is resolved before, to the best path the
// CPU has): AVX-512 or AVX2 where it was chosen, else portable.
kernels::Isa row_isa(Kernels k);

// XNNPACK's own memory for an operator, charged to the model's budget
// before the operator is made: its copy of the weights with the output
// channels rounded up to its widest tile (and a bias per channel), and its
// table of one input pointer per output pixel and window tap. The
// arguments are bounded by the tensor limits, so the products fit 64 bits.
inline constexpr uint64_t kXnnChannelTile = 32;
void charge_packed_weights(Builder& b, uint64_t groups, uint64_t channels, uint64_t per_channel);
void charge_indirection(Builder& b, uint64_t pixels, uint64_t taps);

// The slopes of the PRELU folded into b.op (fusion.cpp), or null where none
// is: a constant, or one that a DEQUANTIZE fills while the model loads, so
// the kernels read its data at run time (kept past loading and alive until
// this step).
Tensor* fused_prelu(Builder& b);

// Output size and padding of one spatial dimension of a window operator.
struct Spatial {
  int out = 0;
  uint32_t pad_before = 0, pad_after = 0;
};
Spatial spatial(const Builder& b, int padding, int in, int k, int stride, int dil);

// Calls fn(out_flat, in_flat) for every element of an N-d gather where the
// input offset of output coordinate c is base + sum(c[d] * in_step[d]).
template <class Fn>
void for_each_index(const Shape& out_shape, const std::vector<int64_t>& in_step, int64_t base,
                    Fn&& fn) {
  const size_t rank = out_shape.size();
  size_t n = shape_count(out_shape);
  if (n == 0) return;
  std::vector<int> c(rank, 0);
  int64_t src = base;
  for (size_t o = 0; o < n; ++o) {
    fn(o, src);
    for (size_t d = rank; d-- > 0;) {
      if (++c[d] < out_shape[d]) {
        src += in_step[d];
        break;
      }
      src -= in_step[d] * (out_shape[d] - 1);
      c[d] = 0;
    }
  }
}

}  // namespace vision::tflite
