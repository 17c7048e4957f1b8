// Operators on tiny hand-made models, with hand-computed results; chiefly
// the operators and option settings the reference models do not exercise.
// Our element-wise operators on tensors of one shape against XNNPACK's, bit
// for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/vision/tflite/tflite_test_cases.h"
#include "vision/tflite/interpreter.h"
#include "vision/tflite/kernels.h"

namespace vision::tflite {
namespace {

namespace s = schema;
using testing::Case;
using testing::TinyModel;

class TfliteOps : public ::testing::TestWithParam<Case> {};

// Our own kernels on every path this CPU has.
std::vector<Kernels> own_choices() {
  // The portable path needs no CPU check, so loops over this list run at least once. XNNPACK is
  // left out; tests that want it as the reference put it in front themselves.
  std::vector<Kernels> v{Kernels::portable};
  if (kernels::cpu_has(kernels::Isa::avx2)) v.push_back(Kernels::avx2);
  if (kernels::cpu_has(kernels::Isa::avx512)) v.push_back(Kernels::avx512);
  return v;
}

TEST_P(TfliteOps, ComputesExpectedValues) {
  const Case& c = GetParam();
  auto m = Interpreter::from_buffer(c.model.build(), 1, c.name);
  ASSERT_EQ(m->input_count(), c.inputs.size());
  for (size_t k = 0; k < c.inputs.size(); ++k) {
    // The counts are asserted before the copy because std::copy checks no bounds: a case with too
    // many values would write past the input tensor.
    ASSERT_EQ(m->input_info(k).element_count(), c.inputs[k].size());
    std::copy(c.inputs[k].begin(), c.inputs[k].end(), m->input_data(k));
  }
  m->invoke();
  ASSERT_EQ(m->output_info(0).shape, c.expected_shape);
  // Also a bounds check, for the loop that reads the output by the expected count.
  ASSERT_EQ(m->output_info(0).element_count(), c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) {
    // An absolute tolerance, so large expected values get no extra slack, and a NaN on either side
    // fails.
    EXPECT_NEAR(m->output_data(0)[i], c.expected[i], 1e-5f) << c.name << " element " << i;
  }
}

// The case name becomes part of the test name, so it must be unique and hold just letters, digits
// and underscores, or GoogleTest refuses it.
INSTANTIATE_TEST_SUITE_P(Cases, TfliteOps, ::testing::ValuesIn(testing::op_cases()),
                         [](const auto& info) { return info.param.name; });

struct ElementwiseCase {
  const char* name;
  int code;
  std::vector<int> shape;
  int act;
};

// The sizes matter for the tails: the first case has 504 floats, seven runs of 64 and then 56,
// which is three vectors of 16 and 8 left over. The div case has 30, one such vector and 14 more.
const ElementwiseCase kElementwise[] = {
    // 3 x 7 x 24 floats a row: runs of 64 and a last vector half full.
    {"add", s::ADD, {1, 3, 7, 24}, s::ACT_NONE},
    {"add_relu6", s::ADD, {2, 5, 3, 8}, s::ACT_RELU6},
    {"sub_relu", s::SUB, {1, 4, 9, 16}, s::ACT_RELU},
    {"mul", s::MUL, {1, 6, 5, 40}, s::ACT_NONE},
    {"div", s::DIV, {1, 2, 3, 5}, s::ACT_NONE},
};

TEST(TfliteElementwise, OwnKernelGivesXnnpackResult) {
  // XNNPACK has to stay first: the first result computed becomes the reference for the later ones.
  std::vector<Kernels> choices{Kernels::xnnpack};
  for (Kernels k : own_choices()) choices.push_back(k);
  for (const ElementwiseCase& p : kElementwise) {
    TinyModel t;
    const int a = t.tensor("a", p.shape);
    const int b = t.tensor("b", p.shape);
    const int y = t.tensor("y", p.shape);
    // The options type must match the operator code. Any code not named here falls through to
    // DivOptions, so a new operator in the table needs its own branch.
    const int options = p.code == s::ADD   ? s::AddOptions
                        : p.code == s::SUB ? s::SubOptions
                        : p.code == s::MUL ? s::MulOptions
                                           : s::DivOptions;
    auto o = testing::fb_table();
    // Field 0 of these four options tables is the fused activation, stored as one byte.
    o->set<int8_t>(0, static_cast<int8_t>(p.act));
    t.op(p.code, {a, b}, {y}, options, o);
    t.inputs = {a, b};
    t.outputs = {y};
    size_t n = 1;
    for (int d : p.shape) n *= static_cast<size_t>(d);
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> u(-8, 8);
    std::vector<float> va(n), vb(n);
    for (size_t i = 0; i < n; ++i) {
      // Zeros of both signs meet at chosen places. Element 0 is -0.0 with 0.0, which adds to +0.0,
      // multiplies to -0.0 and divides to NaN; in the div case element 13 divides by 0.0 and
      // element 17 by -0.0, giving infinities whose signs must match too.
      va[i] = i % 11 == 0 ? -0.0f : u(rng);
      vb[i] = i % 13 == 0 ? 0.0f : i % 17 == 0 ? -0.0f : u(rng);
    }
    std::vector<float> want;
    for (Kernels k : choices) {
      // Three threads split the work into bands, so a kernel also starts and ends away from the
      // tensor's own ends. The reference comes from one thread, which means XNNPACK on three
      // threads is compared as well.
      for (int threads : {1, 3}) {
        auto m = Interpreter::from_buffer(t.build(), InterpreterOptions{threads, k}, p.name);
        std::copy(va.begin(), va.end(), m->input_data(0));
        std::copy(vb.begin(), vb.end(), m->input_data(1));
        m->invoke();
        // Copied out, because the interpreter that owns the output is gone at the end of this pass
        // while want lives on.
        const std::vector<float> got(m->output_data(0), m->output_data(0) + n);
        // An empty want marks the first pass; n is above zero in each case, so this is taken once
        // per case.
        if (want.empty()) {
          want = got;
          continue;
        }
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
              << p.name << " " << kernels_name(k) << " threads " << threads << " element " << i
              << ": " << got[i] << " vs " << want[i];
        }
      }
    }
  }
}

// A tensor and one value per pixel for all its channels (either input),
// against XNNPACK's broadcasting operators.
struct PixelBroadcastCase {
  const char* name;
  int code;
  std::vector<int> full;
  bool pixel_first;  // the one-value-a-pixel tensor is input 0
  int act;
};

// SUB and DIV have the pixel tensor first, so a kernel that swaps its operands to broadcast gives
// a wrong result there. The channel counts 20, 24 and 40 leave 4, 8 and 8 floats after whole
// vectors of 16; 64 leaves none.
const PixelBroadcastCase kPixelBroadcast[] = {
    {"mul_64", s::MUL, {1, 1, 97, 64}, true, s::ACT_NONE},
    {"squared_difference_64", s::SQUARED_DIFFERENCE, {1, 1, 97, 64}, false, s::ACT_NONE},
    {"sub_first_24_relu", s::SUB, {1, 3, 5, 24}, true, s::ACT_RELU},
    {"add_20_relu6", s::ADD, {2, 3, 7, 20}, false, s::ACT_RELU6},
    {"div_first_40", s::DIV, {1, 2, 9, 40}, true, s::ACT_NONE},
};

TEST(TfliteElementwise, OneValueAPixelGivesXnnpackResult) {
  for (const PixelBroadcastCase& p : kPixelBroadcast) {
    std::vector<int> pixel = p.full;
    // Size 1 in the channel dim is what makes the operator broadcast: {2, 3, 7, 20} pairs with {2,
    // 3, 7, 1}, 840 values against 42.
    pixel.back() = 1;
    TinyModel t;
    const int a = t.tensor("a", p.pixel_first ? pixel : p.full);
    const int b = t.tensor("b", p.pixel_first ? p.full : pixel);
    const int y = t.tensor("y", p.full);
    const int options = p.code == s::ADD   ? s::AddOptions
                        : p.code == s::SUB ? s::SubOptions
                        : p.code == s::MUL ? s::MulOptions
                        : p.code == s::DIV ? s::DivOptions
                                           : s::SquaredDifferenceOptions;
    auto o = testing::fb_table();
    // SquaredDifferenceOptions has no activation field, so its table stays empty and act is not
    // used for that case.
    if (p.code != s::SQUARED_DIFFERENCE) o->set<int8_t>(0, static_cast<int8_t>(p.act));
    t.op(p.code, {a, b}, {y}, options, o);
    t.inputs = {a, b};
    t.outputs = {y};
    size_t n = 1;
    for (int d : p.full) n *= static_cast<size_t>(d);
    const size_t pixels = n / static_cast<size_t>(p.full.back());
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> u(-8, 8);
    std::vector<float> vf(n), vp(pixels);
    for (size_t i = 0; i < n; ++i) vf[i] = i % 11 == 0 ? -0.0f : u(rng);
    // The periods 5 and 7 put a zero of either sign across whole pixels. With the pixel tensor as
    // the dividend, pixel 0 is 0.0 and meets the -0.0 at its channels 0, 11, 22 and 33, giving
    // NaNs.
    for (size_t i = 0; i < pixels; ++i) vp[i] = i % 5 == 0 ? 0.0f : i % 7 == 0 ? -0.0f : u(rng);
    std::vector<Kernels> choices{Kernels::xnnpack};
    for (Kernels k : own_choices()) choices.push_back(k);
    std::vector<float> want;
    for (Kernels k : choices) {
      for (int threads : {1, 3}) {
        auto m = Interpreter::from_buffer(t.build(), InterpreterOptions{threads, k}, p.name);
        // Operand order follows pixel_first just as the tensor shapes do above; the two must
        // change together, or the copies no longer fit their inputs.
        const std::vector<float>& va = p.pixel_first ? vp : vf;
        const std::vector<float>& vb = p.pixel_first ? vf : vp;
        std::copy(va.begin(), va.end(), m->input_data(0));
        std::copy(vb.begin(), vb.end(), m->input_data(1));
        m->invoke();
        const std::vector<float> got(m->output_data(0), m->output_data(0) + n);
        if (want.empty()) {
          want = got;
          continue;
        }
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
              << p.name << " " << kernels_name(k) << " threads " << threads << " element " << i
              << ": " << got[i] << " vs " << want[i];
        }
      }
    }
  }
}

