// Spatial resampling: RESIZE_BILINEAR (our row-wise kernel for powers of two,
// XNNPACK otherwise) and DEPTH_TO_SPACE (XNNPACK).
#include <cstdint>
#include <memory>
#include <string>

#include "vision/tflite/kernels.h"
#include "vision/tflite/ops.h"

namespace vision::tflite {

namespace s = schema;

namespace {

void build_resize_bilinear(Builder& b) {
  b.need_io(2, 2, 1);
  fb::Table o = b.options(s::ResizeBilinearOptions);
  bool align = o.scalar<uint8_t>(2, 0) != 0, half = o.scalar<uint8_t>(3, 0) != 0;
  if (align && half) b.fail("align_corners with half_pixel_centers is not one we run");
  Tensor& x = b.fin(0);
  need_rank(b, x, 4, 4);
  std::vector<int64_t> size = b.ints(1);
  if (size.size() != 2 || size[0] < 1 || size[1] < 1 || size[0] > (1 << 16) ||
      size[1] > (1 << 16)) {
    b.fail("size must be two positive values");
  }
  const int n = x.shape[0], ih = x.shape[1], iw = x.shape[2], c = x.shape[3];
  const int oh = static_cast<int>(size[0]), ow = static_cast<int>(size[1]);
  Tensor& y = b.fout(0, {n, oh, ow, c});
  Tensor *px = &x, *py = &y;
  const bool vector = b.kernels == Kernels::avx512 || b.kernels == Kernels::avx2;
  if (b.channel_major) {
    // A channel-major run (layout.h): planes in, planes out, no ADD folded in.
    auto ys = std::make_shared<kernels::ResizeAxis>(kernels::resize_axis(ih, oh, half));
    auto xs = std::make_shared<kernels::ResizeAxis>(kernels::resize_axis(iw, ow, half));
    const kernels::ResizeGeometry g{n, ih, iw, c, oh, ow};
    if (!vector || align || !kernels::resize_exact(ih, oh) || !kernels::resize_exact(iw, ow) ||
        !kernels::resize_channel_major_takes(g, *xs)) {
      b.fail("a channel-major resize of a shape it cannot take");
    }
    b.charge((size_t(oh) + size_t(ow)) * 3 * sizeof(int), "the resize weights");
    // Rows counted as one pixel each: the whole picture in one band (bands
    // of 6 of 14 rows interpolated again the input rows they share, the
    // 7 x 7 x 1152 -> 14 x 14 resize 0.13 ms against 0.09 whole).
    b.add_rows(size_t(oh), 1, true, [=](size_t r0, size_t r1) {
      kernels::resize_channel_major(g, *ys, *xs, px->data, py->data, r0, r1);
    });
    b.last_step().row_pairs = false;
    b.last_step().planes = true;
    b.last_step().label += " [own resize, channel-major, avx2]";
    return;
  }
  if (vector && !align && c % 8 == 0 && kernels::resize_exact(ih, oh) &&
      kernels::resize_exact(iw, ow)) {
    b.charge((size_t(oh) + size_t(ow)) * 3 * sizeof(int), "the resize weights");
    auto ys = std::make_shared<kernels::ResizeAxis>(kernels::resize_axis(ih, oh, half));
    auto xs = std::make_shared<kernels::ResizeAxis>(kernels::resize_axis(iw, ow, half));
    const kernels::ResizeGeometry g{n, ih, iw, c, oh, ow};
    const kernels::Isa isa =
        b.kernels == Kernels::avx512 ? kernels::Isa::avx512 : kernels::Isa::avx2;
    // An ADD that reads this output alone (under this choice our own ADD,
    // the same sum and clamp) may fill in `res` after this builder; the
    // resize then adds the other input as it stores.
    auto res = std::make_shared<Step::Residual>();
    res->out = py;
    res->short_and_prelu = false;
    b.add_rows(size_t(n) * oh, size_t(ow), true, [=](size_t r0, size_t r1) {
      const kernels::ResizeAdd add{res->add ? res->add->data : nullptr, res->lo, res->hi};
      kernels::resize_rows(g, *ys, *xs, px->data, res->out->data, isa, r0, r1, add);
    });
    b.last_step().residual = res;
    b.last_step().label += std::string(" [own resize, ") + kernels::isa_name(isa) + "]";
    return;
  }
  // XNNPACK's table: four input pointers and two weights per output pixel.
  charge_indirection(b, uint64_t(oh) * ow, 4);
  b.charge(size_t(oh) * size_t(ow) * 2 * sizeof(float), "the resize weights");
  uint32_t flags = align ? XNN_FLAG_ALIGN_CORNERS : half ? 0 : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
  b.add_xnn(
      [=](xnn_operator_t* op_out) {
        return xnn_create_resize_bilinear2d_nhwc_f32(static_cast<size_t>(c), static_cast<size_t>(c),
                                                     static_cast<size_t>(c), flags, op_out);
      },
      [=](xnn_operator_t xop, pthreadpool_t pool) {
        return xnn_setup_resize_bilinear2d_nhwc_f32(
            xop, static_cast<size_t>(n), static_cast<size_t>(ih), static_cast<size_t>(iw),
            static_cast<size_t>(oh), static_cast<size_t>(ow), px->data, py->data, pool);
      });
}

void build_depth_to_space(Builder& b) {
  b.need_io(1, 1, 1);
  int bs = b.options(s::DepthToSpaceOptions).scalar<int32_t>(0, 0);
  Tensor& x = b.fin(0);
  need_rank(b, x, 4, 4);
  const int n = x.shape[0], ih = x.shape[1], iw = x.shape[2], c = x.shape[3];
  if (bs < 2 || bs > 1024 || c % (bs * bs) != 0) b.fail("block size does not fit the channels");
  const int oc = c / (bs * bs);
  Tensor& y = b.fout(0, {n, ih * bs, iw * bs, oc});
  Tensor *px = &x, *py = &y;
  b.add_xnn(
      [=](xnn_operator_t* op_out) {
        return xnn_create_depth_to_space_nhwc_x32(static_cast<size_t>(oc), static_cast<size_t>(c),
                                                  static_cast<size_t>(oc),
                                                  static_cast<uint32_t>(bs), 0, op_out);
      },
      [=](xnn_operator_t xop, pthreadpool_t pool) {
        return xnn_setup_depth_to_space_nhwc_x32(xop, static_cast<size_t>(n),
                                                 static_cast<size_t>(ih), static_cast<size_t>(iw),
                                                 px->data, py->data, pool);
      });
}

constexpr OpBuilder kResizeOps[] = {
    {s::RESIZE_BILINEAR, build_resize_bilinear},
    {s::DEPTH_TO_SPACE, build_depth_to_space},
};

}  // namespace

std::span<const OpBuilder> resize_ops() { return kResizeOps; }

}  // namespace vision::tflite
