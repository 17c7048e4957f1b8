// Constant folding at load: float16 constants to float32 (DEQUANTIZE) and
// sparse constants to dense (DENSIFY). Neither adds a step.
#include <cstring>
#include <vector>

#include "vision/tflite/fold.h"
#include "vision/tflite/ops.h"

namespace vision::tflite {

namespace s = schema;

namespace {

// Replaces constants with plainer constants while the graph is being built. Both builders check
// the input and that the output is still unset, compute the values on the spot and mark the output
// Const, so that operators built later read it like a stored constant. A sparse float16 constant
// needs build_densify first, which leaves dense float16 bytes, and build_dequantize after it,
// which widens them to floats.
void build_dequantize(Builder& b) {
  b.need_io(1, 1, 1);
  Tensor& x = b.t(b.in(0));
  Tensor& y = b.t(b.out(0));
  if (x.kind != Tensor::Const) b.fail("dequantising a non-constant tensor is not one we run");
  if (x.def->sparse) b.fail(x.def->label() + " is sparse and no DENSIFY turns it dense");
  if (x.type != kF16) {
    b.fail(x.def->label() + " has type " + s::type_name(x.type) +
           "; only FLOAT16 constants are dequantised");
  }
  size_t n = shape_count(x.shape);
  // The loop below reads two bytes for each of the n values, so a shape of [3] must come with
  // exactly 6 bytes.
  if (x.byte_size() != n * 2) b.fail(x.def->label() + " holds the wrong number of bytes");
  if (y.kind != Tensor::Unset) b.fail("writes " + y.def->label() + ", which already has values");
  if (y.type != kF32 || y.shape != x.shape) {
    b.fail(y.def->label() + " must be FLOAT32 of shape " + shape_text(x.shape));
  }
  y.kind = Tensor::Const;
  y.f32 = b.alloc(n, y.def->label());
  for (size_t i = 0; i < n; ++i) {
    uint16_t h;
    // Copied bytewise because the constant's bytes need not be aligned for a uint16_t.
    std::memcpy(&h, x.bytes() + 2 * i, 2);
    y.f32.data()[i] = half_to_float(h);
  }
}

void build_densify(Builder& b) {
  b.need_io(1, 1, 1);
  Tensor& x = b.t(b.in(0));
  Tensor& y = b.t(b.out(0));
  if (x.kind != Tensor::Const || !x.def->sparse) b.fail("input must be a sparse constant");
  size_t elem = x.type == kF16 ? 2 : x.type == kF32 ? 4 : 0;
  if (!elem) b.fail(x.def->label() + " has type " + s::type_name(x.type) + ", which we do not run");
  if (y.kind != Tensor::Unset) b.fail("writes " + y.def->label() + ", which already has values");
  if (y.type != x.type || y.shape != x.shape) {
    b.fail(y.def->label() + " must have the type and shape of its input");
  }
  // A copy of the definition, pointed at the tensor's current bytes; the definition itself stays
  // as it is.
  TensorDef view = *x.def;
  view.data = x.bytes();
  view.data_size = x.byte_size();
  // Accounted for before densify allocates the dense buffer.
  b.charge(shape_count(x.shape) * elem, y.def->label());
  std::vector<uint8_t> dense = densify(view, elem, b.m.label());
  y.kind = Tensor::Const;
  // float32 values move into the float storage that kernels read; float16 stays as raw bytes for a
  // DEQUANTIZE to widen.
  if (elem == 4) {
    y.f32 = b.alloc(shape_count(y.shape), y.def->label());
    std::memcpy(y.f32.data(), dense.data(), dense.size());
  } else {
    y.raw = std::move(dense);
  }
}

constexpr OpBuilder kFoldOps[] = {
    {s::DEQUANTIZE, build_dequantize},
    {s::DENSIFY, build_densify},
};

}  // namespace

std::span<const OpBuilder> fold_ops() { return kFoldOps; }

}  // namespace vision::tflite
