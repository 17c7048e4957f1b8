// Convolutions of many shapes (the ones our own kernels take and the ones
// XNNPACK takes) against a naive direct convolution, under every kernel
// choice this CPU runs: each fast path and the portable one are checked
// against the naive result, and the step labels show which kernel ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "tests/vision/tflite/tflite_test_model.h"
#include "vision/tflite/interpreter.h"
#include "vision/tflite/kernels.h"

namespace vision::tflite {
namespace {

namespace s = schema;
using testing::fb_table;
using testing::TinyModel;

struct ConvCase {
  bool depthwise;
  int h, w, c, oc, k, stride, padding, activation;
};

// Whether one of our own kernels takes the case under a (resolved) choice.
bool own_kernel(const ConvCase& p, Kernels choice) {
  if (choice == Kernels::xnnpack) return false;
  if (!p.depthwise) return (p.oc <= 2 && p.c % 8 == 0) || choice == Kernels::avx512;
  return choice == Kernels::avx512 || (p.c % 8 == 0 && p.c <= 32);
}

Kernels resolved(Kernels choice) {
  if (choice != Kernels::automatic) return choice;
  return kernels::cpu_has(kernels::Isa::avx512) ? Kernels::avx512
         : kernels::cpu_has(kernels::Isa::avx2) ? Kernels::avx2
                                                : Kernels::portable;
}

std::string name_of(const ConvCase& p) {
  return std::string(p.depthwise ? "dw" : "conv") + "_" + std::to_string(p.h) + "x" +
         std::to_string(p.w) + "x" + std::to_string(p.c) + "_oc" + std::to_string(p.oc) + "_k" +
         std::to_string(p.k) + "_s" + std::to_string(p.stride) +
         (p.padding == s::SAME ? "_same" : "_valid") + "_act" + std::to_string(p.activation);
}

void PrintTo(const ConvCase& p, std::ostream* os) { *os << name_of(p); }

class TfliteConv : public ::testing::TestWithParam<ConvCase> {};

TEST_P(TfliteConv, MatchesDirectConvolution) {
  const ConvCase p = GetParam();
  std::mt19937 rng(static_cast<unsigned>(p.h * 131 + p.c * 7 + p.k));
  std::uniform_real_distribution<float> u(-1, 1);
  const int oc = p.depthwise ? p.c : p.oc;
  const int wc = p.depthwise ? 1 : p.c;  // weights per output channel and tap
  std::vector<float> x(static_cast<size_t>(p.h) * p.w * p.c),
      wt(static_cast<size_t>(oc) * p.k * p.k * wc), bias(static_cast<size_t>(oc));
  for (float& v : x) v = u(rng);
  for (float& v : wt) v = u(rng);
  for (float& v : bias) v = u(rng);
  int oh, ow, pt = 0, pl = 0;
  if (p.padding == s::SAME) {
    oh = (p.h + p.stride - 1) / p.stride, ow = (p.w + p.stride - 1) / p.stride;
    pt = std::max((oh - 1) * p.stride + p.k - p.h, 0) / 2;
    pl = std::max((ow - 1) * p.stride + p.k - p.w, 0) / 2;
  } else {
    oh = (p.h - p.k) / p.stride + 1, ow = (p.w - p.k) / p.stride + 1;
  }
  // TFLite layouts: conv [oc, k, k, c]; depthwise [1, k, k, c].
  auto weight = [&](int o, int ky, int kx, int ci) {
    return p.depthwise ? wt[(static_cast<size_t>(ky) * p.k + kx) * oc + o]
                       : wt[((static_cast<size_t>(o) * p.k + ky) * p.k + kx) * p.c + ci];
  };
  const float lo = p.activation == s::ACT_NONE ? -INFINITY : 0.0f;
  const float hi = p.activation == s::ACT_RELU6 ? 6.0f : INFINITY;
  std::vector<float> want(static_cast<size_t>(oh) * ow * oc);
  for (int oy = 0; oy < oh; ++oy)
    for (int ox = 0; ox < ow; ++ox)
      for (int o = 0; o < oc; ++o) {
        double acc = bias[static_cast<size_t>(o)];
        for (int ky = 0; ky < p.k; ++ky)
          for (int kx = 0; kx < p.k; ++kx) {
            const int iy = oy * p.stride - pt + ky, ix = ox * p.stride - pl + kx;
            if (iy < 0 || ix < 0 || iy >= p.h || ix >= p.w) continue;
            const float* px = &x[(static_cast<size_t>(iy) * p.w + ix) * p.c];
            if (p.depthwise) {
              acc += double(px[o]) * weight(o, ky, kx, 0);
            } else {
              for (int ci = 0; ci < p.c; ++ci) acc += double(px[ci]) * weight(o, ky, kx, ci);
            }
          }
        want[(static_cast<size_t>(oy) * ow + ox) * oc + o] =
            std::min(std::max(static_cast<float>(acc), lo), hi);
      }

  TinyModel t;
  int tx = t.tensor("x", {1, p.h, p.w, p.c});
  int tw =
      p.depthwise ? t.floats("w", {1, p.k, p.k, oc}, wt) : t.floats("w", {oc, p.k, p.k, p.c}, wt);
  int tb = t.floats("b", {oc}, bias);
  int ty = t.tensor("y", {1, oh, ow, oc});
  auto o = fb_table();
  o->set<int8_t>(0, static_cast<int8_t>(p.padding))
      .set<int32_t>(1, p.stride)
      .set<int32_t>(2, p.stride);
  if (p.depthwise) {
    o->set<int32_t>(3, 1).set<int8_t>(4, static_cast<int8_t>(p.activation));
    t.op(s::DEPTHWISE_CONV_2D, {tx, tw, tb}, {ty}, s::DepthwiseConv2DOptions, o);
  } else {
    o->set<int8_t>(3, static_cast<int8_t>(p.activation));
    t.op(s::CONV_2D, {tx, tw, tb}, {ty}, s::Conv2DOptions, o);
  }
  t.inputs = {tx};
  t.outputs = {ty};
  std::map<Kernels, std::vector<float>> results;
  for (Kernels choice :
       {Kernels::automatic, Kernels::avx512, Kernels::avx2, Kernels::portable, Kernels::xnnpack}) {
    if (choice == Kernels::avx512 && !kernels::cpu_has(kernels::Isa::avx512)) continue;
    if (choice == Kernels::avx2 && !kernels::cpu_has(kernels::Isa::avx2)) continue;
    for (int threads : {1, 3}) {
      const std::string what =
          name_of(p) + " kernels " + kernels_name(choice) + " threads " + std::to_string(threads);
      auto m = Interpreter::from_buffer(t.build(), InterpreterOptions{threads, choice}, what);
      std::copy(x.begin(), x.end(), m->input_data(0));
      m->invoke();
      const std::vector<float> got(m->output_data(0), m->output_data(0) + want.size());
      const auto steps = m->profile(1);  // for the labels
      ASSERT_EQ(steps.size(), 1u);
      const bool own = own_kernel(p, resolved(choice));
      EXPECT_EQ(steps[0].label.find(" [own ") != std::string::npos, own) << what << steps[0].label;
      if (own && choice != Kernels::automatic) {
        EXPECT_NE(steps[0].label.find(kernels_name(choice)), std::string::npos) << steps[0].label;
      }
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-4f * (1 + std::fabs(want[i]))) << what << " element " << i;
      }
      // Three threads share a small picture out by rows and output channels:
      // each output is still summed by one thread in one order.
      if (threads == 1) {
        results[choice] = got;
      } else {
        EXPECT_EQ(got, results[choice]) << what << ": differs from one thread";
      }
    }
  }
  // The AVX-512 kernels give bit for bit what the kernel they replace gives:
  // our AVX2 kernels where those ran, XNNPACK elsewhere (for windows of up to
  // 25 taps, the ones XNNPACK runs as depthwise kernels; our models have no
  // larger ones).
  if (results.count(Kernels::avx512) && results.count(Kernels::avx2) && p.k <= 5) {
    const Kernels before = own_kernel(p, Kernels::avx2) ? Kernels::avx2 : Kernels::xnnpack;
    EXPECT_EQ(results[Kernels::avx512], results[before])
        << name_of(p) << ": AVX-512 differs from " << kernels_name(before);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, TfliteConv,
                         ::testing::Values(
                             // Depthwise over few channels (our kernel) and many (XNNPACK).
                             ConvCase{true, 9, 11, 8, 0, 3, 1, s::SAME, s::ACT_NONE},
                             ConvCase{true, 9, 11, 8, 0, 3, 2, s::SAME, s::ACT_RELU},
                             ConvCase{true, 10, 7, 24, 0, 5, 1, s::SAME, s::ACT_RELU6},
                             ConvCase{true, 10, 12, 16, 0, 5, 2, s::SAME, s::ACT_NONE},
                             ConvCase{true, 8, 9, 32, 0, 3, 2, s::VALID, s::ACT_NONE},
                             ConvCase{true, 6, 6, 64, 0, 3, 1, s::SAME, s::ACT_RELU},
                             ConvCase{true, 5, 5, 12, 0, 3, 1, s::SAME, s::ACT_NONE},
                             // The AVX-512 kernel's classes: 8 channels at stride 1 (two
                             // pixels a vector), 3x3 and 5x5 windows at strides 1 and 2 with
                             // masked channel tails, wide rows (groups of 8 pixels), other
                             // window sizes (one pixel at a time).
                             ConvCase{true, 7, 21, 8, 0, 3, 1, s::SAME, s::ACT_RELU6},
                             ConvCase{true, 6, 19, 8, 0, 5, 1, s::SAME, s::ACT_NONE},
                             // ... two output rows at once (bands of two rows and more at
                             // one thread), blocks of 16 pixels, a pair and one pixel left.
                             ConvCase{true, 16, 37, 8, 0, 3, 1, s::SAME, s::ACT_RELU},
                             ConvCase{true, 18, 23, 8, 0, 5, 1, s::SAME, s::ACT_NONE},
                             // 24 channels, 3x3, stride 1: a pixel pair is three vectors
                             // (a block of 10 pixels, pairs and one pixel left).
                             ConvCase{true, 6, 21, 24, 0, 3, 1, s::SAME, s::ACT_RELU6},
                             ConvCase{true, 9, 30, 42, 0, 3, 1, s::SAME, s::ACT_RELU},
                             ConvCase{true, 11, 27, 24, 0, 3, 2, s::SAME, s::ACT_NONE},
                             ConvCase{true, 12, 33, 40, 0, 5, 2, s::VALID, s::ACT_NONE},
                             ConvCase{true, 8, 24, 96, 0, 5, 1, s::SAME, s::ACT_RELU},
                             ConvCase{true, 4, 4, 336, 0, 3, 1, s::SAME, s::ACT_NONE},
                             ConvCase{true, 9, 13, 20, 0, 7, 1, s::SAME, s::ACT_NONE},
                             ConvCase{true, 10, 10, 3, 0, 3, 2, s::VALID, s::ACT_NONE},
                             // Stride 2, two output rows at once (the second's window two
                             // input rows down), the first or last row's window clipped:
                             // window columns outer with a masked and with whole channel
                             // blocks, window rows outer at 5x5.
                             ConvCase{true, 13, 37, 28, 0, 3, 2, s::SAME, s::ACT_RELU6},
                             ConvCase{true, 14, 20, 64, 0, 3, 2, s::SAME, s::ACT_NONE},
                             ConvCase{true, 15, 18, 24, 0, 5, 2, s::SAME, s::ACT_RELU},
                             // One or two output channels (our kernel), and ordinary ones.
                             ConvCase{false, 9, 10, 8, 1, 3, 1, s::SAME, s::ACT_NONE},
                             ConvCase{false, 9, 10, 16, 2, 3, 2, s::SAME, s::ACT_RELU},
                             ConvCase{false, 7, 9, 8, 1, 1, 1, s::VALID, s::ACT_NONE},
                             ConvCase{false, 8, 8, 24, 2, 5, 1, s::VALID, s::ACT_RELU6},
                             ConvCase{false, 8, 8, 3, 16, 3, 2, s::SAME, s::ACT_NONE},
                             ConvCase{false, 11, 13, 3, 24, 5, 2, s::SAME, s::ACT_RELU},
                             ConvCase{false, 10, 9, 4, 8, 3, 2, s::VALID, s::ACT_RELU6},
                             ConvCase{false, 6, 7, 16, 24, 1, 1, s::VALID, s::ACT_RELU},
                             // Three-channel stems at stride 2 over rows wide enough for
                             // their tiles (16, 24, 32 output channels; the last tile of a
                             // row overlapping the one before), edges down the columns.
                             ConvCase{false, 6, 66, 3, 24, 3, 2, s::SAME, s::ACT_NONE},
                             ConvCase{false, 7, 71, 3, 16, 3, 2, s::VALID, s::ACT_RELU},
                             ConvCase{false, 9, 45, 3, 24, 5, 2, s::SAME, s::ACT_RELU6},
                             ConvCase{false, 20, 50, 3, 16, 5, 2, s::SAME, s::ACT_NONE},
                             ConvCase{false, 5, 40, 3, 32, 5, 2, s::SAME, s::ACT_NONE},
                             // 1x1 (the AVX-512 matrix product): pixel counts that leave
                             // partial tiles, output channels in one, two, three panels
                             // and partial ones.
                             ConvCase{false, 5, 9, 24, 8, 1, 1, s::SAME, s::ACT_NONE},
                             ConvCase{false, 7, 11, 5, 39, 1, 1, s::VALID, s::ACT_RELU6},
                             ConvCase{false, 3, 3, 96, 48, 1, 1, s::VALID, s::ACT_NONE},
                             ConvCase{false, 16, 16, 33, 17, 1, 1, s::SAME, s::ACT_RELU},
                             // 16 to 16: rows of whole tiles whose second half permutes
                             // its inputs in lanes, and a short last tile.
                             ConvCase{false, 3, 30, 16, 16, 1, 1, s::VALID, s::ACT_RELU6},
                             // 8, 24, 39, 40, 56 outputs: two pixels' last eight (seven)
                             // channels share vectors (odd pixel counts leave one pixel
                             // alone).
                             ConvCase{false, 7, 9, 40, 24, 1, 1, s::VALID, s::ACT_RELU6},
                             ConvCase{false, 5, 5, 19, 40, 1, 1, s::VALID, s::ACT_NONE},
                             ConvCase{false, 3, 11, 70, 56, 1, 1, s::VALID, s::ACT_RELU},
                             ConvCase{false, 13, 5, 3, 8, 1, 1, s::VALID, s::ACT_RELU},
                             // 8, 16, 24, 32 inputs to eight outputs: a pair's inputs are
                             // whole vectors (rows of 16 pixels, pairs and one pixel left).
                             ConvCase{false, 5, 21, 8, 8, 1, 1, s::VALID, s::ACT_RELU6},
                             ConvCase{false, 2, 20, 16, 8, 1, 1, s::VALID, s::ACT_NONE},
                             ConvCase{false, 4, 19, 24, 8, 1, 1, s::VALID, s::ACT_RELU},
                             ConvCase{false, 3, 17, 32, 8, 1, 1, s::VALID, s::ACT_NONE},
                             // Shared out by chunks of output channels on several threads
                             // (pictures under 128 pixels a thread, 1M multiply-adds a
                             // thread or more): a last chunk of one panel, a partial
                             // panel, a window, depthwise blocks (18x18; 28x28 by rows).
                             ConvCase{false, 14, 14, 200, 80, 1, 1, s::VALID, s::ACT_NONE},
                             ConvCase{false, 12, 12, 320, 70, 1, 1, s::VALID, s::ACT_RELU6},
                             ConvCase{false, 10, 10, 64, 70, 3, 1, s::SAME, s::ACT_NONE},
                             ConvCase{true, 28, 28, 520, 0, 3, 1, s::SAME, s::ACT_RELU},
                             ConvCase{true, 18, 18, 1040, 0, 3, 1, s::SAME, s::ACT_RELU}),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace vision::tflite
