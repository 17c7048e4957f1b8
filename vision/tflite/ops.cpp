// One builder per operator: validates the operator's tensors and options
// against what the kernel needs, then adds its step.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vision/tflite/fold.h"
#include "vision/tflite/graph_internal.h"
#include "vision/tflite/kernels.h"

namespace vision::tflite {

namespace s = schema;
using Tensor = Graph::Tensor;

namespace {

constexpr int kF32 = static_cast<int>(s::TensorType::FLOAT32);
constexpr int kF16 = static_cast<int>(s::TensorType::FLOAT16);
constexpr size_t kMaxRank = XNN_MAX_TENSOR_DIMS;

std::vector<size_t> strides_of(const Shape& sh) {
  std::vector<size_t> st(sh.size(), 1);
  for (size_t i = sh.size(); i-- > 1;) st[i - 1] = st[i] * static_cast<size_t>(sh[i]);
  return st;
}

std::vector<size_t> to_sizes(const Shape& sh) {
  std::vector<size_t> v;
  for (int d : sh) v.push_back(static_cast<size_t>(d));
  if (v.empty()) v.push_back(1);
  return v;
}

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

int norm_axis(int64_t axis, size_t rank, const Graph::Builder& b) {
  int64_t r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r) b.fail("axis " + std::to_string(axis) + " out of range");
  return static_cast<int>(axis < 0 ? axis + r : axis);
}

void apply_range(float* p, size_t n, float lo, float hi) {
  for (size_t i = 0; i < n; ++i) p[i] = std::min(std::max(p[i], lo), hi);
}

// Output size and leading padding of one spatial dimension.
struct Spatial {
  int out = 0;
  uint32_t pad_before = 0, pad_after = 0;
};

Spatial spatial(const Graph::Builder& b, int padding, int in, int k, int stride, int dil) {
  constexpr int kLimit = 1 << 16;
  if (stride < 1 || dil < 1 || k < 1 || stride > kLimit || dil > kLimit || k > kLimit) {
    b.fail("stride, dilation and kernel size must lie in 1.." + std::to_string(kLimit));
  }
  const int64_t eff = int64_t{k - 1} * dil + 1;
  Spatial sp;
  if (padding == s::SAME) {
    sp.out = static_cast<int>((int64_t{in} + stride - 1) / stride);
    int64_t total = std::max<int64_t>((int64_t{sp.out} - 1) * stride + eff - in, 0);
    if (total > kLimit) b.fail("padding out of range");
    sp.pad_before = static_cast<uint32_t>(total / 2);
    sp.pad_after = static_cast<uint32_t>(total - total / 2);
  } else if (padding == s::VALID) {
    if (in < eff) b.fail("kernel is larger than its input");
    sp.out = static_cast<int>((in - eff) / stride + 1);
  } else {
    b.fail("padding " + std::to_string(padding) + " is not one we run");
  }
  return sp;
}

Shape broadcast_shape(const Graph::Builder& b, const Shape& x, const Shape& y) {
  size_t r = std::max(x.size(), y.size());
  Shape out(r);
  for (size_t i = 0; i < r; ++i) {
    int a = i < r - x.size() ? 1 : x[i - (r - x.size())];
    int c = i < r - y.size() ? 1 : y[i - (r - y.size())];
    if (a != c && a != 1 && c != 1) {
      b.fail("shapes " + shape_text(x) + " and " + shape_text(y) + " do not broadcast");
    }
    out[i] = a == 1 ? c : a;
  }
  return out;
}

void need_rank(const Graph::Builder& b, const Tensor& x, size_t lo, size_t hi) {
  if (x.shape.size() < lo || x.shape.size() > hi) {
    b.fail(x.def->label() + " has rank " + std::to_string(x.shape.size()) +
           (lo == hi ? ", expected " + std::to_string(lo)
                     : ", expected " + std::to_string(lo) + ".." + std::to_string(hi)));
  }
}

}  // namespace