struct PreluCase {
  const char* name;
  std::vector<int> shape;
};

// Channels that fill whole vectors (one, two, three, four a pixel) and ones
// that do not; pixel counts that leave steps of four vectors unfilled, and
// bands that start inside a step at three threads.
const PreluCase kPrelu[] = {
    {"c16_odd_pixels", {1, 5, 7, 16}},
    {"c32", {1, 4, 9, 32}},
    {"c48", {1, 3, 5, 48}},
    {"c64_two_batches", {2, 3, 3, 64}},
    {"c128", {1, 3, 3, 128}},
    {"c24", {1, 6, 5, 24}},
    {"c8", {1, 2, 11, 8}},
    {"c144", {1, 2, 3, 144}},
};

// Our PRELU takes the slope wherever the sign bit is set (-0.0 and negative
// NaNs too; XNNPACK's operator keeps a -0.0), on every path and band split.
TEST(TflitePrelu, EveryPathTakesTheSlopeWhereTheSignBitIsSet) {
  for (const PreluCase& p : kPrelu) {
    const int c = p.shape.back();
    std::vector<float> slopes(static_cast<size_t>(c));
    for (int i = 0; i < c; ++i) {
      // Each channel gets its own slope, so one taken from a wrong channel shows. The steps of
      // 1/16 are exact in binary: the slopes run from -1.5 through 0 at channel 24 to positive
      // ones in the wider cases.
      slopes[static_cast<size_t>(i)] = 0.0625f * static_cast<float>(i) - 1.5f;
    }
    TinyModel t;
    const int x = t.tensor("x", p.shape);
    const int a = t.floats("alpha", {1, 1, c}, slopes);
    const int y = t.tensor("y", p.shape);
    t.op(s::PRELU, {x, a}, {y});
    t.inputs = {x};
    t.outputs = {y};
    size_t n = 1;
    for (int d : p.shape) n *= static_cast<size_t>(d);
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> u(-8, 8);
    std::vector<float> vx(n), want(n);
    for (size_t i = 0; i < n; ++i) vx[i] = i % 11 == 0 ? -0.0f : i % 13 == 0 ? 0.0f : u(rng);
    // A NaN with its sign bit set, which a test for x < 0 would miss.
    vx[n / 2] = -std::nanf("3");
    for (size_t i = 0; i < n; ++i) {
      // signbit rather than a comparison: in channel 0 a -0.0 becomes -0.0 * -1.5 = +0.0, where x
      // < 0 would let it through unchanged. Channels are the last dim, so i % c is the channel.
      want[i] = std::signbit(vx[i]) ? vx[i] * slopes[i % static_cast<size_t>(c)] : vx[i];
    }
    for (Kernels k : own_choices()) {
      for (int threads : {1, 3}) {
        auto m = Interpreter::from_buffer(t.build(), InterpreterOptions{threads, k}, p.name);
        std::copy(vx.begin(), vx.end(), m->input_data(0));
        m->invoke();
        const float* got = m->output_data(0);
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
              << p.name << " " << kernels_name(k) << " threads " << threads << " element " << i
              << ": " << got[i] << " vs " << want[i];
        }
      }
    }
  }
}

