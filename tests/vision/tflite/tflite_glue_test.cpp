// The glue between the face models' convolutions: a zero PAD of the
// channels folded into the ADD that reads it (and a PRELU after it folded
// too), checked bit for bit against the same model with the PAD kept (its
// output also a graph output), under every kernel choice, with signed zeros
// where the PAD adds zeros (-0.0 + 0.0 is +0.0); our 2x2 max pool against
// XNNPACK's, bit for bit with signed zeros and NaNs in the windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "tests/vision/tflite/tflite_test_model.h"
#include "vision/tflite/interpreter.h"
#include "vision/tflite/kernels.h"

namespace vision::tflite {
namespace {

namespace s = schema;
using testing::fb_table;
using testing::TinyModel;

std::vector<Kernels> choices() {
  std::vector<Kernels> v{Kernels::automatic, Kernels::portable, Kernels::xnnpack};
  if (kernels::cpu_has(kernels::Isa::avx2)) v.push_back(Kernels::avx2);
  if (kernels::cpu_has(kernels::Isa::avx512)) v.push_back(Kernels::avx512);
  return v;
}

// The path of our kernels a choice runs on (`automatic`: the best this CPU
// has).
const char* path_name(Kernels choice) {
  using kernels::Isa;
  if (choice == Kernels::automatic) {
    choice = kernels::cpu_has(Isa::avx512) ? Kernels::avx512
             : kernels::cpu_has(Isa::avx2) ? Kernels::avx2
                                           : Kernels::portable;
  }
  return kernels::isa_name(choice == Kernels::avx512 ? Isa::avx512
                           : choice == Kernels::avx2 ? Isa::avx2
                                                     : Isa::portable);
}

// Values with many signed zeros among them.
std::vector<float> values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2, 2);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 5 == 0 ? -0.0f : i % 7 == 0 ? 0.0f : u(rng);
  return v;
}

