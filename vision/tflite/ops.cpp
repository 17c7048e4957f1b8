/*
 * Finds the builder for an operator's code and supplies the shape, padding and budget helpers that
 * the operator families share. build_operator looks the code up in a map made once from the family
 * tables and hands the Builder to the function found there. That function calls back into the
 * helpers to check ranks, work out output sizes and charge memory. Errors go through b.fail, and
 * the code after such calls relies on it not returning.
 */
#include "vision/tflite/ops.h"

#include <algorithm>
#include <map>

#include "vision/tflite/fusion.h"

namespace vision::tflite {

namespace s = schema;

Tensor* fused_prelu(Builder& b) {
  if (b.fused().activation != kFusedPrelu) return nullptr;
  for (const OperatorDef& o : b.m.ops) {
    // The PRELU is recognised by its output, which the fused operator now writes in its place.
    if (o.code != s::PRELU || o.outputs.size() != 1 || o.outputs[0] != b.fused().output) continue;
    Tensor& alpha = b.t(o.inputs.at(1));
    if (alpha.kind == Tensor::Activation || alpha.kind == Tensor::Input) {
      b.fail("PRELU slopes must be constant");
    }
    alpha.needed_after_load = true;
    // Takes the maximum so that a later use recorded by another step is not cut short.
    alpha.last = std::max(alpha.last, b.step_index());
    return &alpha;
  }
  b.fail("the PRELU folded into this operator is missing");
}

const OpBuilder* find_builder(int code) {
  static const std::map<int, const OpBuilder*> table = [] {
    std::map<int, const OpBuilder*> t;
    for (auto family : {fold_ops(), conv_ops(), pool_ops(), elementwise_ops(), reduce_ops(),
                        layout_ops(), resize_ops()}) {
      // The map keeps pointers into the family tables, so these must have static storage, as
      // kConvOps does. If two families list one code, the earlier family wins, since emplace does
      // not replace.
      for (const OpBuilder& b : family) t.emplace(b.code, &b);
    }
    return t;
  }();
  auto it = table.find(code);
  return it == table.end() ? nullptr : it->second;
}

void build_operator(Builder& b) {
  if (b.op->code == s::CUSTOM) b.fail("is a custom operator, which we do not run");
  const OpBuilder* ob = find_builder(b.op->code);
  if (!ob) b.fail("is an operator we do not run");
  ob->build(b);
}

std::vector<size_t> strides_of(const Shape& sh) {
  std::vector<size_t> st(sh.size(), 1);
  // Row-major, filled from the last dimension backwards: [2, 3, 4] gives [12, 4, 1].
  for (size_t i = sh.size(); i-- > 1;) st[i - 1] = st[i] * static_cast<size_t>(sh[i]);
  return st;
}

std::vector<size_t> to_sizes(const Shape& sh) {
  std::vector<size_t> v;
  for (int d : sh) v.push_back(static_cast<size_t>(d));
  if (v.empty()) v.push_back(1);
  return v;
}

int norm_axis(int64_t axis, size_t rank, const Builder& b) {
  int64_t r = static_cast<int64_t>(rank);
  // For rank 4, axis -1 becomes 3 and 4 fails; rank 0 accepts no axis.
  if (axis < -r || axis >= r) b.fail("axis " + std::to_string(axis) + " out of range");
  return static_cast<int>(axis < 0 ? axis + r : axis);
}

void need_rank(const Builder& b, const Tensor& x, size_t lo, size_t hi) {
  if (x.shape.size() < lo || x.shape.size() > hi) {
    b.fail(x.def->label() + " has rank " + std::to_string(x.shape.size()) +
           (lo == hi ? ", expected " + std::to_string(lo)
                     : ", expected " + std::to_string(lo) + ".." + std::to_string(hi)));
  }
}

Shape broadcast_shape(const Builder& b, const Shape& x, const Shape& y) {
  size_t r = std::max(x.size(), y.size());
  Shape out(r);
  for (size_t i = 0; i < r; ++i) {
    // Shapes are aligned at their last dimension and the shorter one is padded with 1 in front:
    // [8, 1, 3] with [5, 3] gives [8, 5, 3].
    int a = i < r - x.size() ? 1 : x[i - (r - x.size())];
    int c = i < r - y.size() ? 1 : y[i - (r - y.size())];
    if (a != c && a != 1 && c != 1) {
      b.fail("shapes " + shape_text(x) + " and " + shape_text(y) + " do not broadcast");
    }
    out[i] = a == 1 ? c : a;
  }
  return out;
}

void apply_range(float* p, size_t n, float lo, float hi) {
  // A NaN passes through unchanged, since both comparisons with it are false.
  for (size_t i = 0; i < n; ++i) p[i] = std::min(std::max(p[i], lo), hi);
}

kernels::Isa row_isa(Kernels k) {
  return k == Kernels::avx512 ? kernels::Isa::avx512
         : k == Kernels::avx2 ? kernels::Isa::avx2
                              : kernels::Isa::portable;
}

void charge_packed_weights(Builder& b, uint64_t groups, uint64_t channels, uint64_t per_channel) {
  // Rounds up to whole tiles: 33 channels take 2 tiles, so 64 channels are charged.
  const uint64_t tiles = (channels + kXnnChannelTile - 1) / kXnnChannelTile;
  const uint64_t floats = groups * tiles * kXnnChannelTile * (per_channel + 1);
  b.charge(static_cast<size_t>(floats * sizeof(float)), "the packed weights");
}

void charge_indirection(Builder& b, uint64_t pixels, uint64_t taps) {
  // Dividing bounds pixels * taps by 2^40 without overflow; the maximum avoids a division by zero.
  if (taps > (uint64_t{1} << 40) / std::max<uint64_t>(pixels, 1)) {
    b.fail("window too large");
  }
  b.charge(static_cast<size_t>(pixels * taps * sizeof(void*)), "the window's pointer table");
}

Spatial spatial(const Builder& b, int padding, int in, int k, int stride, int dil) {
  constexpr int kLimit = 1 << 16;
  if (stride < 1 || dil < 1 || k < 1 || stride > kLimit || dil > kLimit || k > kLimit) {
    b.fail("stride, dilation and kernel size must lie in 1.." + std::to_string(kLimit));
  }
  // The dilated extent: k = 3 with dilation 2 spans 5 inputs. It needs 64 bits, as both factors
  // may reach about 2^16.
  const int64_t eff = int64_t{k - 1} * dil + 1;
  Spatial sp;
  if (padding == s::SAME) {
    sp.out = static_cast<int>((int64_t{in} + stride - 1) / stride);
    // For in = 224, k = 3, stride 2, out is 112 and the total is 111 * 2 + 3 - 224 = 1, which goes
    // after the input. A stride wider than the kernel can make the sum negative, hence the 0.
    int64_t total = std::max<int64_t>((int64_t{sp.out} - 1) * stride + eff - in, 0);
    if (total > kLimit) b.fail("padding out of range");
    sp.pad_before = static_cast<uint32_t>(total / 2);
    sp.pad_after = static_cast<uint32_t>(total - total / 2);
  } else if (padding == s::VALID) {
    if (in < eff) b.fail("kernel is larger than its input");
    // The same input without padding gives 221 / 2 + 1 = 111.
    sp.out = static_cast<int>((in - eff) / stride + 1);
  } else {
    b.fail("padding " + std::to_string(padding) + " is not one we run");
  }
  return sp;
}

}  // namespace vision::tflite
