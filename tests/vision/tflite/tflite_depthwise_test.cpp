// The AVX2 depthwise kernel on its own: every channel count (a masked last
// block, pairs of blocks, one block), strides 1 and 2, 3x3, 5x5 and other
// windows, pictures narrower than a block of pixels, padding on either side,
// batches. Each output against a scalar sum of the same taps in the same
// order (std::fma: one rounding, as the kernel's multiply-add), bit for bit,
// and against XNNPACK's operator where that order is XNNPACK's; its folded
// PRELU; and parts of the output channels, as the threads share a small
// picture out. The buffers end (or start) at a page that faults when read,
// so a vector that reads past the channels of the last (first) pixel fails.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vision/tflite/kernels.h"

namespace vision::tflite {
namespace {

namespace k = kernels;

// `count` floats with a page no one may touch right after them (or right
// before them, `at_start`).
class GuardedFloats {
 public:
  GuardedFloats(size_t count, bool at_start) : _count(count) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = (count * sizeof(float) + page - 1) / page * page;
    _size = bytes + 2 * page;
    _base = static_cast<char*>(
        mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(_base, MAP_FAILED);
    mprotect(_base, page, PROT_NONE);
    mprotect(_base + page + bytes, page, PROT_NONE);
    char* first = _base + page;
    _data = reinterpret_cast<float*>(at_start ? first : first + bytes - count * sizeof(float));
  }
  GuardedFloats(const GuardedFloats&) = delete;
  GuardedFloats& operator=(const GuardedFloats&) = delete;
  ~GuardedFloats() { munmap(_base, _size); }
  float* data() const { return _data; }
  float* begin() const { return _data; }
  float* end() const { return _data + _count; }