void Graph::Builder::build() {
  const int code = op->code;
  switch (code) {
    // ---- constant folding ----
    case s::DEQUANTIZE: {
      need_io(1, 1, 1);
      Tensor& x = t(in(0));
      Tensor& y = t(out(0));
      if (x.kind != Tensor::Const) fail("dequantising a non-constant tensor is not one we run");
      if (x.type != kF16) {
        fail(x.def->label() + " has type " + s::type_name(x.type) +
             "; only FLOAT16 constants are dequantised");
      }
      size_t n = shape_count(x.shape);
      if (x.byte_size() != n * 2) fail(x.def->label() + " holds the wrong number of bytes");
      if (y.kind != Tensor::Unset) fail("writes " + y.def->label() + ", which already has values");
      if (y.type != kF32 || y.shape != x.shape) {
        fail(y.def->label() + " must be FLOAT32 of shape " + shape_text(x.shape));
      }
      y.kind = Tensor::Const;
      y.f32 = g.alloc(n, y.def->label());
      for (size_t i = 0; i < n; ++i) {
        uint16_t h;
        std::memcpy(&h, x.bytes() + 2 * i, 2);
        y.f32.data()[i] = half_to_float(h);
      }
      return;
    }
    case s::DENSIFY: {
      need_io(1, 1, 1);
      Tensor& x = t(in(0));
      Tensor& y = t(out(0));
      if (x.kind != Tensor::Const || !x.def->sparse) fail("input must be a sparse constant");
      size_t elem = x.type == kF16 ? 2 : x.type == kF32 ? 4 : 0;
      if (!elem)
        fail(x.def->label() + " has type " + s::type_name(x.type) + ", which we do not run");
      if (y.kind != Tensor::Unset) fail("writes " + y.def->label() + ", which already has values");
      if (y.type != x.type || y.shape != x.shape) {
        fail(y.def->label() + " must have the type and shape of its input");
      }
      TensorDef view = *x.def;
      view.data = x.bytes();
      view.data_size = x.byte_size();
      g.charge(shape_count(x.shape) * elem, y.def->label());
      std::vector<uint8_t> dense = densify(view, elem, m.label());
      y.kind = Tensor::Const;
      if (elem == 4) {
        y.f32 = g.alloc(shape_count(y.shape), y.def->label());
        std::memcpy(y.f32.data(), dense.data(), dense.size());
      } else {
        y.raw = std::move(dense);
      }
      return;
    }

    // ---- convolutions ----
    case s::CONV_2D:
    case s::DEPTHWISE_CONV_2D: {
      need_io(2, 3, 1);
      const bool dw = code == s::DEPTHWISE_CONV_2D;
      fb::Table o = options(dw ? s::DepthwiseConv2DOptions : s::Conv2DOptions);
      int padding = o.scalar<int8_t>(0, 0);
      int sw = o.scalar<int32_t>(1, 0), sh = o.scalar<int32_t>(2, 0);
      int mult = dw ? o.scalar<int32_t>(3, 0) : 0;
      int act = o.scalar<int8_t>(dw ? 4 : 3, 0);
      int dilw = o.scalar<int32_t>(dw ? 5 : 4, 1), dilh = o.scalar<int32_t>(dw ? 6 : 5, 1);
      Tensor& x = fin(0);
      Tensor* w = packed_const(1);
      Tensor* bias = packed_const(2, true);
      need_rank(*this, x, 4, 4);
      need_rank(*this, *w, 4, 4);
      // A PAD folded into this convolution widens the input.
      const auto pad = fused().pad;
      const int n = x.shape[0], ih = x.shape[1], iw = x.shape[2], ic = x.shape[3];
      const int kh = w->shape[1], kw = w->shape[2];
      uint32_t groups;
      size_t group_in, group_out;
      int oc;
      if (dw) {
        if (w->shape[0] != 1) fail("depthwise filter must have shape [1,H,W,C]");
        oc = w->shape[3];
        if (ic == 0 || oc % ic != 0) fail("filter channels do not fit the input channels");
        if (mult != 0 && mult != oc / ic) fail("depth multiplier does not match the filter");
        groups = static_cast<uint32_t>(ic);
        group_in = 1;
        group_out = static_cast<size_t>(oc / ic);
      } else {
        oc = w->shape[0];
        int wi = w->shape[3];
        if (wi == 0 || ic % wi != 0) fail("filter channels do not fit the input channels");
        groups = static_cast<uint32_t>(ic / wi);
        group_in = static_cast<size_t>(wi);
        group_out = static_cast<size_t>(oc) / groups;
        if (group_out * groups != static_cast<size_t>(oc))
          fail("filter count does not fit the groups");
      }
      if (bias && shape_count(bias->shape) != static_cast<size_t>(oc)) fail("bias size mismatch");
      Spatial y_ = spatial(*this, padding, ih + pad[0] + pad[1], kh, sh, dilh);
      Spatial x_ = spatial(*this, padding, iw + pad[2] + pad[3], kw, sw, dilw);
      // XNNPACK keeps one input pointer per output pixel and kernel tap.
      if (static_cast<uint64_t>(n) * y_.out * x_.out * kh * kw > (uint64_t{1} << 27)) {
        fail("convolution window too large");
      }
      y_.pad_before += static_cast<uint32_t>(pad[0]);
      y_.pad_after += static_cast<uint32_t>(pad[1]);
      x_.pad_before += static_cast<uint32_t>(pad[2]);
      x_.pad_after += static_cast<uint32_t>(pad[3]);
      const auto range = activation(act);
      const float lo = range.first, hi = range.second;
      Tensor& y = fout(0, {n, y_.out, x_.out, oc});
      Tensor* px = &x;
      Tensor* py = &y;
      // Shapes XNNPACK serves poorly get our own kernels.
      kernels::ConvGeometry geo{n,
                                ih,
                                iw,
                                ic,
                                y_.out,
                                x_.out,
                                oc,
                                kh,
                                kw,
                                sh,
                                sw,
                                static_cast<int>(y_.pad_before),
                                static_cast<int>(x_.pad_before),
                                lo,
                                hi};
      const bool plain = dilh == 1 && dilw == 1;
      const char* pick = std::getenv("QM_TFLITE_KERNELS");
      const bool ours = !pick || std::string(pick) != "xnnpack";
      if (ours && plain && dw && group_out == 1 && ic % 8 == 0 && ic <= 32) {
        w->needed_after_load = true;
        if (bias) bias->needed_after_load = true;
        add_pooled([=](pthreadpool_t pool) {
          kernels::depthwise(geo, px->data, w->data, bias ? bias->data : nullptr, py->data, pool);
        });
        return;
      }
      if (ours && plain && !dw && groups == 1 && oc <= 2 && ic % 8 == 0) {
        w->needed_after_load = true;
        if (bias) bias->needed_after_load = true;
        add_pooled([=](pthreadpool_t pool) {
          kernels::narrow_conv(geo, px->data, w->data, bias ? bias->data : nullptr, py->data, pool);
        });
        return;
      }
      add_xnn(
          [=](xnn_operator_t* op_out) {
            return xnn_create_convolution2d_nhwc_f32(
                y_.pad_before, x_.pad_after, y_.pad_after, x_.pad_before, static_cast<uint32_t>(kh),
                static_cast<uint32_t>(kw), static_cast<uint32_t>(sh), static_cast<uint32_t>(sw),
                static_cast<uint32_t>(dilh), static_cast<uint32_t>(dilw), groups, group_in,
                group_out, static_cast<size_t>(ic), static_cast<size_t>(oc), w->data,
                bias ? bias->data : nullptr, lo, hi, dw ? XNN_FLAG_DEPTHWISE_CONVOLUTION : 0,
                op_out);
          },
          [=](xnn_operator_t xop, pthreadpool_t pool) {
            return xnn_setup_convolution2d_nhwc_f32(
                xop, static_cast<size_t>(n), static_cast<size_t>(ih), static_cast<size_t>(iw),
                px->data, py->data, pool);
          });
      return;
    }
    case s::FULLY_CONNECTED: {
      need_io(2, 3, 1);
      fb::Table o = options(s::FullyConnectedOptions);
      int act = o.scalar<int8_t>(0, 0);
      if (o.scalar<int8_t>(1, 0) != 0) fail("weights format is not one we run");
      bool keep = o.scalar<uint8_t>(2, 0) != 0;
      Tensor& x = fin(0);
      Tensor* w = packed_const(1);
      Tensor* bias = packed_const(2, true);
      need_rank(*this, *w, 2, 2);
      const size_t oc = static_cast<size_t>(w->shape[0]), ic = static_cast<size_t>(w->shape[1]);
      size_t count = shape_count(x.shape);
      if (ic == 0 || oc == 0 || count % ic != 0) fail("input size does not fit the weights");
      if (bias && shape_count(bias->shape) != oc) fail("bias size mismatch");
      size_t batch = count / ic;
      Shape os;
      if (keep) {
        os = x.shape;
        if (os.empty() || static_cast<size_t>(os.back()) != ic) fail("input's last dim must match");
        os.back() = static_cast<int>(oc);
      } else {
        os = {static_cast<int>(batch), static_cast<int>(oc)};
        // Some converters store the unflattened form; accept any shape of that size.
        const Shape& stored = t(out(0)).shape;
        if (shape_count(stored) == batch * oc && !stored.empty() &&
            static_cast<size_t>(stored.back()) == oc) {
          os = stored;
        }
      }
      const auto range = activation(act);
      const float lo = range.first, hi = range.second;
      Tensor& y = fout(0, os);
      Tensor* px = &x;
      Tensor* py = &y;
      add_xnn(
          [=](xnn_operator_t* op_out) {
            return xnn_create_fully_connected_nc_f32(
                ic, oc, ic, oc, w->data, bias ? bias->data : nullptr, lo, hi, 0, op_out);
          },
          [=](xnn_operator_t xop, pthreadpool_t pool) {
            return xnn_setup_fully_connected_nc_f32(xop, batch, px->data, py->data, pool);
          });
      return;
    }

    // ---- pooling ----
    case s::MAX_POOL_2D:
    case s::AVERAGE_POOL_2D: {
      need_io(1, 1, 1);
      fb::Table o = options(s::Pool2DOptions);
      int padding = o.scalar<int8_t>(0, 0);
      int sw = o.scalar<int32_t>(1, 0), sh = o.scalar<int32_t>(2, 0);
      int fw = o.scalar<int32_t>(3, 0), fh = o.scalar<int32_t>(4, 0);
      int act = o.scalar<int8_t>(5, 0);
      Tensor& x = fin(0);
      need_rank(*this, x, 4, 4);
      const int n = x.shape[0], ih = x.shape[1], iw = x.shape[2], c = x.shape[3];
      Spatial y_ = spatial(*this, padding, ih, fh, sh, 1);
      Spatial x_ = spatial(*this, padding, iw, fw, sw, 1);
      if (static_cast<uint64_t>(n) * y_.out * x_.out * fh * fw > (uint64_t{1} << 27)) {
        fail("pooling window too large");
      }
      const auto range = activation(act);
      const float lo = range.first, hi = range.second;
      Tensor& y = fout(0, {n, y_.out, x_.out, c});
      Tensor* px = &x;
      Tensor* py = &y;
      const bool is_max = code == s::MAX_POOL_2D;
      if (fw * fh == 1) {
        // A 1x1 window is a strided copy (XNNPACK refuses one-element pools).
        add_fn([=] {
          const float* src = px->data;
          float* dst = py->data;
          for (int b = 0; b < n; ++b)
            for (int yy = 0; yy < y_.out; ++yy)
              for (int xx = 0; xx < x_.out; ++xx) {
                const float* p = src + ((static_cast<size_t>(b) * ih + yy * sh) * iw + xx * sw) * c;
                float* q = dst + ((static_cast<size_t>(b) * y_.out + yy) * x_.out + xx) * c;
                for (int k = 0; k < c; ++k) q[k] = std::min(std::max(p[k], lo), hi);
              }
        });
        return;
      }
      const uint32_t flags = padding == s::SAME ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
      add_xnn(
          [=](xnn_operator_t* op_out) {
            if (is_max) {
              return xnn_create_max_pooling2d_nhwc_f32(
                  0, 0, 0, 0, static_cast<uint32_t>(fh), static_cast<uint32_t>(fw),
                  static_cast<uint32_t>(sh), static_cast<uint32_t>(sw), 1, 1,
                  static_cast<size_t>(c), static_cast<size_t>(c), static_cast<size_t>(c), lo, hi,
                  flags, op_out);
            }
            return xnn_create_average_pooling2d_nhwc_f32(
                0, 0, 0, 0, static_cast<uint32_t>(fh), static_cast<uint32_t>(fw),
                static_cast<uint32_t>(sh), static_cast<uint32_t>(sw), static_cast<size_t>(c),
                static_cast<size_t>(c), static_cast<size_t>(c), lo, hi, flags, op_out);
          },
          [=](xnn_operator_t xop, pthreadpool_t pool) {
            auto setup =
                is_max ? xnn_setup_max_pooling2d_nhwc_f32 : xnn_setup_average_pooling2d_nhwc_f32;
            return setup(xop, static_cast<size_t>(n), static_cast<size_t>(ih),
                         static_cast<size_t>(iw), px->data, py->data, pool);
          });
      return;
    }

    // ---- element-wise with broadcasting ----
    case s::ADD:
    case s::SUB:
    case s::MUL:
    case s::DIV:
    case s::SQUARED_DIFFERENCE: {
      need_io(2, 2, 1);
      int act = 0;
      switch (code) {
        case s::ADD:
          act = options(s::AddOptions).scalar<int8_t>(0, 0);
          break;
        case s::SUB:
          act = options(s::SubOptions).scalar<int8_t>(0, 0);
          break;
        case s::MUL:
          act = options(s::MulOptions).scalar<int8_t>(0, 0);
          break;
        case s::DIV:
          act = options(s::DivOptions).scalar<int8_t>(0, 0);
          break;
        default:
          options(s::SquaredDifferenceOptions);
          break;
      }
      Tensor& a = fin(0);
      Tensor& c = fin(1);
      if (a.shape.size() > kMaxRank || c.shape.size() > kMaxRank) fail("rank above 6");
      const auto range = activation(act);
      const float lo = range.first, hi = range.second;
      Tensor& y = fout(0, broadcast_shape(*this, a.shape, c.shape));
      Tensor *pa = &a, *pc = &c, *py = &y;
      std::vector<size_t> sa = to_sizes(a.shape), sc = to_sizes(c.shape);
      add_xnn(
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
      return;
    }
    case s::PRELU: {
      need_io(2, 2, 1);
      Tensor& x = fin(0);
      Tensor& alpha = t(in(1));
      Tensor& y = fout(0, broadcast_shape(*this, x.shape, alpha.shape));
      if (y.shape != x.shape) fail("alpha must broadcast to the input shape");
      size_t c = x.shape.empty() ? 1 : static_cast<size_t>(x.shape.back());
      bool per_channel = alpha.kind == Tensor::Const && shape_count(alpha.shape) == c &&
                         (alpha.shape.empty() || static_cast<size_t>(alpha.shape.back()) == c);
      Tensor *px = &x, *py = &y;
      if (per_channel && c > 0) {
        Tensor* pw = packed_const(1);
        size_t batch = shape_count(x.shape) / c;
        add_xnn(
            [=](xnn_operator_t* op_out) {
              return xnn_create_prelu_nc_f32(c, c, c, pw->data, 0, op_out);
            },
            [=](xnn_operator_t xop, pthreadpool_t pool) {
              return xnn_setup_prelu_nc_f32(xop, batch, px->data, py->data, pool);
            });
        return;
      }
      Tensor& pa = fin(1);
      // General broadcast: gather alpha along the output.
      Shape ash = pa.shape;
      ash.insert(ash.begin(), x.shape.size() - ash.size(), 1);
      std::vector<size_t> ast = strides_of(ash);
      std::vector<int64_t> step(ash.size());
      for (size_t d = 0; d < ash.size(); ++d)
        step[d] = ash[d] == 1 ? 0 : static_cast<int64_t>(ast[d]);
      Shape shp = x.shape;
      Tensor* palpha = &pa;
      add_fn([=] {
        const float* xs = px->data;
        const float* as = palpha->data;
        float* ys = py->data;
        for_each_index(shp, step, 0, [&](size_t o, int64_t ai) {
          float v = xs[o];
          ys[o] = v >= 0.0f ? v : v * as[ai];
        });
      });
      return;
    }

    // ---- element-wise unary ----
    case s::NEG:
    case s::SQRT:
    case s::LOGISTIC:
    case s::RELU:
    case s::RELU6: {
      need_io(1, 1, 1);
      if (code == s::NEG) options(s::NegOptions);
      Tensor& x = fin(0);
      Tensor& y = fout(0, x.shape);
      Tensor *px = &x, *py = &y;
      size_t count = shape_count(x.shape);
      add_xnn(
          [=](xnn_operator_t* op_out) {
            switch (code) {
              case s::NEG:
                return xnn_create_negate_nc_f32(1, 1, 1, 0, op_out);
              case s::SQRT:
                return xnn_create_square_root_nc_f32(1, 1, 1, 0, op_out);
              case s::LOGISTIC:
                return xnn_create_sigmoid_nc_f32(1, 1, 1, 0, op_out);
              case s::RELU:
                return xnn_create_clamp_nc_f32(1, 1, 1, 0.0f,
                                               std::numeric_limits<float>::infinity(), 0, op_out);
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
      return;
    }
    case s::RSQRT: {
      need_io(1, 1, 1);
      Tensor& x = fin(0);
      Tensor& y = fout(0, x.shape);
      Tensor *px = &x, *py = &y;
      size_t count = shape_count(x.shape);
      add_fn([=] {
        for (size_t i = 0; i < count; ++i) py->data[i] = 1.0f / std::sqrt(px->data[i]);
      });
      return;
    }

    // ---- reductions ----
    case s::MEAN:
    case s::SUM: {
      need_io(2, 2, 1);
      bool keep = options(s::ReducerOptions).scalar<uint8_t>(0, 0) != 0;
      Tensor& x = fin(0);
      std::vector<int64_t> axes = ints(1);
      const size_t rank = x.shape.size();
      std::vector<bool> red(rank, false);
      for (int64_t a : axes) red[static_cast<size_t>(norm_axis(a, rank, *this))] = true;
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
      Tensor& y = fout(0, os);
      // Input offset steps as the output (kept-shape) index walks the input:
      // walk the input shape, map each element to its output slot.
      std::vector<size_t> kst = strides_of(kept);
      std::vector<int64_t> step(rank);
      for (size_t d = 0; d < rank; ++d) step[d] = red[d] ? 0 : static_cast<int64_t>(kst[d]);
      Tensor *px = &x, *py = &y;
      Shape ish = x.shape;
      size_t on = shape_count(os);
      const float scale = code == s::MEAN && group > 0 ? 1.0f / static_cast<float>(group) : 1.0f;
      // Reduced axes in one run [a, b): sum as outer x reduced x inner blocks.
      size_t a = rank, b = 0;
      for (size_t d = 0; d < rank; ++d) {
        if (red[d]) a = std::min(a, d), b = d + 1;
      }
      bool contiguous = true;
      for (size_t d = a; d < b; ++d) contiguous = contiguous && red[d];
      if (contiguous && a < b) {
        size_t outer = 1, inner = 1;
        for (size_t d = 0; d < a; ++d) outer *= static_cast<size_t>(ish[d]);
        for (size_t d = b; d < rank; ++d) inner *= static_cast<size_t>(ish[d]);
        add_fn([=] {
          float* ys = py->data;
          const float* xs = px->data;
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
      add_fn([=] {
        float* ys = py->data;
        const float* xs = px->data;
        std::fill(ys, ys + on, 0.0f);
        for_each_index(ish, step, 0, [&](size_t i, int64_t o) { ys[o] += xs[i]; });
        if (scale != 1.0f)
          for (size_t i = 0; i < on; ++i) ys[i] *= scale;
      });
      return;
    }

    // ---- layout ----
    case s::RESHAPE: {
      need_io(1, 2, 1);
      Tensor& x = fin(0);
      Shape want;
      if (in(1, true) >= 0 && t(in(1)).kind == Tensor::Const) {
        for (int64_t v : ints(1))
          want.push_back(static_cast<int>(std::clamp<int64_t>(v, -1, 1 << 30)));
      } else {
        fb::Table o = options(s::ReshapeOptions);
        fb::Vector ns = o.vector(0, 4);
        for (uint32_t i = 0; i < ns.size(); ++i) want.push_back(ns.at<int32_t>(i));
        if (!o.valid()) want = t(out(0)).shape;
      }
      size_t count = shape_count(x.shape);
      int infer = -1;
      size_t known = 1;
      for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == -1) {
          if (infer >= 0) fail("more than one -1 in the new shape");
          infer = static_cast<int>(i);
        } else if (want[i] < 0) {
          fail("bad new shape " + shape_text(want));
        } else {
          known *= static_cast<size_t>(want[i]);
          if (known > kMaxTensorElements) fail("bad new shape " + shape_text(want));
        }
      }
      if (infer >= 0) {
        if (known == 0 || count % known != 0) fail("cannot infer the -1 of " + shape_text(want));
        want[static_cast<size_t>(infer)] = static_cast<int>(count / known);
      }
      if (shape_count(want) != count) {
        fail("new shape " + shape_text(want) + " does not hold " + std::to_string(count) +
             " values");
      }
      Tensor& y = fout(0, want);
      Tensor *px = &x, *py = &y;
      add_fn([=] { std::memcpy(py->data, px->data, count * sizeof(float)); });
      return;
    }
    case s::TRANSPOSE: {
      need_io(2, 2, 1);
      Tensor& x = fin(0);
      std::vector<int64_t> perm = ints(1);
      const size_t rank = x.shape.size();
      if (perm.size() != rank) fail("permutation does not match the rank");
      std::vector<bool> seen(rank, false);
      Shape os(rank);
      std::vector<size_t> ist = strides_of(x.shape);
      std::vector<int64_t> step(rank);
      for (size_t d = 0; d < rank; ++d) {
        int p = norm_axis(perm[d], rank, *this);
        if (seen[static_cast<size_t>(p)]) fail("permutation repeats an axis");
        seen[static_cast<size_t>(p)] = true;
        os[d] = x.shape[static_cast<size_t>(p)];
        step[d] = static_cast<int64_t>(ist[static_cast<size_t>(p)]);
      }
      Tensor& y = fout(0, os);
      Tensor *px = &x, *py = &y;
      add_fn([=] {
        const float* xs = px->data;
        float* ys = py->data;
        for_each_index(os, step, 0, [&](size_t o, int64_t i) { ys[o] = xs[i]; });
      });
      return;
    }
    case s::CONCATENATION: {
      if (op->inputs.empty()) fail("has no inputs");
      need_io(1, op->inputs.size(), 1);
      fb::Table o = options(s::ConcatenationOptions);
      std::vector<Tensor*> xs;
      for (size_t k = 0; k < op->inputs.size(); ++k) xs.push_back(&fin(k));
      const size_t rank = xs[0]->shape.size();
      int axis = norm_axis(o.scalar<int32_t>(0, 0), rank, *this);
      const auto range = activation(o.scalar<int8_t>(1, 0));
      const float lo = range.first, hi = range.second;
      Shape os = xs[0]->shape;
      os[static_cast<size_t>(axis)] = 0;
      for (Tensor* x : xs) {
        if (x->shape.size() != rank) fail("inputs differ in rank");
        for (size_t d = 0; d < rank; ++d) {
          if (d != static_cast<size_t>(axis) && x->shape[d] != xs[0]->shape[d]) {
            fail("inputs differ outside the axis");
          }
        }
        os[static_cast<size_t>(axis)] += x->shape[static_cast<size_t>(axis)];
      }
      Tensor& y = fout(0, os);
      size_t outer = 1, inner = 1;
      for (size_t d = 0; d < static_cast<size_t>(axis); ++d) outer *= static_cast<size_t>(os[d]);
      for (size_t d = static_cast<size_t>(axis) + 1; d < rank; ++d)
        inner *= static_cast<size_t>(os[d]);
      std::vector<size_t> chunk;
      for (Tensor* x : xs)
        chunk.push_back(static_cast<size_t>(x->shape[static_cast<size_t>(axis)]) * inner);
      Tensor* py = &y;
      size_t total = shape_count(os);
      const bool clamp = lo != -std::numeric_limits<float>::infinity() ||
                         hi != std::numeric_limits<float>::infinity();
      add_fn([=] {
        float* dst = py->data;
        for (size_t b = 0; b < outer; ++b) {
          for (size_t k = 0; k < xs.size(); ++k) {
            std::memcpy(dst, xs[k]->data + b * chunk[k], chunk[k] * sizeof(float));
            dst += chunk[k];
          }
        }
        if (clamp) apply_range(py->data, total, lo, hi);
      });
      return;
    }
    case s::STRIDED_SLICE: {
      need_io(4, 4, 1);
      fb::Table o = options(s::StridedSliceOptions);
      int bm = o.scalar<int32_t>(0, 0), em = o.scalar<int32_t>(1, 0);
      if (o.scalar<int32_t>(2, 0) != 0) fail("ellipsis mask is not one we run");
      if (o.scalar<int32_t>(3, 0) != 0) fail("new-axis mask is not one we run");
      int shrink = o.scalar<int32_t>(4, 0);
      if (o.scalar<uint8_t>(5, 0) != 0) fail("offset mode is not one we run");
      Tensor& x = fin(0);
      std::vector<int64_t> begin = ints(1), end = ints(2), strides = ints(3);
      const size_t rank = x.shape.size();
      if (begin.size() != rank || end.size() != rank || strides.size() != rank) {
        fail("begin / end / strides do not match the rank");
      }
      std::vector<size_t> ist = strides_of(x.shape);
      Shape full(rank), os;
      std::vector<int64_t> step(rank);
      int64_t base = 0;
      for (size_t d = 0; d < rank; ++d) {
        const int64_t dim = x.shape[d];
        int64_t st = strides[d];
        if (st == 0) fail("zero stride");
        bool shr = (shrink >> d) & 1;
        auto norm = [&](int64_t v) {
          if (v < 0) v += dim;
          return st > 0 ? std::clamp<int64_t>(v, 0, dim) : std::clamp<int64_t>(v, -1, dim - 1);
        };
        int64_t b0, e0;
        if (shr) {
          b0 = begin[d] < 0 ? begin[d] + dim : begin[d];
          if (b0 < 0 || b0 >= dim) fail("shrunk index out of range");
          e0 = b0 + 1;
          st = 1;
        } else {
          b0 = ((bm >> d) & 1) ? (st > 0 ? 0 : dim - 1) : norm(begin[d]);
          e0 = ((em >> d) & 1) ? (st > 0 ? dim : -1) : norm(end[d]);
        }
        int64_t len = st > 0 ? (e0 - b0 + st - 1) / st : (b0 - e0 - st - 1) / (-st);
        len = std::max<int64_t>(len, 0);
        full[d] = static_cast<int>(len);
        if (!shr) os.push_back(static_cast<int>(len));
        step[d] = st * static_cast<int64_t>(ist[d]);
        base += b0 * static_cast<int64_t>(ist[d]);
      }
      Tensor& y = fout(0, os);
      Tensor *px = &x, *py = &y;
      if (shape_count(full) == 0) base = 0;
      add_fn([=] {
        const float* xs = px->data;
        float* ys = py->data;
        for_each_index(full, step, base, [&](size_t oi, int64_t ii) { ys[oi] = xs[ii]; });
      });
      return;
    }
    case s::PAD:
    case s::MIRROR_PAD: {
      need_io(2, 2, 1);
      int mode = 0;
      if (code == s::MIRROR_PAD) {
        mode = options(s::MirrorPadOptions).scalar<int8_t>(0, 0);
        if (mode != 0 && mode != 1) fail("mirror mode is not one we run");
      } else {
        options(s::PadOptions);
      }
      Tensor& x = fin(0);
      std::vector<int64_t> pads = ints(1);
      const size_t rank = x.shape.size();
      if (rank > kMaxRank || pads.size() != 2 * rank) fail("paddings must have shape [rank,2]");
      Shape os(rank);
      std::vector<size_t> pre(rank), post(rank);
      for (size_t d = 0; d < rank; ++d) {
        int64_t a = pads[2 * d], b = pads[2 * d + 1];
        int64_t lim = code == s::MIRROR_PAD ? x.shape[d] - (mode == 0 ? 1 : 0) : (1 << 24);
        if (a < 0 || b < 0 || a > lim || b > lim) fail("padding out of range");
        pre[d] = static_cast<size_t>(a);
        post[d] = static_cast<size_t>(b);
        int64_t od = x.shape[d] + a + b;
        if (od > (1 << 28)) fail("padding out of range");
        os[d] = static_cast<int>(od);
      }
      Tensor& y = fout(0, os);
      Tensor *px = &x, *py = &y;
      if (code == s::PAD) {
        // Zero the output, then copy each input row (last dimension) into place.
        const size_t row = rank ? static_cast<size_t>(x.shape.back()) : 1;
        const Shape rows = rank ? Shape(x.shape.begin(), x.shape.end() - 1) : Shape();
        const std::vector<size_t> ost = strides_of(os);
        std::vector<int64_t> step(rows.size());
        int64_t base = 0;
        for (size_t d = 0; d < rank; ++d) base += static_cast<int64_t>(pre[d] * ost[d]);
        for (size_t d = 0; d < rows.size(); ++d) step[d] = static_cast<int64_t>(ost[d]);
        const size_t total = shape_count(os);
        add_fn([=] {
          const float* xs = px->data;
          float* ys = py->data;
          std::fill(ys, ys + total, 0.0f);
          for_each_index(rows, step, base, [&](size_t r, int64_t o) {
            std::memcpy(ys + o, xs + r * row, row * sizeof(float));
          });
        });
        return;
      }
      // Mirror: per dimension, output coordinate -> input coordinate.
      std::vector<std::vector<int>> maps(rank);
      for (size_t d = 0; d < rank; ++d) {
        int n = x.shape[d];
        for (int i = 0; i < os[d]; ++i) {
          int v = i - static_cast<int>(pre[d]);
          if (v < 0) v = mode == 0 ? -v : -v - 1;
          if (v >= n) v = mode == 0 ? 2 * n - 2 - v : 2 * n - 1 - v;
          maps[d].push_back(std::clamp(v, 0, std::max(n - 1, 0)));
        }
      }
      std::vector<size_t> ist = strides_of(x.shape);
      add_fn([=] {
        const float* xs = px->data;
        float* ys = py->data;
        size_t total = shape_count(os);
        std::vector<int> c(rank, 0);
        for (size_t o = 0; o < total; ++o) {
          size_t src = 0;
          for (size_t d = 0; d < rank; ++d)
            src += static_cast<size_t>(maps[d][static_cast<size_t>(c[d])]) * ist[d];
          ys[o] = xs[src];
          for (size_t d = rank; d-- > 0;) {
            if (++c[d] < os[d]) break;
            c[d] = 0;
          }
        }
      });
      return;
    }
    case s::RESIZE_BILINEAR: {
      need_io(2, 2, 1);
      fb::Table o = options(s::ResizeBilinearOptions);
      bool align = o.scalar<uint8_t>(2, 0) != 0, half = o.scalar<uint8_t>(3, 0) != 0;
      if (align && half) fail("align_corners with half_pixel_centers is not one we run");
      Tensor& x = fin(0);
      need_rank(*this, x, 4, 4);
      std::vector<int64_t> size = ints(1);
      if (size.size() != 2 || size[0] < 1 || size[1] < 1 || size[0] > (1 << 16) ||
          size[1] > (1 << 16)) {
        fail("size must be two positive values");
      }
      const int n = x.shape[0], ih = x.shape[1], iw = x.shape[2], c = x.shape[3];
      const int oh = static_cast<int>(size[0]), ow = static_cast<int>(size[1]);
      Tensor& y = fout(0, {n, oh, ow, c});
      Tensor *px = &x, *py = &y;
      uint32_t flags = align ? XNN_FLAG_ALIGN_CORNERS : half ? 0 : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
      add_xnn(
          [=](xnn_operator_t* op_out) {
            return xnn_create_resize_bilinear2d_nhwc_f32(static_cast<size_t>(c),
                                                         static_cast<size_t>(c),
                                                         static_cast<size_t>(c), flags, op_out);
          },
          [=](xnn_operator_t xop, pthreadpool_t pool) {
            return xnn_setup_resize_bilinear2d_nhwc_f32(
                xop, static_cast<size_t>(n), static_cast<size_t>(ih), static_cast<size_t>(iw),
                static_cast<size_t>(oh), static_cast<size_t>(ow), px->data, py->data, pool);
          });
      return;
    }
    case s::DEPTH_TO_SPACE: {
      need_io(1, 1, 1);
      int bs = options(s::DepthToSpaceOptions).scalar<int32_t>(0, 0);
      Tensor& x = fin(0);
      need_rank(*this, x, 4, 4);
      const int n = x.shape[0], ih = x.shape[1], iw = x.shape[2], c = x.shape[3];
      if (bs < 2 || bs > 1024 || c % (bs * bs) != 0) fail("block size does not fit the channels");
      const int oc = c / (bs * bs);
      Tensor& y = fout(0, {n, ih * bs, iw * bs, oc});
      Tensor *px = &x, *py = &y;
      add_xnn(
          [=](xnn_operator_t* op_out) {
            return xnn_create_depth_to_space_nhwc_x32(
                static_cast<size_t>(oc), static_cast<size_t>(c), static_cast<size_t>(oc),
                static_cast<uint32_t>(bs), 0, op_out);
          },
          [=](xnn_operator_t xop, pthreadpool_t pool) {
            return xnn_setup_depth_to_space_nhwc_x32(
                xop, static_cast<size_t>(n), static_cast<size_t>(ih), static_cast<size_t>(iw),
                px->data, py->data, pool);
          });
      return;
    }
    case s::CUSTOM:
      fail("is a custom operator, which we do not run");
    default:
      fail("is an operator we do not run");
  }
}

}  // namespace vision::tflite
