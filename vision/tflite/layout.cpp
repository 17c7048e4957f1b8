/*
 * Decides whether an operator runs on planes instead of NHWC, and adds the steps that copy tensors
 * from one layout to the other. runs_channel_major applies the conditions common to the operator
 * kinds, then asks the check for the kind at hand. The depthwise, ADD and resize checks want
 * inputs already flagged channel_major, so a run can start only at a sparse 1x1 convolution, and
 * operators have to be asked in execution order, once the flags of their inputs are set.
 * copy_inputs then compares those flags with b.channel_major, and finds or adds the copies in
 * Program::copies, which later operators share.
 */
#include "vision/tflite/layout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "vision/tflite/fusion.h"
#include "vision/tflite/kernels.h"

namespace vision::tflite {

namespace s = schema;

namespace {

// An activation (or graph input) of one batch in four dims, or null.
const Tensor* activation4(Builder& b, int id) {
  if (id < 0) return nullptr;
  const Tensor& x = b.t(id);
  // A shape with a zero dimension is refused too, so callers can rely on a height, width and
  // channel count that are not zero.
  if ((x.kind != Tensor::Activation && x.kind != Tensor::Input) || x.type != kF32 ||
      x.shape.size() != 4 || x.shape[0] != 1 || shape_count(x.shape) == 0) {
    return nullptr;
  }
  return &x;
}

bool graph_output(const Builder& b, int id) {
  return std::find(b.m.outputs.begin(), b.m.outputs.end(), id) != b.m.outputs.end();
}

bool sparse_pointwise_conv(Builder& b) {
  const OperatorDef& op = *b.op;
  if (op.inputs.size() < 2 || op.inputs[1] < 0 || op.options_type != s::Conv2DOptions ||
      !op.options.valid() || !kernels::own_pointwise(kernels::conv_isa(b.kernels))) {
    return false;
  }
  const Tensor* x = activation4(b, b.in(0, true));
  const Tensor& w = b.t(op.inputs[1]);
  if (!x || w.kind != Tensor::Const || w.type != kF32 || w.f32.empty() || w.shape.size() != 4 ||
      w.shape[1] != 1 || w.shape[2] != 1 || w.shape[3] != x->shape[3]) {
    return false;
  }
  const fb::Table& o = op.options;
  const auto pad = b.fused().pad;
  // A stride missing from the options reads as 0 and is refused, while a missing dilation reads as
  // 1 and passes.
  if (o.scalar<int32_t>(1, 0) != 1 || o.scalar<int32_t>(2, 0) != 1 ||
      o.scalar<int32_t>(4, 1) != 1 || o.scalar<int32_t>(5, 1) != 1 ||
      std::any_of(pad.begin(), pad.end(), [](int v) { return v != 0; })) {
    return false;
  }
  const int ic = w.shape[3], oc = w.shape[0];
  const size_t plane =
      kernels::channel_plane(static_cast<size_t>(x->shape[1]) * static_cast<size_t>(x->shape[2]));
  const size_t count = static_cast<size_t>(ic) * static_cast<size_t>(oc);
  // The size test has to come before nonzero_count, which is told to read `count` weights.
  if (!kernels::sparse_fits(ic, oc, plane) || w.f32.size() < count) return false;
  const size_t nonzero = kernels::nonzero_count(w.f32.data(), count);
  // With 32 x 64 = 2048 weights the bound is 1365.3, so 1366 zeros qualify and 1365 do not.
  return static_cast<double>(count - nonzero) >= kSparseZeros * static_cast<double>(count);
}

bool channel_major_depthwise(Builder& b) {
  const OperatorDef& op = *b.op;
  if (op.inputs.size() < 2 || op.inputs[1] < 0 || op.options_type != s::DepthwiseConv2DOptions ||
      !op.options.valid()) {
    return false;
  }
  const Tensor* x = activation4(b, b.in(0, true));
  const Tensor& w = b.t(op.inputs[1]);
  if (!x || !x->channel_major || w.kind != Tensor::Const || w.shape.size() != 4 ||
      w.shape[0] != 1 || w.shape[3] != x->shape[3]) {
    return false;
  }
  const fb::Table& o = op.options;
  const int sw = o.scalar<int32_t>(1, 0), sh = o.scalar<int32_t>(2, 0);
  const int mult = o.scalar<int32_t>(3, 0);
  const int k = w.shape[1];
  // A multiplier of 0 (the field left out) is accepted like 1, as the weights were already found
  // to have one channel per input channel. A missing stride reads as 0 and fails the last test.
  return (mult == 0 || mult == 1) && o.scalar<int32_t>(5, 1) == 1 &&
         o.scalar<int32_t>(6, 1) == 1 && k == w.shape[2] && (k == 3 || k == 5) && sw == sh &&
         (sw == 1 || sw == 2);
}

bool channel_major_add(Builder& b) {
  const OperatorDef& op = *b.op;
  if (op.inputs.size() != 2 || (op.options_type != 0 && op.options_type != s::AddOptions)) {
    return false;
  }
  const auto& short_by = b.fused().short_channels;
  const Tensor* x = activation4(b, b.in(0, true));
  const Tensor* y = activation4(b, b.in(1, true));
  // Comparing the pointers turns away a tensor added to itself.
  return short_by[0] == 0 && short_by[1] == 0 && x && y && x != y && x->channel_major &&
         y->channel_major && x->shape == y->shape;
}

// A bilinear resize by powers of two of a channel-major input (not by
// corners), of widths the plane kernel takes.
bool channel_major_resize(Builder& b) {
  const OperatorDef& op = *b.op;
  if (op.inputs.size() != 2 || op.inputs[1] < 0 || op.options_type != s::ResizeBilinearOptions ||
      !op.options.valid() || op.options.scalar<uint8_t>(2, 0) != 0) {
    return false;
  }
  const Tensor* x = activation4(b, b.in(0, true));
  const Tensor& size = b.t(op.inputs[1]);
  // The type, the count of two and the eight bytes are all checked before the memcpy below, which
  // reads exactly two int32 values, height first.
  if (!x || !x->channel_major || size.kind != Tensor::Const || size.def->sparse ||
      size.type != static_cast<int>(s::TensorType::INT32) || shape_count(size.shape) != 2 ||
      size.byte_size() != 8) {
    return false;
  }
  int32_t hw[2];
  std::memcpy(hw, size.bytes(), sizeof(hw));
  const int ih = x->shape[1], iw = x->shape[2];
  // resize_exact turns away shrinking and factors such as 16 -> 48 (3), and takes 16 -> 64 (4).
  // The width limit is tested before resize_axis builds a table of that many entries.
  if (!kernels::resize_exact(ih, hw[0]) || !kernels::resize_exact(iw, hw[1]) ||
      hw[1] > kernels::kResizePlaneWidth) {
    return false;
  }
  const bool half = op.options.scalar<uint8_t>(3, 0) != 0;
  const kernels::ResizeGeometry g{1, ih, iw, x->shape[3], hw[0], hw[1]};
  // The kernel picks eight outputs from eight consecutive inputs. Doubling fits: outputs 0 to 7
  // read no input past 4. An unchanged width of 16 does not, since output 7 has input 8 as its
  // second one.
  return kernels::resize_channel_major_takes(g, kernels::resize_axis(iw, hw[1], half));
}

}  // namespace

bool runs_channel_major(Builder& b) {
  const kernels::Isa isa = kernels::conv_isa(b.kernels);
  if (isa == kernels::Isa::portable || !kernels::cpu_has(kernels::Isa::avx2)) return false;
  const OperatorDef& op = *b.op;
  // A graph output is refused because copies back to pixel-major are added only for operators that
  // read a tensor. The count of outputs is tested first, as b.out(0) needs one.
  if (op.outputs.size() != 1 || b.fused().activation == kFusedPrelu || graph_output(b, b.out(0))) {
    return false;
  }
  switch (op.code) {
    case s::CONV_2D:
      return sparse_pointwise_conv(b);
    case s::DEPTHWISE_CONV_2D:
      return channel_major_depthwise(b);
    case s::ADD:
      return channel_major_add(b);
    case s::RESIZE_BILINEAR:
      return channel_major_resize(b);
    default:
      return false;
  }
}

namespace {

// The step that runs a copy: its rows are image rows, shared out in bands, and run_rows moves the
// pixels of one band.
struct LayoutStep : Step {
  void run(pthreadpool_t pool) override {
    run_in_bands(pool, rows, row_pixels, run_rows, row_pairs);
  }
};

// The copy of activation `id` in the layout `channel_major`, made once.
int layout_copy(Builder& b, int id, bool channel_major) {
  Program& g = b.g;
  // The layout is part of the key, so copies of one tensor in different layouts are separate
  // entries.
  const auto key = std::make_pair(id, channel_major);
  if (const auto it = g.copies.find(key); it != g.copies.end()) return it->second;
  const Tensor& x = *g.tensors[static_cast<size_t>(id)];
  auto copy = std::make_unique<Tensor>();
  copy->def = x.def;
  copy->shape = x.shape;
  copy->kind = Tensor::Activation;
  copy->type = kF32;
  copy->channel_major = channel_major;
  const int copy_id = static_cast<int>(g.tensors.size());
  // Raw pointers for the lambdas below. They outlast growth of g.tensors because the vector holds
  // unique_ptrs, and `to` is taken before its owner is moved away. Both lambdas read `data` when
  // the step runs, so the buffers may be assigned after this point.
  Tensor* from = g.tensors[static_cast<size_t>(id)].get();
  Tensor* to = copy.get();
  b.charge(sizeof(Tensor) + x.shape.size() * sizeof(int), "the tensor table");
  g.tensors.push_back(std::move(copy));

  const size_t h = static_cast<size_t>(x.shape[1]), w = static_cast<size_t>(x.shape[2]);
  const size_t c = static_cast<size_t>(x.shape[3]), plane = kernels::channel_plane(h * w);
  auto st = std::make_unique<LayoutStep>();
  st->label = (channel_major ? "to channel-major: " : "to pixel-major: ") + shape_text(x.shape);
  st->reads = {id};
  st->writes = {copy_id};
  st->rows = h;
  st->row_pixels = w;
  st->row_pairs = false;
  st->planes = true;
  if (channel_major) {
    // Rows become pixel ranges: at a width of 64, rows 2 to 4 are pixels 128 to 256 of the planes.
    st->run_rows = [=](size_t r0, size_t r1) {
      kernels::to_channel_major(from->data, to->data, plane, c, r0 * w, r1 * w);
    };
  } else {
    st->run_rows = [=](size_t r0, size_t r1) {
      kernels::to_pixel_major(from->data, to->data, plane, c, r0 * w, r1 * w);
    };
  }
  // The copy is appended at once, so copy_inputs has to be called before the operator's own step
  // is added.
  g.steps.push_back(std::move(st));
  g.copies.emplace(key, copy_id);
  return copy_id;
}

}  // namespace

size_t stored_floats(const Tensor& x) {
  if (!x.channel_major) return shape_count(x.shape);
  // Counts one batch and indexes four dimensions, so a tensor may be flagged channel_major only
  // with a shape of 1 x H x W x C.
  return kernels::channel_plane(static_cast<size_t>(x.shape[1]) * static_cast<size_t>(x.shape[2])) *
         static_cast<size_t>(x.shape[3]);
}

void copy_inputs(Builder& b) {
  // Emptied before the lookups below, so that they do not meet the previous operator's copies; the
  // new list is handed over once complete.
  b.copied_inputs.clear();
  std::vector<std::pair<int, int>> copies;
  for (size_t k = 0; k < b.op->inputs.size(); ++k) {
    const int id = b.in(k, true);
    if (id < 0) continue;
    const Tensor& x = b.t(id);
    if (x.kind != Tensor::Activation && x.kind != Tensor::Input) continue;
    if (x.channel_major == b.channel_major) continue;
    // An operator that reads one tensor through two inputs gets a single entry for it.
    if (std::any_of(copies.begin(), copies.end(), [&](const auto& c) { return c.first == id; })) {
      continue;
    }
    copies.emplace_back(id, layout_copy(b, id, b.channel_major));
  }
  b.copied_inputs = std::move(copies);
}

}  // namespace vision::tflite
