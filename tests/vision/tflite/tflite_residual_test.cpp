// A residual ADD folded into the own 1x1 convolution whose output it alone
// reads: the same values bit for bit as XNNPACK's convolution and a
// separate ADD, at one and three threads, and no folding where the
// convolution's output has another reader or the ADD's other input is
// written after the convolution. The ADD's other input may be a zero PAD
// of the channels (the face models' blocks): the convolution reads the
// shorter tensor and adds +0.0 for the missing channels, so an output of
// -0.0 there still becomes +0.0 as the separate ADD makes it. A PRELU that
// alone reads the sum is applied by the ADD, or by the 1x1 that took it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "tests/vision/tflite/tflite_test_model.h"
#include "vision/tflite/float_buffer.h"
#include "vision/tflite/interpreter.h"
#include "vision/tflite/kernels.h"

namespace vision::tflite {
namespace {

namespace s = schema;
using testing::fb_table;
using testing::TinyModel;

struct ResidualCase {
  const char* name;
  int h, w, c, oc;
  int conv_act, add_act;
  bool conv_first;      // the convolution's output is the ADD's input 0
  bool relu_after;      // a RELU after the ADD (folded into it)
  bool conv_is_output;  // the convolution's output is also a graph output
  bool other_later;     // the ADD's other input is computed after the convolution
  bool folds;
  int res_c = 0;              // channels of the other input before a zero PAD to oc; 0: no PAD
  bool prelu_after = false;   // a PRELU after the ADD
  bool half_weights = false;  // weights all float16 values: the deep 1x1s read them as such
};

const ResidualCase kCases[] = {
    {"plain", 9, 11, 24, 40, s::ACT_NONE, s::ACT_NONE, true, false, false, false, true},
    {"swapped_relu6", 16, 16, 8, 8, s::ACT_RELU6, s::ACT_RELU, false, false, false, false, true},
    {"relu_after", 7, 5, 36, 17, s::ACT_NONE, s::ACT_NONE, true, true, false, false, true},
    {"wide", 3, 64, 96, 33, s::ACT_RELU, s::ACT_NONE, true, false, false, false, true},
    // 24 outputs, an odd number of pixels (pairs and one alone).
    {"pairs_24", 5, 7, 40, 24, s::ACT_RELU6, s::ACT_NONE, true, true, false, false, true},
    {"conv_is_output", 8, 8, 16, 16, s::ACT_NONE, s::ACT_NONE, true, false, true, false, false},
    {"other_later", 8, 8, 16, 16, s::ACT_NONE, s::ACT_NONE, true, false, false, true, false},
    // A PRELU after an ADD of one shape: applied by the 1x1 as it stores
    // (16 to 16 by whole tiles and a short one, eight outputs, pixel pairs
    // of 24, one and two pairs of panels), or by the ADD where that does
    // not fold.
    {"prelu_after", 6, 6, 16, 16, s::ACT_NONE, s::ACT_NONE, true, false, false, false, true, 0,
     true},
    // The PRELU folded into an ADD that stays a step of its own.
    {"prelu_conv_is_output_24", 5, 7, 16, 24, s::ACT_RELU6, s::ACT_NONE, true, false, true, false,
     false, 0, true},
    {"prelu_other_later_32", 4, 6, 16, 32, s::ACT_NONE, s::ACT_NONE, false, false, false, true,
     false, 0, true},
    {"prelu_after_8", 5, 7, 16, 8, s::ACT_RELU6, s::ACT_NONE, false, false, false, false, true, 0,
     true},
    {"prelu_after_pairs_24", 5, 7, 40, 24, s::ACT_NONE, s::ACT_RELU, true, false, false, false,
     true, 0, true},
    {"prelu_after_32", 7, 9, 32, 32, s::ACT_NONE, s::ACT_NONE, true, false, false, false, true, 0,
     true},
    {"prelu_after_64", 4, 9, 32, 64, s::ACT_NONE, s::ACT_NONE, false, false, false, false, true, 0,
     true},
    {"prelu_other_later", 8, 8, 16, 16, s::ACT_NONE, s::ACT_NONE, true, false, false, true, false,
     0, true},
    // The other input a zero PAD of the channels: panels with a tail of 12
    // (24 -> 28), pairs of pixels (32 -> 36, 16 -> 24, an odd number of
    // pixels), eight outputs, six panels by pairs of panels.
    {"pad_24_to_28", 9, 11, 24, 28, s::ACT_NONE, s::ACT_NONE, true, false, false, false, true, 24},
    {"pad_32_to_36", 5, 7, 32, 36, s::ACT_NONE, s::ACT_NONE, false, false, false, false, true, 32},
    {"pad_16_to_24", 3, 5, 16, 24, s::ACT_NONE, s::ACT_NONE, true, false, false, false, true, 16},
    {"pad_4_to_8_relu6", 4, 5, 8, 8, s::ACT_RELU6, s::ACT_RELU, false, false, false, false, true,
     4},
    {"pad_88_to_96_relu_after", 3, 8, 88, 96, s::ACT_NONE, s::ACT_NONE, true, true, false, false,
     true, 88},
    {"pad_conv_is_output", 4, 4, 24, 28, s::ACT_NONE, s::ACT_NONE, true, false, true, false, false,
     24},
    {"pad_other_later", 4, 4, 24, 28, s::ACT_NONE, s::ACT_NONE, true, false, false, true, false,
     24},
    {"pad_prelu_after", 4, 4, 24, 28, s::ACT_NONE, s::ACT_NONE, true, false, false, false, true, 24,
     true},
    {"pad_prelu_pairs", 5, 7, 32, 36, s::ACT_RELU6, s::ACT_NONE, false, false, false, false, true,
     32, true},
    {"pad_prelu_32_to_64", 3, 10, 16, 64, s::ACT_NONE, s::ACT_NONE, true, false, false, false, true,
     32, true},
    // Weights beyond the second-level cache on 49 pixels: the residual,
    // the PRELU and the PAD's missing channels under panel pairs outer.
    {"deep_panels_outer", 7, 7, 480, 560, s::ACT_NONE, s::ACT_RELU6, true, false, false, false,
     true, 0, true},
    {"deep_pad_panels_outer", 7, 7, 520, 520, s::ACT_NONE, s::ACT_NONE, false, false, false, false,
     true, 504},
    // The same and the other ways through a band with float16 weights:
    // tiles outer (256 pixels of many inputs), pixel pairs of 40 outputs.
    {"f16_deep_panels_outer", 7, 7, 480, 560, s::ACT_NONE, s::ACT_RELU6, true, false, false, false,
     true, 0, true, true},
    {"f16_deep_pad_panels_outer", 7, 7, 520, 520, s::ACT_NONE, s::ACT_NONE, false, false, false,
     false, true, 504, false, true},
    {"f16_tiles_outer_prelu", 16, 16, 640, 320, s::ACT_RELU, s::ACT_NONE, true, false, false, false,
     true, 0, true, true},
    {"f16_pairs_40_pad_prelu", 5, 5, 4096, 40, s::ACT_NONE, s::ACT_NONE, false, false, false, false,
     true, 36, true, true},
    {"f16_pairs_40_relu_after", 5, 5, 4096, 40, s::ACT_RELU6, s::ACT_NONE, true, true, false, false,
     true, 0, false, true},
};

class TfliteResidual : public ::testing::TestWithParam<ResidualCase> {};

TEST_P(TfliteResidual, MatchesSeparateAdd) {
  const ResidualCase p = GetParam();
  std::mt19937 rng(static_cast<unsigned>(p.h * 31 + p.oc));
  std::uniform_real_distribution<float> u(-1, 1);
  const int rc = p.res_c > 0 ? p.res_c : p.oc;
  const size_t ny = static_cast<size_t>(p.h) * p.w * p.oc;
  std::vector<float> x(static_cast<size_t>(p.h) * p.w * p.c),
      r(static_cast<size_t>(p.h) * p.w * rc), wt(static_cast<size_t>(p.oc) * p.c),
      bias(static_cast<size_t>(p.oc));
  for (auto* v : {&x, &r, &wt, &bias}) {
    for (float& f : *v) f = u(rng);
  }
  if (p.half_weights) {
    for (float& f : wt) f = std::round(f * 1024) / 1024;
  }
  if (p.res_c > 0) {
    // The last output channel (one the PAD fills with zeros) is -0.0 on
    // the first row: -0.0 weights against positive inputs, a -0.0 bias.
    for (int k = 0; k < p.c; ++k) wt[static_cast<size_t>(p.oc - 1) * p.c + k] = -0.0f;
    bias[static_cast<size_t>(p.oc - 1)] = -0.0f;
    for (size_t i = 0; i < static_cast<size_t>(p.w) * p.c; ++i) x[i] = std::fabs(x[i]);
  }
  TinyModel t;
  const int tx = t.tensor("x", {1, p.h, p.w, p.c});
  const int tr = t.tensor("r", {1, p.h, p.w, rc});
  int other = tr;
  const int tw = t.floats("w", {p.oc, 1, 1, p.c}, wt);
  const int tb = t.floats("b", {p.oc}, bias);
  const int ty = t.tensor("conv", {1, p.h, p.w, p.oc});
  const int tsum = t.tensor("sum", {1, p.h, p.w, p.oc});
  auto co = fb_table();
  co->set<int8_t>(0, static_cast<int8_t>(s::SAME))
      .set<int32_t>(1, 1)
      .set<int32_t>(2, 1)
      .set<int8_t>(3, static_cast<int8_t>(p.conv_act));
  t.op(s::CONV_2D, {tx, tw, tb}, {ty}, s::Conv2DOptions, co);
  if (p.other_later) {
    other = t.tensor("rr", {1, p.h, p.w, rc});
    t.op(s::MUL, {tr, tr}, {other});
  }
  if (p.res_c > 0) {
    const int tp = t.ints("paddings", {4, 2}, {0, 0, 0, 0, 0, 0, 0, p.oc - rc});
    const int padded = t.tensor("padded", {1, p.h, p.w, p.oc});
    t.op(s::PAD, {other, tp}, {padded});
    other = padded;
  }
  auto ao = fb_table();
  ao->set<int8_t>(0, static_cast<int8_t>(p.add_act));
  t.op(s::ADD, p.conv_first ? std::vector<int>{ty, other} : std::vector<int>{other, ty}, {tsum},
       s::AddOptions, ao);
  int out = tsum;
  if (p.relu_after) {
    out = t.tensor("relu", {1, p.h, p.w, p.oc});
    t.op(s::RELU, {tsum}, {out});
  }
  if (p.prelu_after) {
    std::vector<float> slopes(static_cast<size_t>(p.oc));
    for (float& f : slopes) f = u(rng);
    const int alpha = t.floats("slopes", {1, 1, p.oc}, slopes);
    const int prelu = t.tensor("prelu", {1, p.h, p.w, p.oc});
    t.op(s::PRELU, {out, alpha}, {prelu});
    out = prelu;
  }
  t.inputs = {tx, tr};
  t.outputs = {out};
  if (p.conv_is_output) t.outputs.push_back(ty);

  std::vector<float> want;
  // Under the portable choice the convolution is XNNPACK's and the ADD
  // ours, with the PRELU folded into it all the same.
  for (Kernels choice : {Kernels::xnnpack, Kernels::avx512, Kernels::avx2, Kernels::portable}) {
    if (choice == Kernels::avx512 && !kernels::cpu_has(kernels::Isa::avx512)) continue;
    if (choice == Kernels::avx2 && !kernels::cpu_has(kernels::Isa::avx2)) continue;
    const bool own = kernels::own_pointwise(kernels::conv_isa(choice));
    for (int threads : {1, 3}) {
      const std::string what = std::string(p.name) + " kernels " + kernels_name(choice) +
                               " threads " + std::to_string(threads);
      auto m = Interpreter::from_buffer(t.build(), InterpreterOptions{threads, choice}, what);
      std::copy(x.begin(), x.end(), m->input_data(0));
      std::copy(r.begin(), r.end(), m->input_data(1));
      m->invoke();
      const std::vector<float> got(m->output_data(0), m->output_data(0) + ny);
      if (want.empty()) {
        want = got;
        continue;
      }
      bool folded = false, prelu_step = false, half = false;
      for (const auto& st : m->profile(1)) {
        folded = folded || st.label.find("+ ADD") != std::string::npos;
        half = half || st.label.find("float16 weights") != std::string::npos;
        prelu_step = prelu_step || st.label.rfind("PRELU", 0) == 0;
      }
      EXPECT_EQ(folded, p.folds && own) << what;
      EXPECT_EQ(half, p.half_weights && own) << what;
      // The PRELU is no step of its own: the ADD applies it, or the 1x1.
      if (p.prelu_after && !p.relu_after) {
        EXPECT_EQ(prelu_step, choice == Kernels::xnnpack) << what;
      }
      size_t off = 0;
      for (size_t i = 0; i < want.size(); ++i) off += std::memcmp(&got[i], &want[i], 4) != 0;
      EXPECT_EQ(off, 0u) << what << ": values that differ from the separate ADD (bit for bit)";
      if (p.res_c > 0) {
        // -0.0 + 0.0 where the PAD added its zeros.
        EXPECT_FALSE(std::signbit(got[static_cast<size_t>(p.oc - 1)])) << what;
      }
      if (p.conv_is_output) {
        // The convolution's own output is still written.
        auto ref =
            Interpreter::from_buffer(t.build(), InterpreterOptions{1, Kernels::xnnpack}, what);
        std::copy(x.begin(), x.end(), ref->input_data(0));
        std::copy(r.begin(), r.end(), ref->input_data(1));
        ref->invoke();
        EXPECT_TRUE(std::equal(ref->output_data(1), ref->output_data(1) + ny, m->output_data(1)))
            << what;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TfliteResidual, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the 1x1 takes in the ADD, it writes the sum instead of its own
// output: that output takes no memory, so between the two convolutions only
// the sum does (two tensors where the ADD is a step of its own), and the
// result is the separate ADD's bit for bit.
TEST(TfliteResidualMemory, TheFoldedConvolutionsOwnOutputTakesNoMemory) {
  if (!kernels::cpu_has(kernels::Isa::avx2)) GTEST_SKIP() << "the 1x1 kernel needs AVX2";
  const int h = 6, w = 10, c = 16;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(static_cast<size_t>(h) * w * c), wt(static_cast<size_t>(c) * c),
      bias(static_cast<size_t>(c));
  for (auto* v : {&x, &wt, &bias}) {
    for (float& f : *v) f = u(rng);
  }
  TinyModel t;
  const int tx = t.tensor("x", {1, h, w, c});
  const int tw = t.floats("w", {c, 1, 1, c}, wt);
  const int tb = t.floats("b", {c}, bias);
  const int ty = t.tensor("conv", {1, h, w, c});
  const int tsum = t.tensor("sum", {1, h, w, c});
  const int tout = t.tensor("out", {1, h, w, c});
  auto co = [] {
    auto o = fb_table();
    o->set<int8_t>(0, static_cast<int8_t>(s::SAME)).set<int32_t>(1, 1).set<int32_t>(2, 1);
    return o;
  };
  t.op(s::CONV_2D, {tx, tw, tb}, {ty}, s::Conv2DOptions, co());
  t.op(s::ADD, {ty, tx}, {tsum}, s::AddOptions, fb_table());
  t.op(s::CONV_2D, {tsum, tw, tb}, {tout}, s::Conv2DOptions, co());
  t.inputs = {tx};
  t.outputs = {tout};
  const size_t one = padded_floats(static_cast<size_t>(h) * w * c) * sizeof(float);
  std::vector<float> want;
  for (Kernels choice : {Kernels::xnnpack, Kernels::avx512, Kernels::avx2}) {
    if (choice != Kernels::xnnpack && !kernels::cpu_has(kernels::conv_isa(choice))) continue;
    auto m = Interpreter::from_buffer(t.build(), InterpreterOptions{1, choice}, "fold memory");
    EXPECT_EQ(m->arena_bytes(), choice == Kernels::xnnpack ? 2 * one : one) << kernels_name(choice);
    std::copy(x.begin(), x.end(), m->input_data(0));
    m->invoke();
    const std::vector<float> got(m->output_data(0), m->output_data(0) + x.size());
    if (want.empty()) {
      want = got;
    } else {
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    }
  }
}

}  // namespace
}  // namespace vision::tflite
