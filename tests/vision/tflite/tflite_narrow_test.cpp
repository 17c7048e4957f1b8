// The narrow convolution (one or two output channels): the AVX2 path and the
// AVX-512 path (pixels across the vector, two rows at a time) against the
// order every output has summed its terms in so far, bit for bit: eight
// lanes, lane j taking the window's inputs j, j + 8, ... row by row (one
// fused multiply-add each), then ((l0 + l4) + (l2 + l6)) + ((l1 + l5) +
// (l3 + l7)), the bias, the clamp. Pictures whose rows hold no block, one
// block, blocks that overlap at the end, windows that cross every edge, the
// rows split in two ranges and in one; NaNs in the input.
#include <gtest/gtest.h>

#include <algorithm>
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
  int n, ih, iw, ic, oc, kh, kw, sh, sw, pad_top, pad_left;
  float lo, hi;
};

const NarrowCase kNarrow[] = {
    // The segmentation head's shape, scaled down: 3x3, padding 1.
    {"head", 1, 20, 37, 8, 1, 3, 3, 1, 1, 1, 1, -INFINITY, INFINITY},
    {"one_block", 1, 5, 18, 8, 1, 3, 3, 1, 1, 1, 1, -INFINITY, INFINITY},
    {"no_block", 1, 6, 10, 8, 1, 3, 3, 1, 1, 1, 1, -INFINITY, INFINITY},
    {"two_outputs_relu6", 2, 7, 40, 8, 2, 3, 3, 1, 1, 1, 1, 0.0f, 6.0f},
    {"window_5x5", 1, 9, 41, 8, 1, 5, 5, 1, 1, 2, 2, -INFINITY, INFINITY},
    {"window_1x3_valid", 1, 4, 35, 8, 1, 1, 3, 1, 1, 0, 0, -1.0f, 1.0f},
    // The detectors' heads: many inputs, two outputs, blocks of eight and four pixels.
    {"wide_inputs", 1, 7, 27, 88, 2, 3, 3, 1, 1, 1, 1, -INFINITY, INFINITY},
    {"stride_2", 1, 9, 40, 24, 1, 3, 3, 2, 2, 0, 0, -INFINITY, INFINITY},
    // Two vectors of inputs a pixel, two outputs, each row's blocks and ends.
    {"sixteen_inputs", 1, 6, 29, 16, 2, 3, 3, 1, 1, 1, 1, -INFINITY, INFINITY},
    // Stride 2 down the rows only: no pairs of rows.
    {"rows_stride_2", 1, 11, 35, 8, 1, 3, 3, 2, 1, 1, 1, -INFINITY, INFINITY},
    // Widths in 32s as the head's (256 pixels); two batches, odd and even
    // heights (a last single row), pictures of one row.
    {"planes", 2, 9, 64, 8, 1, 3, 3, 1, 1, 1, 1, -INFINITY, INFINITY},
    {"planes_even_relu", 1, 6, 32, 8, 1, 3, 3, 1, 1, 1, 1, 0.0f, INFINITY},
    {"planes_one_row", 3, 1, 96, 8, 1, 3, 3, 1, 1, 1, 1, -INFINITY, INFINITY},
};

// One output as the kernels have always summed it.
float reference(const ConvGeometry& g, const std::vector<float>& in, const std::vector<float>& w,
                const float* bias, int b, int oy, int ox, int o) {
  const int iy0 = oy * g.sh - g.pad_top, ix0 = ox * g.sw - g.pad_left;
  const int ky0 = std::max(0, -iy0), ky1 = std::min(g.kh, g.ih - iy0);
  const int kx0 = std::max(0, -ix0), kx1 = std::min(g.kw, g.iw - ix0);
  float l[8] = {};
  for (int ky = ky0; ky < ky1; ++ky) {
    const float* ip = &in[((static_cast<size_t>(b) * g.ih + iy0 + ky) * g.iw + ix0 + kx0) * g.ic];
    const float* wp = &w[((static_cast<size_t>(o) * g.kh + ky) * g.kw + kx0) * g.ic];
    for (int k = 0; k < (kx1 - kx0) * g.ic; k += 8) {
      for (int j = 0; j < 8; ++j) l[j] = std::fma(ip[k + j], wp[k + j], l[j]);
    }
  }
  const float v =
      (((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]))) + (bias ? bias[o] : 0.0f);
  return std::min(std::max(v, g.lo), g.hi);
}

bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(float)) == 0;
}

TEST(TfliteNarrow, PathsKeepEachOutputsOrder) {
  std::vector<Isa> paths;
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    if (kernels::cpu_has(isa)) paths.push_back(isa);
  }
  if (paths.empty()) GTEST_SKIP() << "no AVX2+FMA on this CPU";
  for (const NarrowCase& p : kNarrow) {
    ConvGeometry g;
    g.n = p.n, g.ih = p.ih, g.iw = p.iw, g.ic = p.ic, g.oc = p.oc;
    g.kh = p.kh, g.kw = p.kw, g.sh = p.sh, g.sw = p.sw;
    g.pad_top = p.pad_top, g.pad_left = p.pad_left;
    g.oh = (p.ih + 2 * p.pad_top - p.kh) / p.sh + 1;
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
    const size_t rows = static_cast<size_t>(p.n) * g.oh, half = rows / 2;
    for (const bool with_bias : {true, false}) {
      const float* b = with_bias ? bias.data() : nullptr;
      std::vector<float> want(out_floats);
      for (int bi = 0; bi < p.n; ++bi) {
        for (int oy = 0; oy < g.oh; ++oy) {
          for (int ox = 0; ox < g.ow; ++ox) {
            for (int o = 0; o < p.oc; ++o) {
              want[((static_cast<size_t>(bi) * g.oh + oy) * g.ow + ox) * p.oc + o] =
                  reference(g, in, w, b, bi, oy, ox, o);
            }
          }
        }
      }
      for (Isa isa : paths) {
        // Rows in two ranges, as two bands would run them, and in one call.
        std::vector<float> split(out_floats, -7.0f), whole(out_floats, 7.0f);
        kernels::narrow_conv_rows(g, in.data(), w.data(), b, split.data(), isa, 0, half);
        kernels::narrow_conv_rows(g, in.data(), w.data(), b, split.data(), isa, half, rows);
        kernels::narrow_conv(g, in.data(), w.data(), b, whole.data(), nullptr, isa);
        const std::string what =
            std::string(p.name) + (with_bias ? "" : " without bias") + " " + kernels::isa_name(isa);
        for (size_t i = 0; i < out_floats; ++i) {
          ASSERT_TRUE(same(split[i], want[i]))
              << what << " element " << i << ": " << split[i] << " vs " << want[i];
          ASSERT_TRUE(same(whole[i], want[i]))
              << what << " one call, element " << i << ": " << whole[i] << " vs " << want[i];
        }
      }
    }
  }
}

}  // namespace
}  // namespace vision::tflite
