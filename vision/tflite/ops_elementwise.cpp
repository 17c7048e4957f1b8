// Element-wise operators: the broadcasting binary ones and PRELU, the unary
// ones (XNNPACK), RSQRT (plain C++).
#include <algorithm>
#include <cmath>
#include <limits>

#include "vision/tflite/fusion.h"
#include "vision/tflite/kernels.h"
#include "vision/tflite/ops.h"

namespace vision::tflite {

namespace s = schema;

namespace {

// The tensor id of the input that is not input k of a two-input operator.
int other_id(const Builder& b, int k) { return b.in(k == 0 ? 1 : 0); }

// An ADD whose input k alone reads the output of an own 1x1 convolution or
// resize (with `channels` outputs a pixel), the other input written before that
// convolution runs: the convolution adds the other input and clamps to
// [lo, hi] as it stores, and the ADD is no step of its own. False where
// it does not fold. Called once the ADD's output is made (fout).
bool fold_into_pointwise(Builder& b, int k, int channels, float lo, float hi, const char* label,
                         const Tensor* prelu = nullptr) {
  Tensor& mine = b.t(b.in(static_cast<size_t>(k)));
  Tensor& other = b.t(other_id(b, k));
  Tensor& y = b.t(b.out(0));
  if (!b.fused().sole[static_cast<size_t>(k)] || &mine == &other || mine.first < 0) return false;
  Step& conv = *b.g.steps[static_cast<size_t>(mine.first)];
  if (!conv.residual || conv.residual->add || other.first >= mine.first) return false;
  if (mine.kind != Tensor::Activation || mine.graph_output) return false;
  if (mine.shape.size() != 4 || mine.shape.back() != channels) return false;
  const int other_channels = other.shape.empty() ? 0 : other.shape.back();
  if (other_channels <= 0 || other_channels > channels) return false;
  if ((other_channels != channels || prelu) && !conv.residual->short_and_prelu) return false;
  conv.residual->add = &other;
  conv.residual->out = &y;
  conv.residual->lo = lo;
  conv.residual->hi = hi;
  conv.residual->channels = other_channels;
  conv.residual->prelu = prelu;
  conv.reads.push_back(other_id(b, k));
  // The convolution writes the ADD's output instead of its own, which
  // nothing reads now: that takes no memory (graph.cpp).
  std::replace(conv.writes.begin(), conv.writes.end(), b.in(static_cast<size_t>(k)), b.out(0));
  y.first = mine.first;
  conv.label += label;
  b.step_reads.clear();
  b.step_writes.clear();
  return true;
}

void build_binary(Builder& b) {
  const int code = b.op->code;
  b.need_io(2, 2, 1);
  int act = 0;
  switch (code) {
    case s::ADD:
      act = b.options(s::AddOptions).scalar<int8_t>(0, 0);
      break;
    case s::SUB:
      act = b.options(s::SubOptions).scalar<int8_t>(0, 0);
      break;
    case s::MUL:
      act = b.options(s::MulOptions).scalar<int8_t>(0, 0);
      break;
    case s::DIV:
      act = b.options(s::DivOptions).scalar<int8_t>(0, 0);
      break;
    default:
      b.options(s::SquaredDifferenceOptions);
      break;
  }
  Tensor& a = b.fin(0);
  Tensor& c = b.fin(1);
  if (a.shape.size() > kMaxOpRank || c.shape.size() > kMaxOpRank) b.fail("rank above 6");
  const auto range = b.activation(act);
  const float lo = range.first, hi = range.second;
  if (const auto& short_by = b.fused().short_channels; short_by[0] > 0 || short_by[1] > 0) {
    // An ADD of a zero PAD of the channels (fusion.cpp): the padded input's
    // missing channels are read as zeros, on our kernel under every choice.
    Shape sa = a.shape, sc = c.shape;
    if (sa.size() != 4 || sc.size() != 4) b.fail("padded inputs must have rank 4");
    sa[3] += short_by[0];
    sc[3] += short_by[1];
    if (sa != sc) b.fail("padded inputs differ in shape");
    Tensor& y = b.fout(0, sa);
    kernels::BinaryGeometry bg{
        kernels::BinaryOp::add, static_cast<size_t>(sa[3]), false, false, lo, hi};
    bg.a_channels = static_cast<size_t>(a.shape[3]);
    bg.b_channels = static_cast<size_t>(c.shape[3]);
    Tensor *pa = &a, *pc = &c, *py = &y;
    // The PRELU that alone reads the sum (fusion.cpp): its slopes.
    Tensor* alpha = fused_prelu(b);
    // The other input the output of an own 1x1 convolution that only this
    // ADD reads: that convolution adds the shorter tensor as it stores.
    if (fold_into_pointwise(
            b, short_by[0] > 0 ? 1 : 0, static_cast<int>(sa[3]), lo, hi,
            alpha ? " + ADD [zero channels of a PAD] + PRELU" : " + ADD [zero channels of a PAD]",
            alpha)) {
      return;
    }
    const kernels::Isa isa = row_isa(b.kernels);
    const size_t row = static_cast<size_t>(sa[2]);
    b.add_rows(static_cast<size_t>(sa[0]) * sa[1], row, false, [=](size_t r0, size_t r1) {
      kernels::BinaryGeometry g = bg;
      g.prelu_alpha = alpha ? alpha->data : nullptr;
      kernels::binary_pixels(g, pa->data, pc->data, py->data, isa, r0 * row, r1 * row);
    });
    b.last_step().label +=
        alpha ? " [zero channels of a PAD] + PRELU" : " [zero channels of a PAD]";
    return;
  }
  Tensor& y = b.fout(0, broadcast_shape(b, a.shape, c.shape));
  Tensor *pa = &a, *pc = &c, *py = &y;
  // A PRELU folded into this ADD is applied only by our row-wise step below.
  if (b.fused().activation == kFusedPrelu &&
      (b.kernels == Kernels::xnnpack || y.shape.size() != 4)) {
    b.fail("a PRELU is folded into an ADD it cannot take");
  }
  if (b.kernels != Kernels::xnnpack && y.shape.size() == 4) {
    // Pixels of one shape, or a tensor and one value per channel: a row-wise
    // step of ours (it can share the parallel loop of the step before it).
    const size_t channels = static_cast<size_t>(y.shape[3]);
    auto per_channel = [&](const Tensor& t) {
      return shape_count(t.shape) == channels && !t.shape.empty() &&
             static_cast<size_t>(t.shape.back()) == channels;
    };
    const bool same = a.shape == y.shape && c.shape == y.shape;
    const bool c_channels = a.shape == y.shape && per_channel(c) && c.shape != y.shape;
    const bool a_channels = c.shape == y.shape && per_channel(a) && a.shape != y.shape;
    // One value per pixel for all its channels (the blendshapes model's
    // normalisations): the same shape but one channel.
    Shape pixel_shape = y.shape;
    pixel_shape[3] = 1;
    const bool c_pixels = !same && a.shape == y.shape && c.shape == pixel_shape;
    const bool a_pixels = !same && c.shape == y.shape && a.shape == pixel_shape;
    // The PRELU that alone reads the sum of two tensors of one shape
    // (fusion.cpp): its slopes.
    Tensor* alpha = fused_prelu(b);
    if (alpha && (!same || code != s::ADD)) b.fail("a PRELU is folded into an ADD it cannot take");
    // An ADD of one shape that alone reads the output of an own 1x1
    // convolution: that convolution adds the other input as it stores
    // (the same sum and clamp, one pass over the pixels less).
    for (int k = 0; same && code == s::ADD && k < 2; ++k) {
      if (fold_into_pointwise(b, k, static_cast<int>(channels), lo, hi,
                              alpha ? " + ADD + PRELU" : " + ADD", alpha)) {
        return;
      }
    }
    if (b.channel_major) {
      // Channel-major inputs and output of one shape (layout.h): rows
      // [r0, r1) of every plane.
      if (!same || code != s::ADD || alpha) b.fail("a channel-major ADD it cannot take");
      const size_t h = static_cast<size_t>(y.shape[1]), w = static_cast<size_t>(y.shape[2]);
      const size_t planes = static_cast<size_t>(y.shape[3]);
      const kernels::BinaryGeometry bg{kernels::BinaryOp::add, w, false, false, lo, hi};
      const kernels::Isa isa = row_isa(b.kernels);
      b.add_rows(h, w, false, [=](size_t r0, size_t r1) {
        for (size_t c = 0; c < planes; ++c) {
          const size_t at = c * kernels::channel_plane(h * w);
          kernels::binary_pixels(bg, pa->data + at, pc->data + at, py->data + at, isa, r0, r1);
        }
      });
      b.last_step().row_pairs = false;
      b.last_step().planes = true;
      b.last_step().label += " [channel-major]";
      return;
    }
    if (same || c_channels || a_channels || c_pixels || a_pixels) {
      const kernels::BinaryOp ops[] = {kernels::BinaryOp::add, kernels::BinaryOp::sub,
                                       kernels::BinaryOp::mul, kernels::BinaryOp::div,
                                       kernels::BinaryOp::squared_difference};
      const int which = code == s::ADD   ? 0
                        : code == s::SUB ? 1
                        : code == s::MUL ? 2
                        : code == s::DIV ? 3
                                         : 4;
      kernels::BinaryGeometry bg{
          ops[which], channels, c_channels || a_channels, a_channels || a_pixels, lo, hi};
      bg.b_per_pixel = c_pixels || a_pixels;
      const kernels::Isa isa = row_isa(b.kernels);
      Tensor* full = a_channels || a_pixels ? pc : pa;
      Tensor* other = a_channels || a_pixels ? pa : pc;
      const size_t row = static_cast<size_t>(y.shape[2]);
      b.add_rows(
          static_cast<size_t>(y.shape[0]) * y.shape[1], row, false, [=](size_t r0, size_t r1) {
            kernels::BinaryGeometry g = bg;
            g.prelu_alpha = alpha ? alpha->data : nullptr;
            kernels::binary_pixels(g, full->data, other->data, py->data, isa, r0 * row, r1 * row);
          });
      if (alpha) b.last_step().label += " + PRELU";
      return;
    }
  }
  std::vector<size_t> sa = to_sizes(a.shape), sc = to_sizes(c.shape);
  b.add_xnn(
      [=](xnn_operator_t* op_out) {
        switch (code) {
          case s::ADD:
            return xnn_create_add_nd_f32(lo, hi, 0, op_out);
          case s::SUB:
            return xnn_create_subtract_nd_f32(lo, hi, 0, op_out);
          case s::MUL:
            return xnn_create_multiply_nd_f32(lo, hi, 0, op_out);
          case s::DIV:
            return xnn_create_divide_nd_f32(lo, hi, 0, op_out);
          default:
            return xnn_create_squared_difference_nd_f32(0, op_out);
        }
      },
      [=](xnn_operator_t xop, pthreadpool_t pool) {
        auto f = code == s::ADD   ? xnn_setup_add_nd_f32
                 : code == s::SUB ? xnn_setup_subtract_nd_f32
                 : code == s::MUL ? xnn_setup_multiply_nd_f32
                 : code == s::DIV ? xnn_setup_divide_nd_f32
                                  : xnn_setup_squared_difference_nd_f32;
        return f(xop, sa.size(), sa.data(), sc.size(), sc.data(), pa->data, pc->data, py->data,
                 pool);
      });
}

void build_prelu(Builder& b) {
  b.need_io(2, 2, 1);
  Tensor& x = b.fin(0);
  Tensor& alpha = b.t(b.in(1));
  Tensor& y = b.fout(0, broadcast_shape(b, x.shape, alpha.shape));
  if (y.shape != x.shape) b.fail("alpha must broadcast to the input shape");
  size_t c = x.shape.empty() ? 1 : static_cast<size_t>(x.shape.back());
  bool per_channel = alpha.kind == Tensor::Const && shape_count(alpha.shape) == c &&
                     (alpha.shape.empty() || static_cast<size_t>(alpha.shape.back()) == c);
  Tensor *px = &x, *py = &y;
  if (per_channel && c > 0 && b.kernels != Kernels::xnnpack && x.shape.size() == 4) {
    Tensor* pw = b.packed_const(1);
    pw->needed_after_load = true;
    const kernels::Isa isa = row_isa(b.kernels);
    const size_t row = static_cast<size_t>(x.shape[2]);
    b.add_rows(static_cast<size_t>(x.shape[0]) * x.shape[1], row, false, [=](size_t r0, size_t r1) {
      kernels::prelu_pixels(c, px->data, pw->data, py->data, isa, r0 * row, r1 * row);
    });
    return;
  }
  if (per_channel && c > 0) {
    Tensor* pw = b.packed_const(1);
    size_t batch = shape_count(x.shape) / c;
    charge_packed_weights(b, 1, c, 0);
    b.add_xnn(
        [=](xnn_operator_t* op_out) {
          return xnn_create_prelu_nc_f32(c, c, c, pw->data, 0, op_out);
        },
        [=](xnn_operator_t xop, pthreadpool_t pool) {
          return xnn_setup_prelu_nc_f32(xop, batch, px->data, py->data, pool);
        });
    return;
  }
  Tensor& pa = b.fin(1);
  // General broadcast: gather alpha along the output.
  Shape ash = pa.shape;
  ash.insert(ash.begin(), x.shape.size() - ash.size(), 1);
  std::vector<size_t> ast = strides_of(ash);
  std::vector<int64_t> step(ash.size());
  for (size_t d = 0; d < ash.size(); ++d) step[d] = ash[d] == 1 ? 0 : static_cast<int64_t>(ast[d]);
  Shape shp = x.shape;
  Tensor* palpha = &pa;
  b.add_fn([=] {
    const float* xs = px->data;
    const float* as = palpha->data;
    float* ys = py->data;
    for_each_index(shp, step, 0, [&](size_t o, int64_t ai) {
      float v = xs[o];
      ys[o] = v >= 0.0f ? v : v * as[ai];
    });
  });
}

void build_unary(Builder& b) {
  const int code = b.op->code;
  b.need_io(1, 1, 1);
  if (code == s::NEG) b.options(s::NegOptions);
  Tensor& x = b.fin(0);
  Tensor& y = b.fout(0, x.shape);
  Tensor *px = &x, *py = &y;
  size_t count = shape_count(x.shape);
  b.add_xnn(
      [=](xnn_operator_t* op_out) {
        switch (code) {
          case s::NEG:
            return xnn_create_negate_nc_f32(1, 1, 1, 0, op_out);
          case s::SQRT:
            return xnn_create_square_root_nc_f32(1, 1, 1, 0, op_out);
          case s::LOGISTIC:
            return xnn_create_sigmoid_nc_f32(1, 1, 1, 0, op_out);
          case s::RELU:
            return xnn_create_clamp_nc_f32(1, 1, 1, 0.0f, std::numeric_limits<float>::infinity(), 0,
                                           op_out);
          default:
            return xnn_create_clamp_nc_f32(1, 1, 1, 0.0f, 6.0f, 0, op_out);
        }
      },
      [=](xnn_operator_t xop, pthreadpool_t pool) {
        auto f = code == s::NEG        ? xnn_setup_negate_nc_f32
                 : code == s::SQRT     ? xnn_setup_square_root_nc_f32
                 : code == s::LOGISTIC ? xnn_setup_sigmoid_nc_f32
                                       : xnn_setup_clamp_nc_f32;
        return f(xop, count, px->data, py->data, pool);
      });
}

void build_rsqrt(Builder& b) {
  b.need_io(1, 1, 1);
  Tensor& x = b.fin(0);
  Tensor& y = b.fout(0, x.shape);
  Tensor *px = &x, *py = &y;
  size_t count = shape_count(x.shape);
  b.add_fn([=] {
    for (size_t i = 0; i < count; ++i) py->data[i] = 1.0f / std::sqrt(px->data[i]);
  });
}

constexpr OpBuilder kElementwiseOps[] = {
    {s::ADD, build_binary},
    {s::SUB, build_binary},
    {s::MUL, build_binary},
    {s::DIV, build_binary},
    {s::SQUARED_DIFFERENCE, build_binary},
    {s::PRELU, build_prelu},
    {s::NEG, build_unary},
    {s::SQRT, build_unary},
    {s::LOGISTIC, build_unary},
    {s::RELU, build_unary},
    {s::RELU6, build_unary},
    {s::RSQRT, build_rsqrt},
};

}  // namespace

std::span<const OpBuilder> elementwise_ops() { return kElementwiseOps; }

}  // namespace vision::tflite
