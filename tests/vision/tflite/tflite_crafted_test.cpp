// Structurally valid model files made by hand to break the runtime. Each of
// these once crashed it, overflowed a size, or took it past its memory
// budget; now each loads and gives the right answer, or is refused with a
// message naming the tensor or operator.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tests/vision/tflite/tflite_test_model.h"
#include "vision/tflite/interpreter.h"

namespace vision::tflite {
namespace {

namespace s = schema;
using testing::fb_refs;
using testing::fb_string;
using testing::fb_table;
using testing::fb_vector;
using testing::FbRef;
using testing::FbWriter;
using testing::TinyModel;

std::string load_error(const std::vector<uint8_t>& bytes) {
  try {
    auto m = Interpreter::from_buffer(bytes, 1, "crafted.tflite");
    m->invoke();
  } catch (const ModelError& e) {
    return e.what();
  }
  return "<loaded and ran>";
}

#define EXPECT_HAS(text, part)                    \
  EXPECT_NE((text).find(part), std::string::npos) \
      << "\"" << (text) << "\" lacks \"" << (part) << "\""

FbRef scales(std::vector<float> v) {
  auto q = fb_table();
  q->ref(s::quant::scale, fb_vector(v));
  return q;
}

// x [1,4,4,c] -> convolution -> y, the weights a FLOAT32 constant.
TinyModel conv(bool depthwise, int c) {
  TinyModel t;
  const int oc = depthwise ? c : 3;
  int x = t.tensor("image", {1, 4, 4, c});
  int w = depthwise ? t.floats("filter", {1, 3, 3, c}, std::vector<float>(9 * c, 0.5f))
                    : t.floats("filter", {oc, 3, 3, c}, std::vector<float>(9 * c * oc, 0.5f));
  int y = t.tensor("features", {1, 4, 4, oc});
  auto o = fb_table();
  o->set<int8_t>(0, s::SAME).set<int32_t>(1, 1).set<int32_t>(2, 1);
  if (depthwise) o->set<int32_t>(3, 1);
  t.op(depthwise ? s::DEPTHWISE_CONV_2D : s::CONV_2D, {x, w, -1}, {y},
       depthwise ? s::DepthwiseConv2DOptions : s::Conv2DOptions, o);
  t.inputs = {x};
  t.outputs = {y};
  return t;
}

TEST(TfliteCrafted, FloatConstantsWithoutDenseValuesAreRefused) {
  // Quantisation scales or a sparsity table on a FLOAT32 constant leave it
  // without dense float values (the file's encoding is only for DENSIFY).
  struct Case {
    std::string name;
    TinyModel model;
    std::string expected;
  };
  std::vector<Case> cases;
  const std::string quantised =
      "tensor 'filter' (#1) is a FLOAT32 constant with quantisation parameters";
  for (bool dw : {false, true}) {
    // XNNPACK's convolution, and our own depthwise kernel (8 channels).
    Case c{dw ? "depthwise weights" : "convolution weights", conv(dw, dw ? 8 : 2), quantised};
    c.model.tensors[1].quantization = scales({0.5f});
    cases.push_back(c);
  }
  {
    Case c{"sparse weights without DENSIFY", conv(false, 2),
           "tensor 'filter' (#1) is a sparse FLOAT32 constant that no DENSIFY turns dense"};
    auto sp = fb_table();
    sp->ref(0, fb_vector(std::vector<int32_t>{0, 1, 2, 3}));
    c.model.tensors[1].sparsity = sp;
    cases.push_back(c);
  }
  {
    Case c{"ADD operand", {}, "tensor 'offset' (#1) is a FLOAT32 constant with quantisation"};
    int a = c.model.tensor("a", {1, 4});
    int k = c.model.floats("offset", {1, 4}, {1, 2, 3, 4});
    int y = c.model.tensor("y", {1, 4});
    c.model.tensors[static_cast<size_t>(k)].quantization = scales({0.1f});
    c.model.op(s::ADD, {a, k}, {y});
    c.model.inputs = {a};
    c.model.outputs = {y};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = load_error(c.model.build());
    EXPECT_HAS(e, "crafted.tflite: ");
    EXPECT_HAS(e, c.expected);
  }
}

TEST(TfliteCrafted, ConcatenationSizesAreSummedIn64Bits) {
  // 257 copies of 2^24 values: 2^32 + 2^24 along the axis, which a 32-bit
  // sum wraps to the declared 2^24 (and the copy then overruns the output).
  TinyModel t;
  const int n = 1 << 24;
  int x = t.tensor("x", {n});
  int y = t.tensor("y", {n});
  auto o = fb_table();
  o->set<int32_t>(0, 0);
  t.op(s::CONCATENATION, std::vector<int>(257, x), {y}, s::ConcatenationOptions, o);
  t.inputs = {x};
  t.outputs = {y};
  const std::string e = load_error(t.build());
  EXPECT_HAS(e, "CONCATENATION (operator #0): output is too large");
}

TEST(TfliteCrafted, StridedSliceTakesExtremeInt64Strides) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t begin, end, stride;
    int end_mask;
    float expected;  // one element
  };
  for (const Case& c : {Case{0, 6, kMax, 0, 1.0f}, Case{-1, 0, kMin, 1, 6.0f},
                        Case{kMin, kMax, kMax, 0, 1.0f}, Case{kMax, kMin, kMin, 0, 6.0f}}) {
    SCOPED_TRACE("stride " + std::to_string(c.stride) + " begin " + std::to_string(c.begin));
    TinyModel t;
    int x = t.tensor("x", {6});
    int b = t.constant<int64_t>("begin", {1}, {c.begin}, 4);
    int e = t.constant<int64_t>("end", {1}, {c.end}, 4);
    int st = t.constant<int64_t>("strides", {1}, {c.stride}, 4);
    int y = t.tensor("y", {1});
    auto o = fb_table();
    o->set<int32_t>(1, c.end_mask);
    t.op(s::STRIDED_SLICE, {x, b, e, st}, {y}, s::StridedSliceOptions, o);
    t.inputs = {x};
    t.outputs = {y};
    auto m = Interpreter::from_buffer(t.build(), 1, "slice");
    for (int i = 0; i < 6; ++i) m->input_data(0)[i] = static_cast<float>(i + 1);
    m->invoke();
    EXPECT_EQ(m->output_data(0)[0], c.expected);
  }
}

