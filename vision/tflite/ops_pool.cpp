// Pooling: MAX_POOL_2D and AVERAGE_POOL_2D on XNNPACK, a 2x2 max pool at
// stride 2 inside the input on our row-wise kernel; a 1x1 window as a
// strided copy.
#include <algorithm>
#include <cstdint>
#include <string>

#include "vision/tflite/kernels.h"
#include "vision/tflite/ops.h"

namespace vision::tflite {

namespace s = schema;

namespace {

// Turns one pooling operator into a single step of the builder's plan. The options and input shape
// fix the output size, padding and clamp range first, and these then pick one of three routes: a
// plain copy loop, the row-wise max kernel or an XNNPACK operator. The lambdas capture sizes by
// value but tensors by pointer, so data addresses are read when the step runs and both tensors
// must outlive it.
void build_pool(Builder& b) {
  const int code = b.op->code;
  b.need_io(1, 1, 1);
  fb::Table o = b.options(s::Pool2DOptions);
  int padding = o.scalar<int8_t>(0, 0);
  int sw = o.scalar<int32_t>(1, 0), sh = o.scalar<int32_t>(2, 0);
  int fw = o.scalar<int32_t>(3, 0), fh = o.scalar<int32_t>(4, 0);
  int act = o.scalar<int8_t>(5, 0);
  Tensor& x = b.fin(0);
  need_rank(b, x, 4, 4);
  const int n = x.shape[0], ih = x.shape[1], iw = x.shape[2], c = x.shape[3];
  Spatial y_ = spatial(b, padding, ih, fh, sh, 1);
  Spatial x_ = spatial(b, padding, iw, fw, sw, 1);
  const auto range = b.activation(act);
  const float lo = range.first, hi = range.second;
  Tensor& y = b.fout(0, {n, y_.out, x_.out, c});
  Tensor* px = &x;
  Tensor* py = &y;
  const bool is_max = code == s::MAX_POOL_2D;
  if (fw * fh == 1) {
    // A 1x1 window is a strided copy (XNNPACK refuses one-element pools).
    b.add_fn([=] {
      const float* src = px->data;
      float* dst = py->data;
      for (int bi = 0; bi < n; ++bi)
        for (int yy = 0; yy < y_.out; ++yy)
          for (int xx = 0; xx < x_.out; ++xx) {
            // With 4 input columns, 3 channels and stride 2, output pixel (1, 1) reads from float
            // (2 * 4 + 2) * 3 = 30. The cast makes the sum size_t before the larger products.
            const float* p = src + ((static_cast<size_t>(bi) * ih + yy * sh) * iw + xx * sw) * c;
            float* q = dst + ((static_cast<size_t>(bi) * y_.out + yy) * x_.out + xx) * c;
            // A NaN input passes through, since both comparisons with it are false.
            for (int k = 0; k < c; ++k) q[k] = std::min(std::max(p[k], lo), hi);
          }
    });
    return;
  }
  const bool inside =
      y_.pad_before == 0 && y_.pad_after == 0 && x_.pad_before == 0 && x_.pad_after == 0;
  // Five rows under SAME need a padded row and go to XNNPACK; under VALID they give two output
  // rows here.
  if (is_max && fw == 2 && fh == 2 && sw == 2 && sh == 2 && inside &&
      b.kernels != Kernels::xnnpack) {
    // Our row-wise step (XNNPACK's operations, its results bit for bit):
    // it opens a region the steps after it can join.
    const kernels::PoolGeometry pg{n, ih, iw, c, y_.out, x_.out, lo, hi};
    const kernels::Isa isa = row_isa(b.kernels);
    b.add_rows(
        static_cast<size_t>(n) * y_.out, static_cast<size_t>(x_.out), true,
        [=](size_t r0, size_t r1) { kernels::max_pool_rows(pg, px->data, py->data, isa, r0, r1); });
    // Output row r reads input rows 2r and 2r + 1 only within one picture: with two pictures of 5
    // rows, output row 2 starts at input row 5, not 4.
    if (n == 1) {
      b.last_step().window = {static_cast<size_t>(sh), 0, static_cast<size_t>(fh - 1)};
    }
    b.last_step().label += std::string(" [own max pool, ") + kernels::isa_name(isa) + "]";
    return;
  }
  charge_indirection(b, uint64_t(n) * y_.out * x_.out, uint64_t(fh) * fw);
  // The explicit paddings below stay zero because XNNPACK derives SAME padding itself from the
  // input size given at setup.
  const uint32_t flags = padding == s::SAME ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
  b.add_xnn(
      [=](xnn_operator_t* op_out) {
        if (is_max) {
          // The 1, 1 is the dilation, which average pooling does not take.
          return xnn_create_max_pooling2d_nhwc_f32(
              0, 0, 0, 0, static_cast<uint32_t>(fh), static_cast<uint32_t>(fw),
              static_cast<uint32_t>(sh), static_cast<uint32_t>(sw), 1, 1, static_cast<size_t>(c),
              static_cast<size_t>(c), static_cast<size_t>(c), lo, hi, flags, op_out);
        }
        return xnn_create_average_pooling2d_nhwc_f32(
            0, 0, 0, 0, static_cast<uint32_t>(fh), static_cast<uint32_t>(fw),
            static_cast<uint32_t>(sh), static_cast<uint32_t>(sw), static_cast<size_t>(c),
            static_cast<size_t>(c), static_cast<size_t>(c), lo, hi, flags, op_out);
      },
      [=](xnn_operator_t xop, pthreadpool_t pool) {
        auto setup =
            is_max ? xnn_setup_max_pooling2d_nhwc_f32 : xnn_setup_average_pooling2d_nhwc_f32;
        return setup(xop, static_cast<size_t>(n), static_cast<size_t>(ih), static_cast<size_t>(iw),
                     px->data, py->data, pool);
      });
}

constexpr OpBuilder kPoolOps[] = {
    {s::MAX_POOL_2D, build_pool},
    {s::AVERAGE_POOL_2D, build_pool},
};

}  // namespace

std::span<const OpBuilder> pool_ops() { return kPoolOps; }

}  // namespace vision::tflite
