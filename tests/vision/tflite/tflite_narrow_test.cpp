// The narrow convolution (one or two output channels): the AVX-512 path
// (pixels across the vector, two rows at a time) against the AVX2 path it
// replaces, bit for bit, over pictures whose rows hold no block, one block,
// blocks that overlap at the end, and windows that cross every edge, with
// the rows split in two ranges and in one; NaNs in the input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vision/tflite/kernels.h"

namespace vision::tflite {
namespace {

using kernels::ConvGeometry;
using kernels::Isa;

struct NarrowCase {
  const char* name;
  int n, ih, iw, ic, oc, kh, kw, sw, pad_top, pad_left;
  float lo, hi;
};

const NarrowCase kNarrow[] = {
    // The segmentation head's shape, scaled down: 3x3, padding 1.
    {"head", 1, 20, 37, 8, 1, 3, 3, 1, 1, 1, -INFINITY, INFINITY},
    {"one_block", 1, 5, 18, 8, 1, 3, 3, 1, 1, 1, -INFINITY, INFINITY},
    {"no_block", 1, 6, 10, 8, 1, 3, 3, 1, 1, 1, -INFINITY, INFINITY},
    {"two_outputs_relu6", 2, 7, 40, 8, 2, 3, 3, 1, 1, 1, 0.0f, 6.0f},
    {"window_5x5", 1, 9, 41, 8, 1, 5, 5, 1, 2, 2, -INFINITY, INFINITY},
    {"window_1x3_valid", 1, 4, 35, 8, 1, 1, 3, 1, 0, 0, -1.0f, 1.0f},
    // Shapes the AVX-512 path leaves to the AVX2 one.
    {"sixteen_inputs", 1, 6, 33, 16, 1, 3, 3, 1, 1, 1, -INFINITY, INFINITY},
    {"stride_2", 1, 9, 40, 8, 1, 3, 3, 2, 0, 0, -INFINITY, INFINITY},
};

TEST(TfliteNarrow, Avx512GivesTheAvx2Result) {
  if (!kernels::cpu_has(Isa::avx512)) GTEST_SKIP() << "no AVX-512 on this CPU";
  for (const NarrowCase& p : kNarrow) {
    ConvGeometry g;
    g.n = p.n, g.ih = p.ih, g.iw = p.iw, g.ic = p.ic, g.oc = p.oc;
    g.kh = p.kh, g.kw = p.kw, g.sh = p.sw, g.sw = p.sw;
    g.pad_top = p.pad_top, g.pad_left = p.pad_left;
    g.oh = (p.ih + 2 * p.pad_top - p.kh) / p.sw + 1;
    g.ow = (p.iw + 2 * p.pad_left - p.kw) / p.sw + 1;
    g.lo = p.lo, g.hi = p.hi;
    std::mt19937 rng(static_cast<unsigned>(p.iw * 7 + p.kw));
    std::uniform_real_distribution<float> u(-4, 4);
    std::vector<float> in(static_cast<size_t>(p.n) * p.ih * p.iw * p.ic);
    std::vector<float> w(static_cast<size_t>(p.oc) * p.kh * p.kw * p.ic), bias(p.oc);
    for (float& v : in) v = u(rng);
    for (float& v : w) v = u(rng);
    for (float& v : bias) v = u(rng);
    in[in.size() / 3] = NAN;
    const size_t out_floats = static_cast<size_t>(p.n) * g.oh * g.ow * p.oc;
    for (const bool with_bias : {true, false}) {
      std::vector<float> want(out_floats, 7.0f), got(out_floats, -7.0f);
      const float* b = with_bias ? bias.data() : nullptr;
      kernels::narrow_conv(g, in.data(), w.data(), b, want.data(), nullptr, Isa::avx2);
      // Rows in two ranges, as two bands would run them.
      const size_t rows = static_cast<size_t>(p.n) * g.oh, half = rows / 2;
      kernels::narrow_conv_rows(g, in.data(), w.data(), b, got.data(), Isa::avx512, 0, half);
      kernels::narrow_conv_rows(g, in.data(), w.data(), b, got.data(), Isa::avx512, half, rows);
      // And all rows in one call, in pairs.
      std::vector<float> whole(out_floats, -7.0f);
      kernels::narrow_conv(g, in.data(), w.data(), b, whole.data(), nullptr, Isa::avx512);
      for (size_t i = 0; i < out_floats; ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
            << p.name << (with_bias ? "" : " without bias") << " element " << i << ": " << got[i]
            << " vs " << want[i];
        ASSERT_EQ(std::memcmp(&whole[i], &want[i], sizeof(float)), 0)
            << p.name << (with_bias ? "" : " without bias") << " one call, element " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vision::tflite
