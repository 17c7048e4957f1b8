// Convolutions of many shapes (the ones our own kernels take and the ones
// XNNPACK takes) against a naive direct convolution, under every kernel
// choice this CPU runs: each fast path and the portable one are checked
// against the naive result, and the step labels show which kernel ran. A
// PRELU after our depthwise or windowed convolution, folded into it, against
// the same model with the PRELU a step of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <utility>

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
  // Weights that are all float16 values (as the models store them): a 1x1
  // with many of them on few pixels reads them as float16.
  bool half_weights = false;
  // Too few of them for that on the AVX-512 path (more pay there).
  bool half_on_avx2_only = false;
};

kernels::Isa isa_of(Kernels choice) {
  return choice == Kernels::avx512 ? kernels::Isa::avx512
         : choice == Kernels::avx2 ? kernels::Isa::avx2
                                   : kernels::Isa::portable;
}

// Whether one of our own kernels takes the case under a (resolved) choice.
bool own_kernel(const ConvCase& p, Kernels choice) {
  if (choice == Kernels::xnnpack) return false;
  const kernels::Isa isa = isa_of(choice);
  if (p.depthwise) return kernels::own_depthwise(isa, p.c);
  if (p.oc <= 2 && p.c % 8 == 0) return true;  // the narrow convolution
  return p.k == 1 && p.stride == 1 ? kernels::own_pointwise(isa) : kernels::own_conv(isa);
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
         (p.padding == s::SAME ? "_same" : "_valid") + "_act" + std::to_string(p.activation) +
         (p.half_weights ? "_f16" : "");
}

void PrintTo(const ConvCase& p, std::ostream* os) { *os << name_of(p); }

// The paths whose 1x1 and windowed convolutions are ours.
bool vector_path(Kernels k) { return k == Kernels::avx512 || k == Kernels::avx2; }

// The kernel whose results a path's kernel gives bit for bit: for the
// depthwise and the narrow convolution our AVX2 kernels where those run
// (the AVX2 ones themselves), XNNPACK elsewhere; for the 1x1 and windowed
// convolutions XNNPACK on every path.
Kernels replaced(const ConvCase& p) {
  const bool narrow = !p.depthwise && p.oc <= 2 && p.c % 8 == 0;
  if ((p.depthwise || narrow) && own_kernel(p, Kernels::avx2)) return Kernels::avx2;
  return Kernels::xnnpack;
}

// Every kernel choice this CPU runs.
std::vector<Kernels> choices() {
  std::vector<Kernels> v{Kernels::automatic};
  if (kernels::cpu_has(kernels::Isa::avx512)) v.push_back(Kernels::avx512);
  if (kernels::cpu_has(kernels::Isa::avx2)) v.push_back(Kernels::avx2);
  v.push_back(Kernels::portable);
  v.push_back(Kernels::xnnpack);
  return v;
}