struct ReduceCase {
  const char* name;
  int code;
  std::vector<int> shape;
  // Must be counted from the front and stand next to each other: the test finds them by comparing
  // with d, and splits the shape into one outer, one reduced and one inner part.
  std::vector<int32_t> axes;
};

// Reductions over the pixels of channels that fill whole blocks of four
// vectors, part of one (a last vector partly full), and only part of a
// vector; an outer dim; a reduction ending before the last dim.
const ReduceCase kReduce[] = {
    {"mean_7x7x672", s::MEAN, {1, 7, 7, 672}, {1, 2}},
    {"mean_3x5x88", s::MEAN, {1, 3, 5, 88}, {1, 2}},
    {"sum_two_batches_2x3x20", s::SUM, {2, 2, 3, 20}, {1, 2}},
    {"mean_rows_of_5", s::MEAN, {3, 4, 5}, {1}},
};

// Every channel's sum starts from +0.0 and adds its values in memory
// order, then takes the one scale, on every path: a -0.0 sum stays +0.0, an
// infinity or NaN reaches only its own channel.
TEST(TfliteReduce, EveryPathSumsEachChannelInOrder) {
  for (const ReduceCase& p : kReduce) {
    TinyModel t;
    const int x = t.tensor("x", p.shape);
    const int axes = t.ints("axes", {static_cast<int>(p.axes.size())}, p.axes);
    std::vector<int> out_shape;
    size_t outer = 1, group = 1, inner = 1;
    for (size_t d = 0; d < p.shape.size(); ++d) {
      const bool red =
          std::find(p.axes.begin(), p.axes.end(), static_cast<int32_t>(d)) != p.axes.end();
      const size_t n = static_cast<size_t>(p.shape[d]);
      if (red) {
        group *= n;
      } else {
        out_shape.push_back(p.shape[d]);
        (group > 1 ? inner : outer) *= n;
      }
    }
    const int y = t.tensor("y", out_shape);
    auto o = testing::fb_table();
    // Field 0 is keep_dims; with 0 the reduced dims vanish from the output, which is why out_shape
    // collects the kept ones alone.
    o->set<uint8_t>(0, 0);
    t.op(p.code, {x, axes}, {y}, s::ReducerOptions, o);
    t.inputs = {x};
    t.outputs = {y};
    const size_t n = outer * group * inner;
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> u(-8, 8);
    std::vector<float> vx(n);
    // The factor 1e7 makes the order of the sum visible. Near 8e7 neighbouring floats are 8 apart,
    // so adding 3 there is lost, while the same 3 added to a small partial sum counts; another
    // order gives other bits.
    for (size_t i = 0; i < n; ++i) vx[i] = i % 7 == 0 ? -0.0f : u(rng) * (i % 5 == 0 ? 1e7f : 1);
    // A channel of -0.0 only, and one infinity and one NaN in others.
    for (size_t r = 0; r < group; ++r) vx[r * inner] = -0.0f;
    // Channel 1 gets the infinity in the second pixel and channel 2 the NaN in the last, both in
    // the first outer block. This needs at least three channels and two reduced pixels, or the
    // indices would hit other channels or leave the block.
    if (inner > 2) vx[inner + 1] = INFINITY, vx[(group - 1) * inner + 2] = NAN;
    // The mean multiplies by a rounded reciprocal instead of dividing. For a group of 4 both give
    // the same bits, for 49 the last bit can differ, so a kernel that divides may fail here.
    const float scale = p.code == s::MEAN ? 1.0f / static_cast<float>(group) : 1.0f;
    std::vector<float> want(outer * inner);
    for (size_t a = 0; a < outer; ++a) {
      for (size_t c = 0; c < inner; ++c) {
        float sum = 0.0f;
        // In the 2 x 2 x 3 x 20 case outer, group and inner are 2, 6 and 20: a = 1, r = 2, c = 3
        // reads (6 + 2) * 20 + 3 = 163 and adds to output 23.
        for (size_t r = 0; r < group; ++r) sum += vx[(a * group + r) * inner + c];
        want[a * inner + c] = sum * scale;
      }
    }
    for (Kernels k : own_choices()) {
      auto m = Interpreter::from_buffer(t.build(), InterpreterOptions{1, k}, p.name);
      std::copy(vx.begin(), vx.end(), m->input_data(0));
      m->invoke();
      const float* got = m->output_data(0);
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
            << p.name << " " << kernels_name(k) << " element " << i << ": " << got[i] << " vs "
            << want[i];
      }
    }
  }
}

