// 1x1 convolutions of mostly zero weights run as sparse products on
// channel-major tensors, with the depthwise convolutions and ADDs between
// them: the same values bit for bit as the pixel-major steps of the same
// model (InterpreterOptions::sparse_weights off), at one thread (three
// threads keep the pixel-major steps, the same bits),
// over picture widths with and without a whole vector's tail, both orders
// of a depthwise window's taps, inputs in several blocks, a residual ADD
// folded into the product or a step of its own. Dense weights keep the
// pixel-major steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "tests/vision/tflite/tflite_test_model.h"
#include "vision/tflite/interpreter.h"
#include "vision/tflite/kernels.h"

namespace vision::tflite {
namespace {

namespace s = schema;
using testing::fb_table;
using testing::TinyModel;

struct BlockCase {
  const char* name;
  int h, w, c, e;  // picture, block channels, expanded channels
  int k, stride;   // the depthwise window and stride
  float zeros;     // share of zero weights in the 1x1s
  bool add_alone;  // the projection's output is read twice: the ADD is a step of its own
};

const BlockCase kCases[] = {
    // 11 wide: one vector and a tail of three; 40 -> 144 as in the detector.
    {"narrow_3x3", 9, 11, 40, 144, 3, 1, 0.75f, false},
    // 24 expanded channels: the window's rows outer (the order of our
    // pixel-major kernel for 8..32 channels).
    {"rows_outer_24", 12, 20, 16, 24, 3, 1, 0.75f, false},
    // 50 wide (six vectors and a tail), 5x5.
    {"wide_5x5", 6, 50, 24, 48, 5, 1, 0.8f, false},
    // Inputs in three blocks of the product (more than kSparseBlock).
    {"blocks_5x5", 7, 7, 40, 232, 5, 1, 0.75f, false},
    {"add_alone", 8, 8, 32, 64, 3, 1, 0.75f, true},
    // Stride 2 from an odd and an even size (no residual).
    {"stride2_3x3_odd", 15, 29, 24, 72, 3, 2, 0.75f, false},
    {"stride2_5x5_even", 14, 28, 32, 40, 5, 2, 0.75f, false},
    // Half the weights nonzero: the 1x1s stay dense, pixel-major.
    {"dense", 8, 8, 16, 32, 3, 1, 0.5f, false},
};

class TfliteChannelMajor : public ::testing::TestWithParam<BlockCase> {};

TEST_P(TfliteChannelMajor, MatchesPixelMajorSteps) {
  if (!kernels::cpu_has(kernels::Isa::avx2)) GTEST_SKIP() << "the channel-major kernels need AVX2";
  const BlockCase p = GetParam();
  std::mt19937 rng(static_cast<unsigned>(p.h * 131 + p.w * 7 + p.e));
  std::uniform_real_distribution<float> u(-1, 1);
  auto weights = [&](size_t n) {
    std::vector<float> v(n);
    for (float& f : v) f = u(rng) < 2 * p.zeros - 1 ? 0.0f : u(rng);
    return v;
  };
  auto values = [&](size_t n) {
    std::vector<float> v(n);
    for (float& f : v) f = u(rng);
    return v;
  };
  const size_t c = static_cast<size_t>(p.c), e = static_cast<size_t>(p.e);
  const int oh = (p.h + p.stride - 1) / p.stride, ow = (p.w + p.stride - 1) / p.stride;
  TinyModel t;
  const int tx = t.tensor("x", {1, p.h, p.w, p.c});
  auto conv = [&](const std::string& name, int in, int ic, int oc, int h, int w, int act) {
    const int tw = t.floats(name + "_w", {oc, 1, 1, ic},
                            weights(static_cast<size_t>(oc) * static_cast<size_t>(ic)));
    const int tb = t.floats(name + "_b", {oc}, values(static_cast<size_t>(oc)));
    const int y = t.tensor(name, {1, h, w, oc});
    auto o = fb_table();
    o->set<int8_t>(0, static_cast<int8_t>(s::SAME))
        .set<int32_t>(1, 1)
        .set<int32_t>(2, 1)
        .set<int8_t>(3, static_cast<int8_t>(act));
    t.op(s::CONV_2D, {in, tw, tb}, {y}, s::Conv2DOptions, o);
    return y;
  };
  // x -> a (1x1) -> expand (1x1) -> depthwise -> project (1x1) [+ a] -> x * x.
  const int a = conv("a", tx, p.c, p.c, p.h, p.w, s::ACT_RELU);
  const int expand = conv("expand", a, p.c, p.e, p.h, p.w, s::ACT_RELU6);
  const int tdw_w = t.floats("dw_w", {1, p.k, p.k, p.e}, values(e * p.k * p.k));
  const int tdw_b = t.floats("dw_b", {p.e}, values(e));
  const int dw = t.tensor("dw", {1, oh, ow, p.e});
  auto dwo = fb_table();
  dwo->set<int8_t>(0, static_cast<int8_t>(s::SAME))
      .set<int32_t>(1, p.stride)
      .set<int32_t>(2, p.stride)
      .set<int32_t>(3, 1)
      .set<int8_t>(4, static_cast<int8_t>(s::ACT_RELU6));
  t.op(s::DEPTHWISE_CONV_2D, {expand, tdw_w, tdw_b}, {dw}, s::DepthwiseConv2DOptions, dwo);
  int last = conv("project", dw, p.e, p.c, oh, ow, s::ACT_NONE);
  std::vector<int> outputs;
  if (p.stride == 1) {
    const int sum = t.tensor("sum", {1, p.h, p.w, p.c});
    t.op(s::ADD, {last, a}, {sum});
    if (p.add_alone) {
      // The projection's output read again, pixel-major.
      const int again = t.tensor("again", {1, p.h, p.w, p.c});
      t.op(s::MUL, {last, last}, {again});
      outputs.push_back(again);
    }
    last = sum;
  }
  const int squared = t.tensor("squared", {1, oh, ow, p.c});
  t.op(s::MUL, {last, last}, {squared});
  outputs.insert(outputs.begin(), squared);
  t.inputs = {tx};
  t.outputs = outputs;
  const std::vector<uint8_t> model = t.build();
  const std::vector<float> x = values(static_cast<size_t>(p.h) * p.w * c);

  auto run = [&](int threads, bool sparse, std::string* labels) {
    InterpreterOptions o;
    o.num_threads = threads;
    o.sparse_weights = sparse;
    auto m = Interpreter::from_buffer(model, o, p.name);
    std::copy(x.begin(), x.end(), m->input_data(0));
    m->invoke();
    std::vector<float> out;
    for (size_t k = 0; k < outputs.size(); ++k) {
      out.insert(out.end(), m->output_data(k),
                 m->output_data(k) + static_cast<size_t>(oh) * ow * c);
    }
    if (labels) {
      for (const auto& st : m->profile(1)) *labels += st.label + "\n";
    }
    return out;
  };
  const std::vector<float> want = run(1, false, nullptr);
  for (int threads : {1, 3}) {
    const bool sparse = p.zeros >= 2.0f / 3.0f && threads == 1;
    std::string labels;
    const std::vector<float> got = run(threads, true, &labels);
    const std::string what = std::string(p.name) + " threads " + std::to_string(threads);
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t off = 0;
    for (size_t i = 0; i < want.size(); ++i) off += std::memcmp(&got[i], &want[i], 4) != 0;
    EXPECT_EQ(off, 0u) << what << ": values that differ from the pixel-major steps\n" << labels;
    EXPECT_EQ(labels.find("[sparse 1x1") != std::string::npos, sparse) << what << "\n" << labels;
    EXPECT_EQ(labels.find("[channel-major depthwise") != std::string::npos, sparse)
        << what << "\n"
        << labels;
    if (sparse && p.stride == 1) {
      // The residual ADD folded into the projection, unless its output is
      // read again: then the ADD is a channel-major step of its own.
      EXPECT_EQ(labels.find("ADD (operator") != std::string::npos, p.add_alone) << what;
      EXPECT_EQ(labels.find("[channel-major]") != std::string::npos, p.add_alone) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TfliteChannelMajor, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The channel-major depthwise kernel alone, as a thread would run a part
// of it: bands of rows and ranges of channels give the values of the
// whole planes, and those are the pixel-major AVX2 kernel's bit for bit
// (where it runs: whole vectors of channels). Widths of the detector's
// planes (a multiple of eight, with a tail, fewer than eight), both window
// sizes and orders (8..32 channels: rows outer), an odd number of
// channels, stride 2 (with the padding of an even picture's SAME
// convolution, and centred as where a PAD of (k - 1) / 2 each side went
// into the convolution: the detector's, from planes split by parity).
struct DepthwiseCase {
  int h, w, c, k, stride;
  bool centred = false;  // pad (k - 1) / 2 before
};

TEST(TfliteChannelMajorDepthwise, PartsMatchWholeAndPixelMajor) {
  if (!kernels::cpu_has(kernels::Isa::avx2)) GTEST_SKIP() << "the channel-major kernels need AVX2";
  const DepthwiseCase cases[] = {{14, 14, 40, 3, 1}, {7, 7, 48, 5, 1},  {28, 28, 16, 5, 1},
                                 {28, 28, 40, 5, 1},
                                 {8, 8, 24, 3, 1},   {9, 56, 40, 3, 1}, {11, 5, 40, 5, 1},
                                 {14, 14, 40, 3, 2}, {15, 29, 24, 5, 2},
                                 {14, 14, 40, 3, 2, true}, {28, 28, 16, 5, 2, true},
                                 {6, 16, 40, 5, 2, true}, {10, 14, 24, 3, 2, true},
                                 {56, 56, 40, 3, 2, true}, {112, 112, 40, 3, 2, true}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  for (const DepthwiseCase& p : cases) {
    for (const int c : {p.c, p.c + 1}) {
      const int oh = (p.h + p.stride - 1) / p.stride, ow = (p.w + p.stride - 1) / p.stride;
      const int pad_h = p.centred ? (p.k - 1) / 2 : std::max((oh - 1) * p.stride + p.k - p.h, 0) / 2;
      const int pad_w = p.centred ? (p.k - 1) / 2 : std::max((ow - 1) * p.stride + p.k - p.w, 0) / 2;
      kernels::ConvGeometry g{1, p.h, p.w, c, oh, ow, c, p.k, p.k, p.stride, p.stride,
                              pad_h, pad_w, 0.0f, 6.0f};
      g.isa = kernels::Isa::avx2;
      const size_t ipixels = static_cast<size_t>(p.h) * p.w, opixels = static_cast<size_t>(oh) * ow;
      // (Planes a whole number of vectors apart, as the kernel takes them.)
      const size_t iplane = kernels::channel_plane(ipixels);
      const size_t oplane = kernels::channel_plane(opixels), cs = static_cast<size_t>(c);
      std::vector<float> in(ipixels * cs), w(static_cast<size_t>(p.k * p.k) * cs), bias(cs);
      for (float& v : in) v = 4 * u(rng);
      for (float& v : w) v = u(rng);
      for (float& v : bias) v = u(rng);
      const std::string what = std::to_string(p.h) + "x" + std::to_string(p.w) + "x" +
                               std::to_string(c) + " k" + std::to_string(p.k) + " s" +
                               std::to_string(p.stride) + (p.centred ? " centred" : "");
      // The pixel-major kernel, its output as planes.
      std::vector<float> pixel(opixels * cs), want(oplane * cs);
      kernels::depthwise_rows(g, in.data(), w.data(), bias.data(), pixel.data(),
                              kernels::Isa::avx2, 0, static_cast<size_t>(oh));
      for (size_t q = 0; q < opixels; ++q) {
        for (size_t ch = 0; ch < cs; ++ch) want[ch * oplane + q] = pixel[q * cs + ch];
      }
      std::vector<float> planes(iplane * cs, 1e30f);
      for (size_t q = 0; q < ipixels; ++q) {
        for (size_t ch = 0; ch < cs; ++ch) planes[ch * iplane + q] = in[q * cs + ch];
      }
      const std::vector<float> packed = kernels::depthwise_channel_major_pack(g, w.data());
      auto run = [&](const std::vector<std::pair<size_t, size_t>>& bands,
                     const std::vector<std::pair<int, int>>& chunks) {
        std::vector<float> out(oplane * cs, -1.0f);
        for (const auto& [r0, r1] : bands) {
          for (const auto& [c0, c1] : chunks) {
            kernels::depthwise_channel_major(g, planes.data(), packed.data(), bias.data(),
                                             out.data(), r0, r1, c0, c1);
          }
        }
        return out;
      };
      // The outputs (not the planes' padding) that differ.
      auto differ = [&](const std::vector<float>& a, const std::vector<float>& b) {
        size_t off = 0;
        for (size_t ch = 0; ch < cs; ++ch) {
          for (size_t q = 0; q < opixels; ++q) {
            off += std::memcmp(&a[ch * oplane + q], &b[ch * oplane + q], 4) != 0;
          }
        }
        return off;
      };
      const size_t rows = static_cast<size_t>(oh);
      const std::vector<float> whole = run({{0, rows}}, {{0, c}});
      if (c % 8 == 0) {
        EXPECT_EQ(differ(whole, want), 0u) << what << ": whole planes against the pixel-major kernel";
      }
      // Bands of one row, of two and of the rest; channels in three parts
      // (a part's last plane ends where the next part's first begins).
      const size_t b1 = std::min<size_t>(1, rows), b2 = std::min<size_t>(3, rows);
      const std::vector<float> parts =
          run({{0, b1}, {b1, b2}, {b2, rows}}, {{0, 1}, {1, c / 2}, {c / 2, c}});
      EXPECT_EQ(differ(parts, whole), 0u)
          << what << ": bands and ranges of channels against whole planes";
    }
  }
}

// The sparse product alone, as a thread would run a part of it: its
// values are those of the sums in the dense kernel's order (bias, then
// every nonzero weight's product in the order of the inputs, clamped; the
// residual added and clamped), bit for bit, for the whole planes and for
// ranges of pixels and of outputs that split the pairs of outputs the
// product runs together. Inputs in one block and in several, an odd
// number of outputs, pictures with a tail of a vector, of one and of many
// tiles.
struct SparseCase {
  size_t pixels;
  int ic, oc;
  bool residual;
};

TEST(TfliteChannelMajorSparse, PartsMatchTheSumsInOrder) {
  if (!kernels::cpu_has(kernels::Isa::avx2)) GTEST_SKIP() << "the channel-major kernels need AVX2";
  const SparseCase cases[] = {{49, 300, 37, false}, {196, 40, 65, true},
                              {20, 1152, 9, true},   {784, 24, 16, false}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  for (const SparseCase& p : cases) {
    const size_t ic = static_cast<size_t>(p.ic), oc = static_cast<size_t>(p.oc);
    // Planes a whole number of vectors apart, their padding read as huge
    // values and left as it is.
    const size_t plane = kernels::channel_plane(p.pixels);
    std::vector<float> in(plane * ic, 1e30f), w(oc * ic), bias(oc), res(plane * oc, 1e30f);
    for (size_t k = 0; k < ic; ++k) {
      for (size_t q = 0; q < p.pixels; ++q) in[k * plane + q] = 4 * u(rng);
    }
    // Outputs of very different counts of nonzeros, some with none.
    for (size_t o = 0; o < oc; ++o) {
      const float keep = o % 5 == 4 ? 0.0f : 0.05f + 0.4f * static_cast<float>(o % 4);
      for (size_t k = 0; k < ic; ++k) w[o * ic + k] = (u(rng) + 1) / 2 < keep ? u(rng) : 0.0f;
    }
    for (float& v : bias) v = u(rng);
    for (size_t o = 0; o < oc; ++o) {
      for (size_t q = 0; q < p.pixels; ++q) res[o * plane + q] = u(rng);
    }
    const kernels::SparseGeometry g{plane, -1.5f, 2.5f, -2.0f, 3.0f, kernels::kSparseTileVectors,
                                    p.pixels};
    std::vector<float> want(plane * oc, -7.0f);
    for (size_t o = 0; o < oc; ++o) {
      for (size_t q = 0; q < p.pixels; ++q) {
        float acc = bias[o];
        for (size_t k = 0; k < ic; ++k) {
          if (w[o * ic + k] != 0.0f) acc = std::fma(in[k * plane + q], w[o * ic + k], acc);
        }
        acc = std::min(std::max(acc, g.lo), g.hi);
        if (p.residual) acc = std::min(std::max(acc + res[o * plane + q], g.res_lo), g.res_hi);
        want[o * plane + q] = acc;
      }
    }
    const kernels::SparseWeights sw =
        kernels::sparse_pack(w.data(), p.ic, p.oc, plane, kernels::kSparseBlock);
    auto run = [&](const std::vector<std::pair<size_t, size_t>>& bands,
                   const std::vector<std::pair<int, int>>& chunks) {
      std::vector<float> out(plane * oc, -7.0f);
      for (const auto& [p0, p1] : bands) {
        for (const auto& [c0, c1] : chunks) {
          kernels::sparse_pointwise(g, sw, in.data(), bias.data(),
                                    p.residual ? res.data() : nullptr, out.data(), p0, p1, c0, c1);
        }
      }
      return out;
    };
    const std::string what = std::to_string(p.pixels) + " x " + std::to_string(p.ic) + " -> " +
                             std::to_string(p.oc);
    // The outputs (not the planes' padding) that differ; and whether a
    // range wrote past its pixels' end into another plane or range.
    auto differ = [&](const std::vector<float>& a, const std::vector<float>& b) {
      size_t off = 0;
      for (size_t o = 0; o < oc; ++o) {
        for (size_t q = 0; q < p.pixels; ++q) {
          off += std::memcmp(&a[o * plane + q], &b[o * plane + q], 4) != 0;
        }
      }
      return off;
    };
    const std::vector<float> whole = run({{0, p.pixels}}, {{0, p.oc}});
    EXPECT_EQ(differ(whole, want), 0u) << what << ": whole planes against the sums in order";
    const size_t b1 = std::min<size_t>(13, p.pixels);
    const std::vector<float> parts = run({{0, b1}, {b1, p.pixels}},
                                         {{0, 1}, {1, p.oc / 2}, {p.oc / 2, p.oc - 1}, {p.oc - 1, p.oc}});
    EXPECT_EQ(differ(parts, whole), 0u) << what << ": ranges of pixels and outputs against whole planes";
    // A range of pixels before the planes' end keeps to its pixels.
    const std::vector<float> first = run({{0, b1}}, {{0, p.oc}});
    size_t past = 0;
    for (size_t o = 0; o < oc; ++o) {
      for (size_t q = b1; q < plane; ++q) past += first[o * plane + q] != -7.0f;
    }
    EXPECT_EQ(past, 0u) << what << ": values written past a range of pixels";
  }
}

// The copies between the layouts, a range of pixels at a time as the bands
// run them: ranges shorter than a block, a whole number of blocks, and
// blocks with a tail (written by a last block that ends at the range's
// end), over channels with and without a tail. Values outside the range
// stay as they were.
TEST(TfliteChannelMajorCopies, RangesOfPixelsBothWays) {
  if (!kernels::cpu_has(kernels::Isa::avx2)) GTEST_SKIP() << "the channel-major kernels need AVX2";
  struct Case {
    size_t pixels, channels, p0, p1;
  };
  const Case cases[] = {{196, 1152, 84, 168}, {196, 1152, 168, 196}, {49, 24, 0, 49},
                        {49, 13, 3, 17},      {30, 16, 5, 8},        {64, 8, 8, 24},
                        {20, 8, 0, 9}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.pixels) + " x " + std::to_string(k.channels) + " [" +
                 std::to_string(k.p0) + ", " + std::to_string(k.p1) + ")");
    const size_t plane = kernels::channel_plane(k.pixels);
    std::vector<float> pm(k.pixels * k.channels), cm(plane * k.channels);
    for (size_t i = 0; i < pm.size(); ++i) pm[i] = static_cast<float>(i) + 0.5f;
    for (size_t i = 0; i < cm.size(); ++i) cm[i] = -static_cast<float>(i) - 0.25f;
    std::vector<float> cm_want = cm, pm_want(pm.size(), -1.0f), pm_back(pm.size(), -1.0f);
    for (size_t p = k.p0; p < k.p1; ++p) {
      for (size_t c = 0; c < k.channels; ++c) {
        cm_want[c * plane + p] = pm[p * k.channels + c];
        pm_want[p * k.channels + c] = pm[p * k.channels + c];
      }
    }
    kernels::to_channel_major(pm.data(), cm.data(), plane, k.channels, k.p0, k.p1);
    EXPECT_EQ(cm, cm_want);
    kernels::to_pixel_major(cm.data(), pm_back.data(), plane, k.channels, k.p0, k.p1);
    EXPECT_EQ(pm_back, pm_want);
  }
}

}  // namespace
}  // namespace vision::tflite