// Adds x -> the case's convolution -> y (oh x ow) to `t`; returns {x, y}.
std::pair<int, int> add_conv(TinyModel& t, const ConvCase& p, int oh, int ow,
                             const std::vector<float>& wt, const std::vector<float>& bias) {
  const int oc = p.depthwise ? p.c : p.oc;
  const int tx = t.tensor("x", {1, p.h, p.w, p.c});
  const int tw =
      p.depthwise ? t.floats("w", {1, p.k, p.k, oc}, wt) : t.floats("w", {oc, p.k, p.k, p.c}, wt);
  const int tb = t.floats("b", {oc}, bias);
  const int ty = t.tensor("y", {1, oh, ow, oc});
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
  return {tx, ty};
}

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
  for (float& v : wt) v = p.half_weights ? std::round(u(rng) * 1024) / 1024 : u(rng);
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
  const auto [tx, ty] = add_conv(t, p, oh, ow, wt, bias);
  t.inputs = {tx};
  t.outputs = {ty};
  std::map<Kernels, std::vector<float>> results;
  for (Kernels choice : choices()) {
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
      EXPECT_EQ(steps[0].label.find("float16 weights") != std::string::npos,
                p.half_weights && vector_path(resolved(choice)) &&
                    (!p.half_on_avx2_only || resolved(choice) == Kernels::avx2))
          << what << steps[0].label;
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
  // The vector kernels give bit for bit what the kernel they replace gives
  // (for windows of up to 25 taps, the ones XNNPACK runs as depthwise
  // kernels; our models have no larger ones).
  if (p.k <= 5) {
    for (Kernels path : {Kernels::avx512, Kernels::avx2}) {
      if (!results.count(path)) continue;
      const Kernels before = replaced(p);
      if (before == path) continue;
      EXPECT_EQ(results[path], results[before])
          << name_of(p) << ": " << kernels_name(path) << " differs from " << kernels_name(before);
    }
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
                             // The pixels left at a row's end with no padded column
                             // (a window wholly inside, on the path of the edge pixels).
                             ConvCase{true, 7, 19, 8, 0, 3, 1, s::VALID, s::ACT_RELU},
                             ConvCase{true, 5, 15, 24, 0, 3, 1, s::VALID, s::ACT_NONE},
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
                             // Windows on one or two output pixels (the heads): many
                             // panels a tile, a last half panel, and float16 weights
                             // read as such (1404 outputs of 3x3x32).
                             ConvCase{false, 3, 3, 32, 300, 3, 1, s::VALID, s::ACT_NONE},
                             ConvCase{false, 3, 4, 16, 200, 3, 1, s::VALID, s::ACT_RELU6},
                             ConvCase{false, 2, 2, 48, 117, 2, 1, s::VALID, s::ACT_NONE},
                             ConvCase{false, 3, 3, 32, 1404, 3, 1, s::VALID, s::ACT_NONE, true},
                             // The pose heads' 2x2 window to 195 outputs (0.6 MiB of
                             // weights).
                             ConvCase{false, 2, 2, 192, 195, 2, 1, s::VALID, s::ACT_NONE, true,
                                      true},
                             // Weights beyond the second-level cache on few pixels (the
                             // deep blocks): panel pairs outer over tiles of 13 + 12 + 12 +
                             // 12 pixels, an odd last panel of eight channels; 64 pixels in
                             // five tiles, a partial last panel of a pair.
                             ConvCase{false, 7, 7, 512, 520, 1, 1, s::VALID, s::ACT_RELU6},
                             ConvCase{false, 8, 8, 256, 1080, 1, 1, s::VALID, s::ACT_NONE},
                             // The same with float16 weights, read as such (bit for bit
                             // as XNNPACK with float32 ones): panel pairs outer, by
                             // channels at three threads; one tile of nine pixels; 256
                             // pixels whose inputs leave tiles outer; pixel pairs sharing
                             // the vector of 16 n + 8 outputs (n = 1, 2, 3), an odd pixel
                             // count leaving one alone.
                             ConvCase{false, 7, 7, 512, 520, 1, 1, s::VALID, s::ACT_RELU6, true},
                             ConvCase{false, 8, 8, 256, 1080, 1, 1, s::VALID, s::ACT_NONE, true},
                             ConvCase{false, 3, 3, 1024, 200, 1, 1, s::VALID, s::ACT_RELU, true},
                             ConvCase{false, 16, 16, 640, 320, 1, 1, s::VALID, s::ACT_NONE, true},
                             ConvCase{false, 3, 3, 6144, 24, 1, 1, s::VALID, s::ACT_NONE, true},
                             ConvCase{false, 5, 5, 4096, 40, 1, 1, s::VALID, s::ACT_RELU6, true},
                             ConvCase{false, 5, 3, 3072, 56, 1, 1, s::VALID, s::ACT_RELU, true},
                             ConvCase{true, 28, 28, 520, 0, 3, 1, s::SAME, s::ACT_RELU},
                             ConvCase{true, 18, 18, 1040, 0, 3, 1, s::SAME, s::ACT_RELU}),
                         [](const auto& info) { return name_of(info.param); });

struct PreluCase {
  const char* name;
  ConvCase conv;
  // The PRELU's slopes: one a channel (float32, or float16 that a
  // DEQUANTIZE turns into float32), or one a value (never folded).
  enum Slopes { f32, f16, every_value } slopes = f32;
  bool folds = true;  // under the AVX-512 choice
};