TEST(TfliteInterpreter, NamesShapesAndIndices) {
  TinyModel t;
  int a = t.tensor("left", {1, 2});
  int b = t.tensor("right", {1, 2});
  int y = t.tensor("sum", {1, 2});
  int z = t.tensor("product", {1, 2});
  t.op(s::ADD, {a, b}, {y});
  t.op(s::MUL, {a, b}, {z});
  t.inputs = {a, b};
  // Listed against the order of the operators on purpose: the indices checked below follow this
  // list, so product is 0 and sum is 1.
  t.outputs = {z, y};
  auto m = Interpreter::from_buffer(t.build());
  EXPECT_EQ(m->input_count(), 2u);
  EXPECT_EQ(m->output_count(), 2u);
  EXPECT_EQ(m->input_index("right"), 1);
  EXPECT_EQ(m->output_index("sum"), 1);
  EXPECT_EQ(m->output_index("product"), 0);
  // An unknown name gives -1, while an index past the end throws.
  EXPECT_EQ(m->input_index("nope"), -1);
  EXPECT_EQ(m->output_info(1).shape, (std::vector<int>{1, 2}));
  EXPECT_THROW(m->input_info(2), ModelError);
  // Inputs keep their values between calls; outputs follow each invoke().
  m->input_data(0)[0] = 2, m->input_data(0)[1] = 3;
  m->input_data(1)[0] = 4, m->input_data(1)[1] = 5;
  m->invoke();
  EXPECT_EQ(m->output_data(0)[1], 15);
  EXPECT_EQ(m->output_data(1)[0], 6);
  // One value changes and the other three stay: the product becomes 3 * 10 = 30, and its first
  // element is still 2 * 4 = 8.
  m->input_data(1)[1] = 10;
  m->invoke();
  EXPECT_EQ(m->output_data(0)[1], 30);
  EXPECT_EQ(m->output_data(0)[0], 8);
}