TEST(TfliteCrafted, SparseRankIsBounded) {
  // 200,000 dimensions of 1 (a stack overflow when densified one level per
  // dimension).
  constexpr int kRank = 200000;
  TinyModel t;
  int ws = t.constant<float>("ws", std::vector<int>(kRank, 1), {1.0f}, 0);
  std::vector<int32_t> order(kRank);
  std::vector<FbRef> dims;
  auto dense = fb_table();
  dense->set<int8_t>(0, 0).set<int32_t>(1, 1);
  for (int i = 0; i < kRank; ++i) order[static_cast<size_t>(i)] = i;
  auto sp = fb_table();
  sp->ref(0, fb_vector(order));
  sp->ref(2, fb_refs(std::vector<FbRef>(kRank, dense)));
  t.tensors[static_cast<size_t>(ws)].sparsity = sp;
  int w = t.tensor("w", std::vector<int>(kRank, 1));
  t.op(s::DENSIFY, {ws}, {w});
  t.outputs = {w};
  const std::string e = load_error(t.build());
  EXPECT_HAS(e, "tensor 'ws' (#0) has rank 200000, more than the 16 we run");
}

TEST(TfliteCrafted, EveryAllocationCountsAgainstTheBudget) {
  const std::string budget = "bytes it may use";
  {
    // A 7040 x 7040 pooling window over one pixel: XNNPACK's table of one
    // pointer per tap alone is 397 MB.
    TinyModel t;
    int x = t.tensor("x", {1, 1, 1, 1});
    int y = t.tensor("y", {1, 1, 1, 1});
    auto o = fb_table();
    o->set<int8_t>(0, s::SAME).set<int32_t>(1, 1).set<int32_t>(2, 1);
    o->set<int32_t>(3, 7040).set<int32_t>(4, 7040);
    t.op(s::MAX_POOL_2D, {x}, {y}, s::Pool2DOptions, o);
    t.inputs = {x};
    t.outputs = {y};
    const std::vector<uint8_t> bytes = t.build();
    EXPECT_LT(bytes.size(), 1000u);
    const std::string e = load_error(bytes);
    EXPECT_HAS(e, "MAX_POOL_2D");
    EXPECT_HAS(e, budget);
  }
  {
    // Two million tensor entries that all point at one table: 8 MB of file,
    // hundreds of MB of parsed tensors.
    auto tensor = fb_table();
    tensor->ref(s::tensor::shape, fb_vector(std::vector<int32_t>{1}));
    tensor->ref(s::tensor::name, fb_string("x"));
    auto sg = fb_table();
    sg->ref(s::subgraph::tensors, fb_refs(std::vector<FbRef>(2000000, tensor)));
    sg->ref(s::subgraph::inputs, fb_vector(std::vector<int32_t>{0}));
    sg->ref(s::subgraph::outputs, fb_vector(std::vector<int32_t>{0}));
    auto model = fb_table();
    model->set<uint32_t>(s::model::version, 3);
    model->ref(s::model::subgraphs, fb_refs({sg}));
    model->ref(s::model::buffers, fb_refs({fb_table()}));
    const std::string e = load_error(FbWriter::finish(model));
    EXPECT_HAS(e, "the model's tables would take more than the 268435456 " + budget);
  }
}

}  // namespace
}  // namespace vision::tflite