const PreluCase kPrelu[] = {
    // Depthwise: window rows outer (16 channels), two pixels a vector (8),
    // pixel pairs in three vectors (24), window columns outer with a masked
    // tail (40), 5x5 at stride 2, one pixel at a time (7x7).
    {"dw16_3x3", {true, 9, 21, 16, 0, 3, 1, s::SAME, s::ACT_NONE}},
    {"dw16_3x3_f16_clamped",
     {true, 8, 13, 16, 0, 3, 1, s::SAME, s::ACT_RELU_N1_TO_1},
     PreluCase::f16},
    {"dw8_3x3", {true, 7, 37, 8, 0, 3, 1, s::SAME, s::ACT_NONE}},
    {"dw8_5x5", {true, 9, 23, 8, 0, 5, 1, s::SAME, s::ACT_NONE}},
    {"dw24_3x3", {true, 6, 25, 24, 0, 3, 1, s::SAME, s::ACT_NONE}},
    {"dw40_3x3_s2", {true, 13, 19, 40, 0, 3, 2, s::SAME, s::ACT_NONE}},
    {"dw32_5x5_s2", {true, 12, 15, 32, 0, 5, 2, s::SAME, s::ACT_NONE}},
    {"dw16_7x7", {true, 9, 10, 16, 0, 7, 1, s::SAME, s::ACT_NONE}},
    // Stems (three channels at stride 2, tiles of their own) and a window
    // on panels, with the columns at the edges.
    {"stem16_3x3", {false, 7, 66, 3, 16, 3, 2, s::SAME, s::ACT_NONE}},
    {"stem24_5x5_f16", {false, 9, 45, 3, 24, 5, 2, s::SAME, s::ACT_NONE}, PreluCase::f16},
    {"stem32_3x3", {false, 6, 50, 3, 32, 3, 2, s::SAME, s::ACT_NONE}},
    {"conv8_to_20_3x3", {false, 7, 9, 8, 20, 3, 1, s::SAME, s::ACT_NONE}},
    // Left a step of its own: slopes that are not one a channel, the 1x1
    // matrix product, the narrow convolution.
    {"dw16_slope_a_value",
     {true, 5, 6, 16, 0, 3, 1, s::SAME, s::ACT_NONE},
     PreluCase::every_value,
     false},
    {"conv_1x1", {false, 5, 7, 16, 24, 1, 1, s::VALID, s::ACT_NONE}, PreluCase::f32, false},
    {"conv_narrow", {false, 6, 7, 8, 2, 3, 1, s::SAME, s::ACT_NONE}, PreluCase::f32, false},
};

// Slopes of both signs (float16 values): 0.25, -0.5, 1.5, 0.125, -2.
constexpr uint16_t kSlopeBits[] = {0x3400, 0xb800, 0x3e00, 0x3000, 0xc000};
constexpr float kSlopes[] = {0.25f, -0.5f, 1.5f, 0.125f, -2.0f};

class TflitePreluConv : public ::testing::TestWithParam<PreluCase> {};

// x -> convolution -> PRELU; with `keep` the convolution's output is also a
// graph output, so the PRELU stays a step of its own.
std::vector<uint8_t> prelu_conv_model(const PreluCase& pc, bool keep, int oh, int ow,
                                      const std::vector<float>& wt,
                                      const std::vector<float>& bias) {
  const ConvCase& p = pc.conv;
  const int oc = p.depthwise ? p.c : p.oc;
  TinyModel t;
  const auto [tx, ty] = add_conv(t, p, oh, ow, wt, bias);
  const size_t per = pc.slopes == PreluCase::every_value ? static_cast<size_t>(oh) * ow * oc
                                                         : static_cast<size_t>(oc);
  std::vector<float> f(per);
  std::vector<uint16_t> h(per);
  for (size_t i = 0; i < per; ++i) f[i] = kSlopes[i % 5], h[i] = kSlopeBits[i % 5];
  int alpha;
  if (pc.slopes == PreluCase::f16) {
    const int half = t.constant("slopes16", {1, 1, oc}, h, 1);
    alpha = t.tensor("slopes", {1, 1, oc});
    t.op(s::DEQUANTIZE, {half}, {alpha});
  } else if (pc.slopes == PreluCase::every_value) {
    alpha = t.floats("slopes", {1, oh, ow, oc}, f);
  } else {
    alpha = t.floats("slopes", {1, 1, oc}, f);
  }
  const int tp = t.tensor("prelu", {1, oh, ow, oc});
  t.op(s::PRELU, {ty, alpha}, {tp});
  t.inputs = {tx};
  t.outputs = {tp};
  if (keep) t.outputs.push_back(ty);
  return t.build();
}