TEST(TfliteInterpreter, ComputesOnlyTheSelectedOutputs) {
  // x -> ADD c -> sum (output 0); x -> MUL c -> RSQRT -> root (output 1).
  TinyModel t;
  int x = t.tensor("x", {2});
  int c = t.floats("c", {2}, {1, 4});
  int sum = t.tensor("sum", {2});
  int prod = t.tensor("prod", {2});
  int root = t.tensor("root", {2});
  t.op(s::ADD, {x, c}, {sum});
  t.op(s::MUL, {x, c}, {prod});
  t.op(s::RSQRT, {prod}, {root});
  t.inputs = {x};
  t.outputs = {sum, root};
  auto m = Interpreter::from_buffer(t.build());
  m->input_data(0)[0] = 4, m->input_data(0)[1] = 1;
  m->invoke();
  // With x = {4, 1} the sum is {5, 5} and the product {4, 4}, whose reciprocal root is 0.5. The
  // expected values are exact in binary, so plain equality is enough.
  EXPECT_EQ(m->output_data(0)[0], 5);
  EXPECT_EQ(m->output_data(1)[1], 0.5f);
  m->select_outputs({0});
  m->input_data(0)[0] = 9, m->input_data(0)[1] = 16;
  // profile(1) runs the selected steps itself, so there is no invoke() here; its size tells how
  // many steps the selection left, and the output below is already 9 + 1 = 10.
  EXPECT_EQ(m->profile(1).size(), 1u);  // the ADD alone
  EXPECT_EQ(m->output_data(0)[0], 10);
  EXPECT_EQ(m->output_data(1)[1], 0.5f);  // not computed: the last value stays
  m->select_outputs({1});
  EXPECT_EQ(m->profile(1).size(), 2u);  // MUL and RSQRT
  // The input is still {9, 16}: 16 * 4 = 64, and the reciprocal root of 64 is 0.125.
  EXPECT_EQ(m->output_data(1)[1], 0.125f);
  m->select_outputs({0, 1});
  EXPECT_EQ(m->profile(1).size(), 3u);
  // Two outputs exist, so index 2 is the first one out of range.
  EXPECT_THROW(m->select_outputs({2}), ModelError);
}

}  // namespace
}  // namespace vision::tflite
