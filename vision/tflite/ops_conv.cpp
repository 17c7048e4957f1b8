// Convolutions: CONV_2D and DEPTHWISE_CONV_2D (our own kernels for the shapes
// XNNPACK serves poorly, XNNPACK for the rest) and FULLY_CONNECTED.
#include <cstdint>
#include <functional>
#include <memory>

#include "vision/tflite/kernels.h"
#include "vision/tflite/ops.h"

namespace vision::tflite {

namespace s = schema;

namespace {

// A float16 copy of `floats` packed weights where every one is a float16
// value (the file stored them so); empty otherwise.
std::shared_ptr<FloatBuffer> float16_copy(Builder& b, const float* packed, size_t floats) {
  auto half = std::make_shared<FloatBuffer>(b.alloc((floats + 1) / 2, "the float16 weights"));
  if (!kernels::pack_half(packed, floats, reinterpret_cast<uint16_t*>(half->data()))) {
    *half = FloatBuffer();
  }
  return half;
}

void build_conv(Builder& b) {
  const int code = b.op->code;
  b.need_io(2, 3, 1);
  const bool dw = code == s::DEPTHWISE_CONV_2D;
  fb::Table o = b.options(dw ? s::DepthwiseConv2DOptions : s::Conv2DOptions);
  int padding = o.scalar<int8_t>(0, 0);
  int sw = o.scalar<int32_t>(1, 0), sh = o.scalar<int32_t>(2, 0);
  int mult = dw ? o.scalar<int32_t>(3, 0) : 0;
  int act = o.scalar<int8_t>(dw ? 4 : 3, 0);
  int dilw = o.scalar<int32_t>(dw ? 5 : 4, 1), dilh = o.scalar<int32_t>(dw ? 6 : 5, 1);
  Tensor& x = b.fin(0);
  Tensor* w = b.packed_const(1);
  Tensor* bias = b.packed_const(2, true);
  need_rank(b, x, 4, 4);
  need_rank(b, *w, 4, 4);
  // A PAD folded into this convolution widens the input.
  const auto pad = b.fused().pad;
  const int n = x.shape[0], ih = x.shape[1], iw = x.shape[2], ic = x.shape[3];
  const int kh = w->shape[1], kw = w->shape[2];
  uint32_t groups;
  size_t group_in, group_out;
  int oc;
  if (dw) {
    if (w->shape[0] != 1) b.fail("depthwise filter must have shape [1,H,W,C]");
    oc = w->shape[3];
    if (ic == 0 || oc % ic != 0) b.fail("filter channels do not fit the input channels");
    if (mult != 0 && mult != oc / ic) b.fail("depth multiplier does not match the filter");
    groups = static_cast<uint32_t>(ic);
    group_in = 1;
    group_out = static_cast<size_t>(oc / ic);
  } else {
    oc = w->shape[0];
    int wi = w->shape[3];
    if (wi == 0 || ic % wi != 0) b.fail("filter channels do not fit the input channels");
    groups = static_cast<uint32_t>(ic / wi);
    group_in = static_cast<size_t>(wi);
    group_out = static_cast<size_t>(oc) / groups;
    if (group_out * groups != static_cast<size_t>(oc))
      b.fail("filter count does not fit the groups");
  }
  if (bias && shape_count(bias->shape) != static_cast<size_t>(oc)) b.fail("bias size mismatch");
  Spatial y_ = spatial(b, padding, ih + pad[0] + pad[1], kh, sh, dilh);
  Spatial x_ = spatial(b, padding, iw + pad[2] + pad[3], kw, sw, dilw);
  y_.pad_before += static_cast<uint32_t>(pad[0]);
  y_.pad_after += static_cast<uint32_t>(pad[1]);
  x_.pad_before += static_cast<uint32_t>(pad[2]);
  x_.pad_after += static_cast<uint32_t>(pad[3]);
  const auto range = b.activation(act);
  const float lo = range.first, hi = range.second;
  Tensor& y = b.fout(0, {n, y_.out, x_.out, oc});
  const uint64_t macs = uint64_t(n) * y_.out * x_.out * oc * kh * kw * group_in;
  // The input rows a band of output rows reads (graph.cpp's loops of phases).
  const Step::Window window =
      n == 1 ? Step::Window{static_cast<size_t>(sh), y_.pad_before,
                            static_cast<size_t>(kh - 1) * static_cast<size_t>(dilh)}
             : Step::Window{};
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
  const bool gemm = kh == 1 && kw == 1 && sh == 1 && sw == 1 && y_.pad_before == 0 &&
                    y_.pad_after == 0 && x_.pad_before == 0 && x_.pad_after == 0;
  const bool ours = b.kernels != Kernels::xnnpack;
  const kernels::Isa isa = kernels::conv_isa(b.kernels);
  geo.isa = isa;
  const bool own_depthwise = kernels::own_depthwise(isa, ic);
  Tensor* alpha = fused_prelu(b);
  // The geometry with the folded PRELU's slopes of this run.
  auto with_prelu = [geo, alpha] {
    kernels::ConvGeometry g = geo;
    g.prelu = alpha ? alpha->data : nullptr;
    return g;
  };
  if (b.channel_major) {
    // A channel-major run (layout.h): its input and output are planes.
    if (bias) bias->needed_after_load = true;
    if (alpha || n != 1 || (dw ? !kernels::depthwise_channel_major_takes(geo) : !gemm)) {
      b.fail("a channel-major convolution of a shape it cannot take");
    }
    // Rows [r0, r1), output channels [c0, c1).
    std::function<void(size_t, size_t, int, int)> part;
    std::shared_ptr<Step::Residual> res;
    if (dw) {
      auto packed = std::make_shared<std::vector<float>>(
          kernels::depthwise_channel_major_pack(geo, w->f32.data()));
      b.charge(packed->size() * sizeof(float), "the packed weights");
      part = [=](size_t r0, size_t r1, int c0, int c1) {
        kernels::depthwise_channel_major(geo, px->data, packed->data(),
                                         bias ? bias->data : nullptr, py->data, r0, r1, c0, c1);
      };
    } else {
      const size_t plane =
          kernels::channel_plane(static_cast<size_t>(ih) * static_cast<size_t>(iw));
      auto sw = std::make_shared<kernels::SparseWeights>(
          kernels::sparse_pack(w->f32.data(), ic, oc, plane, kernels::kSparseBlock));
      b.charge(sw->bytes(), "the sparse weights");
      // An ADD that reads this output alone may add its other input (of the
      // same shape, channel-major too) as the product stores.
      res = std::make_shared<Step::Residual>();
      res->out = py;
      res->short_and_prelu = false;
      const kernels::SparseGeometry sg{plane, lo, hi, 0, 0, kernels::kSparseTileVectors,
                                       static_cast<size_t>(ih) * static_cast<size_t>(iw)};
      const size_t row = static_cast<size_t>(iw);
      part = [=](size_t r0, size_t r1, int c0, int c1) {
        kernels::SparseGeometry g = sg;
        g.res_lo = res->lo;
        g.res_hi = res->hi;
        kernels::sparse_pointwise(g, *sw, px->data, bias ? bias->data : nullptr,
                                  res->add ? res->add->data : nullptr, res->out->data, r0 * row,
                                  r1 * row, c0, c1);
      };
    }
    b.add_rows(static_cast<size_t>(dw ? y_.out : ih), static_cast<size_t>(dw ? x_.out : iw), dw,
               [part, oc](size_t r0, size_t r1) { part(r0, r1, 0, oc); });
    Step& st = b.last_step();
    if (dw) st.window = window;
    st.residual = res;
    st.planes = true;
    st.label += dw ? " [channel-major depthwise, avx2]" : " [sparse 1x1, channel-major, avx2]";
    // (The dense count: the model's multiply-adds, and what the plan of
    // the parallel loops weighs the step by.)
    st.macs = macs;
    st.row_pairs = false;
    st.channels = oc;
    st.run_part = part;
    return;
  }
  if (ours && plain && dw && group_out == 1 && own_depthwise) {
    w->needed_after_load = true;
    if (bias) bias->needed_after_load = true;
    // Weights the kernel reads laid out anew are laid out here, once.
    auto packed = std::make_shared<FloatBuffer>();
    const size_t packed_floats = kernels::depthwise_packed_floats(geo, isa);
    if (packed_floats > 0 && (!alpha || !alpha->f32.empty())) {
      *packed = b.alloc(packed_floats, "the packed weights");
      kernels::ConvGeometry g = geo;
      g.prelu = alpha ? alpha->f32.data() : nullptr;
      kernels::depthwise_pack(g, w->f32.data(), bias ? bias->f32.data() : nullptr, packed->data());
    }
    // (The steps hold `packed`, which owns what `pw` points to.)
    const float* pw = packed->data();
    b.add_rows(static_cast<size_t>(n) * y_.out, static_cast<size_t>(x_.out), true,
               [=, packed = packed](size_t r0, size_t r1) {
                 kernels::ConvGeometry g = with_prelu();
                 g.out_row0 = r0;
                 kernels::depthwise_rows(g, px->data, w->data, bias ? bias->data : nullptr,
                                         row_at(py, r0), isa, r0, r1, pw);
               });
    b.last_step().band_io = true;
    b.last_step().window = window;
    b.last_step().label +=
        std::string(" [own depthwise, ") + kernels::isa_name(isa) + "]" + (alpha ? " + PRELU" : "");
    b.last_step().macs = macs;
    if (kernels::depthwise_has_part(isa)) {
      b.last_step().channels = oc;
      b.last_step().run_part = [=, packed = packed](size_t r0, size_t r1, int c0, int c1) {
        kernels::ConvGeometry g = with_prelu();
        g.out_row0 = r0;
        kernels::depthwise_part(g, px->data, w->data, bias ? bias->data : nullptr, row_at(py, r0),
                                r0, r1, c0, c1, pw);
      };
    }
    return;
  }
  if (alpha && (!ours || !kernels::own_conv(isa) || dw || groups != 1 || !plain || gemm ||
                (oc <= 2 && ic % 8 == 0))) {
    b.fail("a PRELU is folded into a convolution that cannot take it");
  }
  if (ours && plain && !dw && groups == 1 && oc <= 2 && ic % 8 == 0) {
    w->needed_after_load = true;
    if (bias) bias->needed_after_load = true;
    b.add_rows(static_cast<size_t>(n) * y_.out, static_cast<size_t>(x_.out), true,
               [=](size_t r0, size_t r1) {
                 kernels::narrow_conv_rows(geo, px->data, w->data, bias ? bias->data : nullptr,
                                           py->data, isa, r0, r1);
               });
    b.last_step().window = window;
    b.last_step().label += std::string(" [own narrow convolution, ") + kernels::isa_name(isa) + "]";
    b.last_step().macs = macs;
    return;
  }
  if (ours && kernels::own_conv(isa) && !dw && groups == 1 && plain && !gemm) {
    // A window: runs of kw x ic inputs against the weights packed as for a 1x1.
    const int k = kh * kw * ic;
    auto packed = std::make_shared<FloatBuffer>(
        b.alloc(kernels::pointwise_packed_floats(k, oc), "the packed weights"));
    kernels::pack_pointwise(w->f32.data(), k, oc, packed->data());
    // Weights read about once a run that all came from float16: read as such.
    auto half = kernels::conv_half_pays(geo)
                    ? float16_copy(b, packed->data(), kernels::pointwise_packed_floats(k, oc))
                    : std::make_shared<FloatBuffer>();
    // (The steps hold `half`, which owns what `hw` points to.)
    const uint16_t* hw = half->empty() ? nullptr : reinterpret_cast<const uint16_t*>(half->data());
    if (bias) bias->needed_after_load = true;
    b.add_rows(static_cast<size_t>(n) * y_.out, static_cast<size_t>(x_.out), true,
               [=, half = half](size_t r0, size_t r1) {
                 kernels::conv_rows(with_prelu(), px->data, packed->data(),
                                    bias ? bias->data : nullptr, py->data, r0, r1, hw);
               });
    b.last_step().window = window;
    b.last_step().label += std::string(" [own convolution, ") + kernels::isa_name(isa) +
                           (hw ? ", float16 weights]" : "]");
    if (alpha) b.last_step().label += " + PRELU";
    b.last_step().macs = macs;
    b.last_step().channels = oc;
    b.last_step().run_part = [=, half = half](size_t r0, size_t r1, int c0, int c1) {
      kernels::conv_part(with_prelu(), px->data, packed->data(), bias ? bias->data : nullptr,
                         py->data, r0, r1, c0, c1, hw);
    };
    return;
  }
  if (ours && kernels::own_pointwise(isa) && !dw && groups == 1 && gemm) {
    // A 1x1 convolution is a matrix product; its weights are packed here.
    auto packed = std::make_shared<FloatBuffer>(
        b.alloc(kernels::pointwise_packed_floats(ic, oc), "the packed weights"));
    kernels::pack_pointwise(w->f32.data(), ic, oc, packed->data());
    if (bias) bias->needed_after_load = true;
    kernels::PointwiseGeometry pg{static_cast<size_t>(n) * ih * iw, ic, oc, lo, hi, 0, 0, 0};
    pg.isa = isa;
    // Many weights for few pixels that all came from float16: read as such.
    auto half = kernels::pointwise_half_pays(pg)
                    ? float16_copy(b, packed->data(), kernels::pointwise_packed_floats(ic, oc))
                    : std::make_shared<FloatBuffer>();
    // The kernel then reads the float16 copy only (it has more than eight
    // outputs): the float32 one goes.
    if (!half->empty()) *packed = FloatBuffer();
    // (The steps hold `half`, which owns what `hw` points to.)
    const uint16_t* hw = half->empty() ? nullptr : reinterpret_cast<const uint16_t*>(half->data());
    const size_t row = static_cast<size_t>(iw);
    // The geometry's residual clamp is read at run time from `res`, which
    // an ADD that reads this output alone may fill in after this builder.
    auto res = std::make_shared<Step::Residual>();
    res->out = py;
    // Rows [r0, r1), output channels [c0, c1); the whole rows are all channels.
    auto part = [=, half = half](size_t r0, size_t r1, int c0, int c1) {
      kernels::PointwiseGeometry g = pg;
      g.res_lo = res->lo;
      g.res_hi = res->hi;
      g.res_channels = res->channels;
      g.res_prelu = res->prelu ? res->prelu->data : nullptr;
      // (The pixels from the band's first on: the kernel reads and writes
      // each pixel's own values only.)
      kernels::pointwise_part(g, row_at(px, r0), packed->data(), bias ? bias->data : nullptr,
                              res->add ? row_at(res->add, r0) : nullptr, row_at(res->out, r0), 0,
                              (r1 - r0) * row, c0, c1, hw);
    };
    b.add_rows(static_cast<size_t>(n) * ih, row, false,
               [part, oc](size_t r0, size_t r1) { part(r0, r1, 0, oc); });
    b.last_step().residual = res;
    b.last_step().band_io = true;
    b.last_step().label += std::string(" [own 1x1 convolution, ") + kernels::isa_name(isa) +
                           (hw ? ", float16 weights]" : "]");
    b.last_step().macs = macs;
    b.last_step().channels = oc;
    b.last_step().run_part = part;
    return;
  }
  if (!gemm) charge_indirection(b, uint64_t(n) * y_.out * x_.out, uint64_t(kh) * kw);
  if (dw) {
    charge_packed_weights(b, 1, uint64_t(oc), uint64_t(kh) * kw);
  } else {
    charge_packed_weights(b, groups, group_out, uint64_t(kh) * kw * group_in);
  }
  b.add_xnn(
      [=](xnn_operator_t* op_out) {
        return xnn_create_convolution2d_nhwc_f32(
            y_.pad_before, x_.pad_after, y_.pad_after, x_.pad_before, static_cast<uint32_t>(kh),
            static_cast<uint32_t>(kw), static_cast<uint32_t>(sh), static_cast<uint32_t>(sw),
            static_cast<uint32_t>(dilh), static_cast<uint32_t>(dilw), groups, group_in, group_out,
            static_cast<size_t>(ic), static_cast<size_t>(oc), w->data, bias ? bias->data : nullptr,
            lo, hi, dw ? XNN_FLAG_DEPTHWISE_CONVOLUTION : 0, op_out);
      },
      [=](xnn_operator_t xop, pthreadpool_t pool) {
        return xnn_setup_convolution2d_nhwc_f32(xop, static_cast<size_t>(n),
                                                static_cast<size_t>(ih), static_cast<size_t>(iw),
                                                px->data, py->data, pool);
      });
  b.last_step().macs = macs;
}

void build_fully_connected(Builder& b) {
  b.need_io(2, 3, 1);
  fb::Table o = b.options(s::FullyConnectedOptions);
  int act = o.scalar<int8_t>(0, 0);
  if (o.scalar<int8_t>(1, 0) != 0) b.fail("weights format is not one we run");
  bool keep = o.scalar<uint8_t>(2, 0) != 0;
  Tensor& x = b.fin(0);
  Tensor* w = b.packed_const(1);
  Tensor* bias = b.packed_const(2, true);
  need_rank(b, *w, 2, 2);
  const size_t oc = static_cast<size_t>(w->shape[0]), ic = static_cast<size_t>(w->shape[1]);
  size_t count = shape_count(x.shape);
  if (ic == 0 || oc == 0 || count % ic != 0) b.fail("input size does not fit the weights");
  if (bias && shape_count(bias->shape) != oc) b.fail("bias size mismatch");
  size_t batch = count / ic;
  Shape os;
  if (keep) {
    os = x.shape;
    if (os.empty() || static_cast<size_t>(os.back()) != ic) b.fail("input's last dim must match");
    os.back() = static_cast<int>(oc);
  } else {
    os = {static_cast<int>(batch), static_cast<int>(oc)};
    // Some converters store the unflattened form; accept any shape of that size.
    const Shape& stored = b.t(b.out(0)).shape;
    if (shape_count(stored) == batch * oc && !stored.empty() &&
        static_cast<size_t>(stored.back()) == oc) {
      os = stored;
    }
  }
  const auto range = b.activation(act);
  const float lo = range.first, hi = range.second;
  Tensor& y = b.fout(0, os);
  Tensor* px = &x;
  Tensor* py = &y;
  charge_packed_weights(b, 1, oc, ic);
  b.add_xnn(
      [=](xnn_operator_t* op_out) {
        return xnn_create_fully_connected_nc_f32(ic, oc, ic, oc, w->data,
                                                 bias ? bias->data : nullptr, lo, hi, 0, op_out);
      },
      [=](xnn_operator_t xop, pthreadpool_t pool) {
        return xnn_setup_fully_connected_nc_f32(xop, batch, px->data, py->data, pool);
      });
  b.last_step().macs = uint64_t(batch) * ic * oc;
}

constexpr OpBuilder kConvOps[] = {
    {s::CONV_2D, build_conv},
    {s::DEPTHWISE_CONV_2D, build_conv},
    {s::FULLY_CONNECTED, build_fully_connected},
};

}  // namespace

std::span<const OpBuilder> conv_ops() { return kConvOps; }

}  // namespace vision::tflite