TEST_P(TflitePreluConv, MatchesThePreluOfItsOwn) {
  const PreluCase pc = GetParam();
  const ConvCase& p = pc.conv;
  const int oc = p.depthwise ? p.c : p.oc;
  const int wc = p.depthwise ? 1 : p.c;
  std::mt19937 rng(static_cast<unsigned>(p.h * 31 + p.c * 5 + p.k));
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(static_cast<size_t>(p.h) * p.w * p.c),
      wt(static_cast<size_t>(oc) * p.k * p.k * wc), bias(static_cast<size_t>(oc));
  for (float& v : x) v = u(rng);
  for (float& v : wt) v = u(rng);
  for (float& v : bias) v = u(rng);
  // Signed zeros out: the input's first k rows are +0.0, and output
  // channel 1 has bias -0.0 and only negative weights, so its outputs there
  // are -0.0 (a -0.0 takes its slope, -0.5: +0.0).
  std::fill(x.begin(), x.begin() + p.k * p.w * p.c, 0.0f);
  bias[1] = -0.0f;
  for (size_t i = 0; i < wt.size(); ++i) {
    const size_t o = p.depthwise ? i % static_cast<size_t>(oc) : i / (wt.size() / oc);
    if (o == 1) wt[i] = -std::fabs(wt[i]) - 0.01f;
  }
  const int oh =
      p.padding == s::SAME ? (p.h + p.stride - 1) / p.stride : (p.h - p.k) / p.stride + 1;
  const int ow =
      p.padding == s::SAME ? (p.w + p.stride - 1) / p.stride : (p.w - p.k) / p.stride + 1;
  const size_t n = static_cast<size_t>(oh) * ow * oc;
  std::map<Kernels, std::vector<float>> results;
  for (Kernels choice : choices()) {
    for (int threads : {1, 3}) {
      const std::string what = std::string(pc.name) + " kernels " + kernels_name(choice) +
                               " threads " + std::to_string(threads);
      const InterpreterOptions opt{threads, choice};
      auto folded =
          Interpreter::from_buffer(prelu_conv_model(pc, false, oh, ow, wt, bias), opt, what);
      auto kept = Interpreter::from_buffer(prelu_conv_model(pc, true, oh, ow, wt, bias), opt, what);
      for (Interpreter* m : {folded.get(), kept.get()}) {
        std::copy(x.begin(), x.end(), m->input_data(0));
        m->invoke();
      }
      bool prelu_step = false;
      for (const StepProfile& sp : folded->profile(1)) {
        prelu_step = prelu_step || sp.label.rfind("PRELU", 0) == 0;
      }
      const bool own = own_kernel(p, resolved(choice)) &&
                       (p.depthwise || kernels::own_conv(isa_of(resolved(choice))));
      EXPECT_EQ(!prelu_step, pc.folds && own) << what;
      const float* got = folded->output_data(0);
      ASSERT_TRUE(std::memcmp(got, kept->output_data(0), n * sizeof(float)) == 0) << what;
      // Our PRELU of the kept convolution's output (XNNPACK's PRELU and our
      // broadcasting one keep a -0.0 as it is, so there only the folded and
      // the kept model are compared, and under XNNPACK the convolution, below).
      const float* y = kept->output_data(1);
      std::vector<float> want(n);
      size_t negative_zeros = 0;
      for (size_t i = 0; i < n; ++i) {
        const float slope = kSlopes[(pc.slopes == PreluCase::every_value ? i : i % oc) % 5];
        want[i] = std::signbit(y[i]) ? y[i] * slope : y[i];
        negative_zeros += y[i] == 0.0f && std::signbit(y[i]);
        if (choice == Kernels::xnnpack || pc.slopes == PreluCase::every_value) continue;
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
            << what << " element " << i << ": " << got[i] << " from " << y[i];
      }
      if (pc.folds) {
        EXPECT_GE(negative_zeros, static_cast<size_t>(ow)) << what;
      }
      if (threads == 1) {
        results[choice] = want;
      } else {
        EXPECT_EQ(std::memcmp(want.data(), results[choice].data(), n * sizeof(float)), 0)
            << what << ": differs from one thread";
      }
    }
  }
  // Folded, the vector kernels still give what the kernels they replaced
  // give, with our PRELU after them.
  for (Kernels path : {Kernels::avx512, Kernels::avx2}) {
    const Kernels before = replaced(p);
    if (!results.count(path) || before == path) continue;
    EXPECT_EQ(std::memcmp(results[path].data(), results[before].data(), n * sizeof(float)), 0)
        << pc.name << ": " << kernels_name(path) << " differs from " << kernels_name(before);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TflitePreluConv, ::testing::ValuesIn(kPrelu),
                         [](const auto& info) { return std::string(info.param.name); });

// Wide steps on several threads run by chunks of output channels: each
// chunk applies the slopes of its own channels, as the whole rows do.
TEST(TflitePreluConv, ChannelChunksApplyTheirOwnSlopes) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  // The paths that run parts of the channels: depthwise (AVX-512) and windowed.
  const std::pair<kernels::Isa, bool> paths[] = {
      {kernels::Isa::avx512, true}, {kernels::Isa::avx512, false}, {kernels::Isa::avx2, false}};
  for (const auto& path : paths) {
    const kernels::Isa isa = path.first;
    const bool dw = path.second;
    if (!kernels::cpu_has(isa) || !(dw || kernels::own_conv(isa))) continue;
    const int ic = dw ? 200 : 24, oc = dw ? 200 : 100, k = 3;
    kernels::ConvGeometry g{1, 6, 7, ic, 6, 7, oc, k, k, 1, 1, 1, 1, -INFINITY, INFINITY};
    g.isa = isa;
    std::vector<float> x(static_cast<size_t>(6) * 7 * ic), bias(static_cast<size_t>(oc)),
        slopes(static_cast<size_t>(oc));
    std::vector<float> w(static_cast<size_t>(dw ? k * k * ic : oc * k * k * ic));
    for (float& v : x) v = u(rng);
    for (float& v : w) v = u(rng);
    for (float& v : bias) v = u(rng);
    for (size_t i = 0; i < slopes.size(); ++i) slopes[i] = kSlopes[i % 5] * (1 + 0.01f * i);
    const size_t packed_floats = kernels::pointwise_packed_floats(k * k * ic, oc);
    float* packed = static_cast<float*>(std::aligned_alloc(64, (packed_floats * 4 + 63) / 64 * 64));
    if (!dw) kernels::pack_pointwise(w.data(), k * k * ic, oc, packed);
    const size_t n = static_cast<size_t>(6) * 7 * oc;
    std::vector<float> plain(n), whole(n), parts(n, 1234.0f);
    auto rows = [&](const kernels::ConvGeometry& geo, float* out) {
      if (dw) {
        kernels::depthwise_rows(geo, x.data(), w.data(), bias.data(), out, isa, 0, 6);
      } else {
        kernels::conv_rows(geo, x.data(), packed, bias.data(), out, 0, 6);
      }
    };
    rows(g, plain.data());
    g.prelu = slopes.data();
    rows(g, whole.data());
    for (int c0 = 0; c0 < oc; c0 += kernels::kChannelChunk) {
      const int c1 = std::min(oc, c0 + kernels::kChannelChunk);
      if (dw) {
        kernels::depthwise_part(g, x.data(), w.data(), bias.data(), parts.data(), 0, 6, c0, c1);
      } else {
        kernels::conv_part(g, x.data(), packed, bias.data(), parts.data(), 0, 6, c0, c1);
      }
    }
    std::free(packed);
    const std::string what = std::string(kernels::isa_name(isa)) + (dw ? " depthwise" : "");
    for (size_t i = 0; i < n; ++i) {
      const float want =
          std::signbit(plain[i]) ? plain[i] * slopes[i % static_cast<size_t>(oc)] : plain[i];
      ASSERT_EQ(std::memcmp(&whole[i], &want, sizeof(float)), 0) << what << " element " << i;
      ASSERT_EQ(std::memcmp(&parts[i], &want, sizeof(float)), 0) << what << " element " << i;
    }
  }
}

}  // namespace
}  // namespace vision::tflite