 private:
  char* _base = nullptr;
  size_t _size = 0, _count = 0;
  float* _data = nullptr;
};

struct DwCase {
  int n, ih, iw, c, kh, kw, stride;
  // Padding before the first row / column and after the last.
  int pad_top, pad_bottom, pad_left, pad_right;
  bool relu6;
};

std::string name_of(const DwCase& p) {
  return std::to_string(p.n) + "x" + std::to_string(p.ih) + "x" + std::to_string(p.iw) + "x" +
         std::to_string(p.c) + "_k" + std::to_string(p.kh) + "x" + std::to_string(p.kw) + "_s" +
         std::to_string(p.stride) + "_pad" + std::to_string(p.pad_top) +
         std::to_string(p.pad_bottom) + std::to_string(p.pad_left) + std::to_string(p.pad_right) +
         (p.relu6 ? "_relu6" : "");
}

k::ConvGeometry geometry(const DwCase& p) {
  k::ConvGeometry g;
  g.n = p.n, g.ih = p.ih, g.iw = p.iw, g.ic = p.c, g.oc = p.c;
  g.kh = p.kh, g.kw = p.kw, g.sh = p.stride, g.sw = p.stride;
  g.oh = (p.ih + p.pad_top + p.pad_bottom - p.kh) / p.stride + 1;
  g.ow = (p.iw + p.pad_left + p.pad_right - p.kw) / p.stride + 1;
  g.pad_top = p.pad_top, g.pad_left = p.pad_left;
  g.lo = p.relu6 ? 0.0f : -INFINITY;
  g.hi = p.relu6 ? 6.0f : INFINITY;
  g.isa = k::Isa::avx2;
  return g;
}

// Whether the kernel sums a pixel's taps window rows outer (the order of
// our first AVX2 kernel, kept for 8..32 channels in eights; XNNPACK's for
// windows other than 2x2, 3x3 and 5x5) or window columns outer (XNNPACK's
// for those).
bool rows_outer(const k::ConvGeometry& g) {
  const bool xnnpack_columns = g.kh == g.kw && (g.kw == 2 || g.kw == 3 || g.kw == 5);
  return (g.ic % 8 == 0 && g.ic <= 32) || !xnnpack_columns;
}

// The kernel's sums, one tap at a time: from the bias, the taps inside the
// input in the kernel's order, one rounding each; the clamp, then the PRELU
// (a value with its sign bit set, -0.0 too, times its slope).
std::vector<float> reference(const k::ConvGeometry& g, const float* in, const float* w,
                             const float* bias, const float* slopes) {
  std::vector<float> out(static_cast<size_t>(g.n) * g.oh * g.ow * g.ic);
  const bool by_row = rows_outer(g);
  for (int b = 0; b < g.n; ++b)
    for (int oy = 0; oy < g.oh; ++oy)
      for (int ox = 0; ox < g.ow; ++ox)
        for (int c = 0; c < g.ic; ++c) {
          float acc = bias[c];
          auto tap = [&](int ky, int kx) {
            const int iy = oy * g.sh - g.pad_top + ky, ix = ox * g.sw - g.pad_left + kx;
            if (iy < 0 || iy >= g.ih || ix < 0 || ix >= g.iw) return;
            const float x = in[((static_cast<size_t>(b) * g.ih + iy) * g.iw + ix) * g.ic + c];
            acc = std::fma(x, w[(static_cast<size_t>(ky) * g.kw + kx) * g.ic + c], acc);
          };
          if (by_row) {
            for (int ky = 0; ky < g.kh; ++ky)
              for (int kx = 0; kx < g.kw; ++kx) tap(ky, kx);
          } else {
            for (int kx = 0; kx < g.kw; ++kx)
              for (int ky = 0; ky < g.kh; ++ky) tap(ky, kx);
          }
          float v = std::min(std::max(acc, g.lo), g.hi);
          if (slopes && std::signbit(v)) v *= slopes[c];
          out[((static_cast<size_t>(b) * g.oh + oy) * g.ow + ox) * g.ic + c] = v;
        }
  return out;
}

// XNNPACK's depthwise convolution of the case (one thread).
std::vector<float> xnnpack(const DwCase& p, const k::ConvGeometry& g, const float* in,
                           const float* w, const float* bias) {
  EXPECT_EQ(xnn_initialize(nullptr), xnn_status_success);
  std::vector<float> out(static_cast<size_t>(g.n) * g.oh * g.ow * g.ic);
  xnn_operator_t op = nullptr;
  EXPECT_EQ(xnn_create_convolution2d_nhwc_f32(
                p.pad_top, p.pad_right, p.pad_bottom, p.pad_left, p.kh, p.kw, p.stride, p.stride, 1,
                1, p.c, 1, 1, p.c, p.c, w, bias, g.lo, g.hi, XNN_FLAG_DEPTHWISE_CONVOLUTION, &op),
            xnn_status_success);
  EXPECT_EQ(xnn_setup_convolution2d_nhwc_f32(op, p.n, p.ih, p.iw, in, out.data(), nullptr),
            xnn_status_success);
  EXPECT_EQ(xnn_run_operator(op, nullptr), xnn_status_success);
  xnn_delete_operator(op);
  return out;
}

// The first element where two results differ in their bits, or -1.
long first_difference(const float* a, const float* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
  }
  return -1;
}

class TfliteDepthwiseAvx2 : public ::testing::TestWithParam<DwCase> {
 protected:
  void SetUp() override {
    if (!k::cpu_has(k::Isa::avx2)) GTEST_SKIP() << "no AVX2+FMA on this CPU";
  }
};

TEST_P(TfliteDepthwiseAvx2, SumsEveryTapInOrderAsXnnpack) {
  const DwCase p = GetParam();
  const k::ConvGeometry g = geometry(p);
  const size_t in_n = static_cast<size_t>(p.n) * p.ih * p.iw * p.c;
  const size_t out_n = static_cast<size_t>(p.n) * g.oh * g.ow * p.c;
  const size_t w_n = static_cast<size_t>(p.kh) * p.kw * p.c;
  std::mt19937 rng(static_cast<unsigned>(p.ih * 131 + p.c * 7 + p.kw));
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(in_n), w(w_n), bias(static_cast<size_t>(p.c));
  for (float& v : x) v = u(rng) * 4;
  for (float& v : w) v = u(rng);
  for (float& v : bias) v = u(rng);
  const std::vector<float> want = reference(g, x.data(), w.data(), bias.data(), nullptr);
  // Bit for bit XNNPACK's where that is the order (all but 8..32 channels in eights).
  if (p.c % 8 != 0 || p.c > 32) {
    const std::vector<float> theirs = xnnpack(p, g, x.data(), w.data(), bias.data());
    EXPECT_EQ(first_difference(theirs.data(), want.data(), out_n), -1) << "XNNPACK's order";
  }
  for (const bool at_start : {false, true}) {
    GuardedFloats in(in_n, at_start), wt(w_n, at_start), bs(bias.size(), at_start),
        out(out_n, at_start);
    std::copy(x.begin(), x.end(), in.begin());
    std::copy(w.begin(), w.end(), wt.begin());
    std::copy(bias.begin(), bias.end(), bs.begin());
    std::fill(out.begin(), out.end(), NAN);
    k::depthwise_rows(g, in.data(), wt.data(), bs.data(), out.data(), k::Isa::avx2, 0,
                      static_cast<size_t>(p.n) * g.oh);
    const long at = first_difference(out.data(), want.data(), out_n);
    EXPECT_EQ(at, -1) << "at_start " << at_start << " element " << at << ": "
                      << (at >= 0 ? out.data()[at] : 0) << " want " << (at >= 0 ? want[at] : 0);
    // The weights laid out once beforehand (as a model's are at load).
    const size_t packed_n = k::depthwise_packed_floats(g, k::Isa::avx2);
    ASSERT_GT(packed_n, 0u);
    GuardedFloats packed(packed_n, at_start);
    k::depthwise_pack(g, wt.data(), bs.data(), packed.data());
    std::fill(out.begin(), out.end(), NAN);
    k::depthwise_rows(g, in.data(), wt.data(), bs.data(), out.data(), k::Isa::avx2, 0,
                      static_cast<size_t>(p.n) * g.oh, packed.data());
    EXPECT_EQ(first_difference(out.data(), want.data(), out_n), -1)
        << "packed beforehand, at_start " << at_start;
  }
}

TEST_P(TfliteDepthwiseAvx2, FoldedPreluAndChannelPartsGiveTheWholeRows) {
  const DwCase p = GetParam();
  k::ConvGeometry g = geometry(p);
  const size_t rows = static_cast<size_t>(p.n) * g.oh;
  const size_t out_n = rows * g.ow * p.c;
  std::mt19937 rng(static_cast<unsigned>(p.iw * 17 + p.c));
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(static_cast<size_t>(p.n) * p.ih * p.iw * p.c),
      w(static_cast<size_t>(p.kh) * p.kw * p.c), bias(static_cast<size_t>(p.c)),
      slopes(static_cast<size_t>(p.c));
  for (float& v : x) v = u(rng);
  for (float& v : w) v = u(rng);
  for (float& v : bias) v = u(rng);
  for (float& v : slopes) v = u(rng) * 2;
  // Signed zeros: the first input row is +0.0 and channel 0 has bias -0.0
  // and only negative weights, so its outputs that read only that row (or
  // padding) are -0.0, which takes the slope: +0.0 or -0.0 by its sign.
  std::fill(x.begin(), x.begin() + static_cast<ptrdiff_t>(p.iw) * p.c, 0.0f);
  bias[0] = -0.0f;
  for (size_t i = 0; i < w.size(); i += static_cast<size_t>(p.c)) w[i] = -std::fabs(w[i]) - 0.01f;
  g.prelu = slopes.data();
  const std::vector<float> want = reference(g, x.data(), w.data(), bias.data(), slopes.data());
  std::vector<float> whole(out_n, NAN), parts(out_n, NAN), packed_parts(out_n, NAN);
  // The weights, bias and slopes laid out once beforehand, the parts reading them there.
  GuardedFloats packed(k::depthwise_packed_floats(g, k::Isa::avx2), true);
  k::depthwise_pack(g, w.data(), bias.data(), packed.data());
  k::depthwise_rows(g, x.data(), w.data(), bias.data(), whole.data(), k::Isa::avx2, 0, rows);
  EXPECT_EQ(first_difference(whole.data(), want.data(), out_n), -1) << "with the PRELU";
  // Parts of chunks of output channels and uneven row ranges, in an order
  // other than the rows': each writes its own channels only.
  ASSERT_TRUE(k::depthwise_has_part(k::Isa::avx2));
  const size_t cut = rows / 3 + 1;
  for (int c0 = (p.c - 1) / k::kChannelChunk * k::kChannelChunk; c0 >= 0; c0 -= k::kChannelChunk) {
    const int c1 = std::min(p.c, c0 + k::kChannelChunk);
    for (const auto& [r0, r1] : {std::pair{cut, rows}, std::pair{size_t{0}, cut}}) {
      if (r0 >= r1) continue;
      k::depthwise_part(g, x.data(), w.data(), bias.data(), parts.data(), r0, r1, c0, c1);
      k::depthwise_part(g, x.data(), w.data(), bias.data(), packed_parts.data(), r0, r1, c0, c1,
                        packed.data());
    }
    for (size_t i = 0; i < out_n; ++i) {
      const int c = static_cast<int>(i % static_cast<size_t>(p.c));
      if (c < c0) {
        ASSERT_TRUE(std::isnan(parts[i])) << "channel " << c << " written by " << c0;
      }
    }
  }
  EXPECT_EQ(first_difference(parts.data(), want.data(), out_n), -1) << "by parts";
  EXPECT_EQ(first_difference(packed_parts.data(), want.data(), out_n), -1)
      << "by parts, packed beforehand";
}

INSTANTIATE_TEST_SUITE_P(Shapes, TfliteDepthwiseAvx2,
                         ::testing::Values(
                             // Channels in eights up to 32 (window rows outer): 8 and 24 at stride
                             // 1 over blocks of 8 pixels and a short last one, 16 and 32 at stride
                             // 2, 5x5 windows, a picture narrower than a block.
                             DwCase{1, 9, 21, 8, 3, 3, 1, 1, 1, 1, 1, false},
                             DwCase{1, 7, 19, 24, 3, 3, 1, 1, 1, 1, 1, true},
                             DwCase{1, 11, 18, 16, 3, 3, 2, 0, 1, 0, 1, false},
                             DwCase{1, 8, 13, 32, 5, 5, 2, 2, 2, 2, 2, true},
                             DwCase{1, 9, 12, 24, 5, 5, 1, 2, 2, 2, 2, false},
                             DwCase{1, 3, 3, 32, 3, 3, 1, 1, 1, 1, 1, false},
                             // Other counts (window columns outer, XNNPACK's order): only a masked
                             // block (1, 3, 7), a whole block and a masked one (12), pairs of
                             // blocks at stride 2 with a whole (40) or masked (42, 36) one left,
                             // many blocks (200), wide rows (37, 45 pixels), and rows of 1, 2
                             // and 7 pixels (no block whole inside the row).
                             DwCase{1, 6, 9, 1, 3, 3, 1, 1, 1, 1, 1, false},
                             DwCase{1, 5, 37, 3, 3, 3, 1, 1, 1, 1, 1, true},
                             DwCase{1, 7, 8, 7, 5, 5, 1, 2, 2, 2, 2, false},
                             DwCase{1, 9, 45, 12, 3, 3, 1, 1, 1, 1, 1, false},
                             DwCase{1, 13, 37, 40, 3, 3, 2, 1, 1, 1, 1, true},
                             DwCase{1, 12, 33, 42, 5, 5, 2, 0, 0, 0, 0, false},
                             DwCase{1, 17, 30, 36, 3, 3, 2, 0, 1, 0, 1, false},
                             DwCase{1, 6, 10, 200, 5, 5, 1, 2, 2, 2, 2, false},
                             DwCase{1, 8, 8, 64, 5, 5, 2, 1, 2, 1, 2, true},
                             DwCase{1, 2, 2, 72, 3, 3, 1, 1, 1, 1, 1, false},
                             DwCase{1, 1, 1, 20, 3, 3, 1, 1, 1, 1, 1, false},
                             DwCase{1, 16, 16, 56, 3, 3, 2, 0, 0, 0, 0, false},
                             DwCase{1, 4, 7, 96, 3, 3, 1, 0, 2, 2, 0, false},
                             // Runs of blocks inside a wide row, many whole vectors of channels.
                             DwCase{1, 6, 29, 96, 3, 3, 1, 1, 1, 1, 1, true},
                             // Padding on one side only, more than the window's half (a PAD
                             // folded in), and batches of two.
                             DwCase{1, 10, 14, 48, 3, 3, 1, 2, 0, 0, 2, false},
                             DwCase{2, 7, 11, 20, 3, 3, 2, 1, 1, 1, 1, false},
                             DwCase{2, 6, 9, 16, 3, 3, 1, 1, 1, 1, 1, true},
                             // Other windows, one pixel at a time, strides 1 and 2: 7x7, 4x4, 3x5
                             // and 5x3 (XNNPACK sums their taps rows outer), 2x2 (columns outer).
                             DwCase{1, 9, 13, 20, 7, 7, 1, 3, 3, 3, 3, false},
                             DwCase{1, 9, 10, 16, 7, 7, 2, 3, 3, 3, 3, false},
                             DwCase{1, 9, 9, 40, 4, 4, 1, 1, 2, 1, 2, false},
                             DwCase{1, 8, 11, 44, 3, 5, 1, 1, 1, 2, 2, true},
                             DwCase{1, 8, 11, 8, 5, 3, 2, 2, 2, 1, 1, false},
                             DwCase{1, 7, 9, 12, 2, 2, 2, 0, 1, 0, 1, false}),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace vision::tflite