bool same_bits(const float* a, const float* b, size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

bool has_label(Interpreter& m, const std::string& what) {
  for (const StepProfile& p : m.profile(1)) {
    if (p.label.find(what) != std::string::npos) return true;
  }
  return false;
}

struct PadAddCase {
  const char* name;
  int h, w, c, pad;
  bool pad_first;   // the PAD's output is the ADD's input 0
  int act;          // the ADD's fused activation
  bool relu_after;  // a RELU after the ADD (folded into it)
  // A PRELU after the ADD (folded into it): none, float32 slopes, float16
  // slopes that a DEQUANTIZE after the ADD turns into float32.
  enum Prelu { none, f32, f16 } prelu = none;
};

const PadAddCase kPadAdd[] = {
    {"after_24_to_28", 5, 9, 24, 4, false, s::ACT_RELU, false},
    {"pad_first_16_to_32", 4, 6, 16, 16, true, s::ACT_NONE, false},
    {"odd_3_to_20_relu_after", 3, 7, 3, 17, false, s::ACT_NONE, true},
    {"relu6_42_to_48", 2, 5, 42, 6, true, s::ACT_RELU6, false},
    {"prelu_16_to_32", 4, 6, 16, 16, false, s::ACT_NONE, false, PadAddCase::f32},
    {"prelu_f16_relu6_20_to_28", 3, 5, 20, 8, true, s::ACT_RELU6, false, PadAddCase::f16},
};

// PRELU slopes, float16 values: 0.25, -0.5, 1.5, 0.125 over and over.
constexpr uint16_t kSlopeBits[] = {0x3400, 0xb800, 0x3e00, 0x3000};
constexpr float kSlopes[] = {0.25f, -0.5f, 1.5f, 0.125f};

class TflitePadAdd : public ::testing::TestWithParam<PadAddCase> {};

// x -> PAD (channels) -> ADD with y [-> RELU]; with `keep` the PAD's
// output is also a graph output, so the PAD stays a step of its own.
std::vector<uint8_t> pad_add_model(const PadAddCase& p, bool keep) {
  TinyModel t;
  const int tx = t.tensor("x", {1, p.h, p.w, p.c});
  const int ty = t.tensor("y", {1, p.h, p.w, p.c + p.pad});
  const int tp = t.ints("paddings", {4, 2}, {0, 0, 0, 0, 0, 0, 0, p.pad});
  const int txp = t.tensor("padded", {1, p.h, p.w, p.c + p.pad});
  const int tsum = t.tensor("sum", {1, p.h, p.w, p.c + p.pad});
  t.op(s::PAD, {tx, tp}, {txp});
  auto ao = fb_table();
  ao->set<int8_t>(0, static_cast<int8_t>(p.act));
  t.op(s::ADD, p.pad_first ? std::vector<int>{txp, ty} : std::vector<int>{ty, txp}, {tsum},
       s::AddOptions, ao);
  int out = tsum;
  if (p.relu_after) {
    out = t.tensor("relu", {1, p.h, p.w, p.c + p.pad});
    t.op(s::RELU, {tsum}, {out});
  }
  if (p.prelu != PadAddCase::none) {
    const int c = p.c + p.pad;
    std::vector<float> f(static_cast<size_t>(c));
    std::vector<uint16_t> h(static_cast<size_t>(c));
    for (int i = 0; i < c; ++i) f[i] = kSlopes[i % 4], h[i] = kSlopeBits[i % 4];
    int alpha;
    if (p.prelu == PadAddCase::f32) {
      alpha = t.floats("slopes", {1, 1, c}, f);
    } else {
      const int half = t.constant("slopes16", {1, 1, c}, h, 1);
      alpha = t.tensor("slopes", {1, 1, c});
      t.op(s::DEQUANTIZE, {half}, {alpha});
    }
    const int prelu = t.tensor("prelu", {1, p.h, p.w, c});
    t.op(s::PRELU, {out, alpha}, {prelu});
    out = prelu;
  }
  t.inputs = {tx, ty};
  t.outputs = {out};
  if (keep) t.outputs.push_back(txp);
  return t.build();
}

TEST_P(TflitePadAdd, MatchesTheKeptPad) {
  const PadAddCase p = GetParam();
  const size_t nx = static_cast<size_t>(p.h) * p.w * p.c;
  const size_t ny = static_cast<size_t>(p.h) * p.w * (p.c + p.pad);
  const std::vector<float> x = values(nx, 7), y = values(ny, 11);
  for (Kernels choice : choices()) {
    for (int threads : {1, 3}) {
      const std::string what = std::string(p.name) + " kernels " + kernels_name(choice) +
                               " threads " + std::to_string(threads);
      const InterpreterOptions o{threads, choice};
      auto folded = Interpreter::from_buffer(pad_add_model(p, false), o, what);
      auto kept = Interpreter::from_buffer(pad_add_model(p, true), o, what);
      for (Interpreter* m : {folded.get(), kept.get()}) {
        std::copy(x.begin(), x.end(), m->input_data(0));
        std::copy(y.begin(), y.end(), m->input_data(1));
        m->invoke();
      }
      // Under Kernels::xnnpack the ADD stays XNNPACK's, with the PAD before it.
      EXPECT_EQ(has_label(*folded, "[zero channels of a PAD]"), choice != Kernels::xnnpack) << what;
      EXPECT_FALSE(has_label(*kept, "[zero channels of a PAD]")) << what;
      EXPECT_EQ(has_label(*folded, "[zero channels of a PAD] + PRELU"),
                p.prelu != PadAddCase::none && choice != Kernels::xnnpack)
          << what;
      EXPECT_TRUE(same_bits(folded->output_data(0), kept->output_data(0), ny)) << what;
      // The sums where the PAD added zeros: y + 0.0, so -0.0 became +0.0.
      const float* got = folded->output_data(0);
      const float lo = p.act == s::ACT_NONE && !p.relu_after ? -INFINITY : 0.0f;
      for (size_t i = 0; i < ny; ++i) {
        const size_t ch = i % static_cast<size_t>(p.c + p.pad);
        float want = std::max(y[i] + 0.0f, lo);
        if (p.act == s::ACT_RELU6) want = std::min(want, 6.0f);
        if (static_cast<int>(ch) < p.c) continue;
        if (p.prelu != PadAddCase::none && std::signbit(want)) want *= kSlopes[ch % 4];
        ASSERT_EQ(std::signbit(got[i]), std::signbit(want)) << what << " element " << i;
        ASSERT_EQ(got[i], want) << what << " element " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TflitePadAdd, ::testing::ValuesIn(kPadAdd),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TflitePadAdd, PadsOtherThanChannelsAfterAreNotFolded) {
  // Channels padded before, and a spatial pad: the PAD stays a step.
  for (const std::vector<int32_t>& pads : {std::vector<int32_t>{0, 0, 0, 0, 0, 0, 2, 0},
                                           std::vector<int32_t>{0, 0, 0, 0, 1, 1, 0, 0}}) {
    TinyModel t;
    const int tx = t.tensor("x", {1, 2, 3, 4});
    const int c = 4 + pads[6] + pads[7], w = 3 + pads[4] + pads[5];
    const int ty = t.tensor("y", {1, 2, w, c});
    const int tp = t.ints("paddings", {4, 2}, pads);
    const int txp = t.tensor("padded", {1, 2, w, c});
    const int tsum = t.tensor("sum", {1, 2, w, c});
    t.op(s::PAD, {tx, tp}, {txp});
    t.op(s::ADD, {ty, txp}, {tsum}, s::AddOptions, fb_table());
    t.inputs = {tx, ty};
    t.outputs = {tsum};
    auto m = Interpreter::from_buffer(t.build());
    std::fill_n(m->input_data(0), 24, 1.0f);
    std::fill_n(m->input_data(1), 2 * w * c, 0.5f);
    m->invoke();
    EXPECT_FALSE(has_label(*m, "[zero channels of a PAD]"));
    EXPECT_EQ(m->profile(1).size(), 2u);
    EXPECT_EQ(m->output_data(0)[0], 0.5f);  // a padded place: 0.5 + 0
  }
}

struct PoolCase {
  const char* name;
  int n, h, w, c, padding, act;
  bool own;  // our kernel takes it (the window inside the input)
};

const PoolCase kPools[] = {
    {"face_28", 1, 8, 10, 28, s::SAME, s::ACT_NONE, true},
    {"relu_16_batch2", 2, 6, 4, 16, s::VALID, s::ACT_RELU, true},
    {"odd_valid_42", 1, 7, 9, 42, s::VALID, s::ACT_NONE, true},
    {"relu6_5", 1, 4, 6, 5, s::SAME, s::ACT_RELU6, true},
    {"odd_same_padded", 1, 5, 7, 8, s::SAME, s::ACT_NONE, false},
};

class TfliteMaxPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(TfliteMaxPool, MatchesXnnpack) {
  const PoolCase p = GetParam();
  const int oh = p.padding == s::SAME ? (p.h + 1) / 2 : p.h / 2;
  const int ow = p.padding == s::SAME ? (p.w + 1) / 2 : p.w / 2;
  TinyModel t;
  const int tx = t.tensor("x", {p.n, p.h, p.w, p.c});
  const int ty = t.tensor("y", {p.n, oh, ow, p.c});
  auto o = fb_table();
  o->set<int8_t>(0, static_cast<int8_t>(p.padding))
      .set<int32_t>(1, 2)
      .set<int32_t>(2, 2)
      .set<int32_t>(3, 2)
      .set<int32_t>(4, 2)
      .set<int8_t>(5, static_cast<int8_t>(p.act));
  t.op(s::MAX_POOL_2D, {tx}, {ty}, s::Pool2DOptions, o);
  t.inputs = {tx};
  t.outputs = {ty};
  // Zeros of both signs, NaNs with distinct payloads, and ordinary values.
  std::vector<float> x(static_cast<size_t>(p.n) * p.h * p.w * p.c);
  std::mt19937 rng(static_cast<unsigned>(p.c * 13 + p.h));
  std::uniform_real_distribution<float> u(-8, 8);
  for (float& v : x) {
    const unsigned pick = rng() % 8;
    const uint32_t nan_bits = 0x7fc00000u | (pick + 1);
    float nan;
    std::memcpy(&nan, &nan_bits, sizeof nan);
    v = pick == 0 ? 0.0f : pick == 1 ? -0.0f : pick == 2 ? nan : u(rng);
  }
  const size_t count = static_cast<size_t>(p.n) * oh * ow * p.c;
  auto reference = Interpreter::from_buffer(t.build(), InterpreterOptions{1, Kernels::xnnpack});
  std::copy(x.begin(), x.end(), reference->input_data(0));
  reference->invoke();
  for (Kernels choice : choices()) {
    for (int threads : {1, 3}) {
      const std::string what = std::string(p.name) + " kernels " + kernels_name(choice) +
                               " threads " + std::to_string(threads);
      auto m = Interpreter::from_buffer(t.build(), InterpreterOptions{threads, choice}, what);
      std::copy(x.begin(), x.end(), m->input_data(0));
      m->invoke();
      EXPECT_EQ(has_label(*m, "[own max pool"), p.own && choice != Kernels::xnnpack) << what;
      if (p.own && choice != Kernels::xnnpack) {
        // The label names the path that ran.
        EXPECT_TRUE(has_label(*m, std::string("[own max pool, ") + path_name(choice) + "]"))
            << what;
      }
      EXPECT_TRUE(same_bits(m->output_data(0), reference->output_data(0), count)) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, TfliteMaxPool, ::testing::ValuesIn(kPools),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vision::tflite
