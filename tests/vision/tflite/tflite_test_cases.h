// Hand-made single-operator models with hand-computed results, shared by
// the operator tests and the fuzz seed writer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/vision/tflite/tflite_test_model.h"

namespace vision::tflite::testing {

namespace s = schema;

// Builds a table of tiny models, each paired with its input values and the output worked out by
// hand. The helpers cover the common shapes of graph: they register tensors, add one operator and
// name the graph's inputs and outputs. Graphs of several operators, or with two inputs, are put
// together by hand in op_cases. Operator options are tables whose fields are set by index, so an
// index and its value type must match the schema.
struct Case {
  std::string name;
  TinyModel model;
  // One vector for each graph input, in the order of model.inputs.
  std::vector<std::vector<float>> inputs;
  std::vector<float> expected;  // output 0
  std::vector<int> expected_shape;
  // gtest finds this by argument-dependent lookup and prints the case's name in place of its raw
  // bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// One operator reading graph input(s) `in` (and constants), writing tensor `out`.
inline Case unary(const std::string& name, int code, std::vector<int> shape, std::vector<float> x,
                  std::vector<float> want, int options_type = 0, FbRef options = nullptr) {
  Case c{name, {}, {x}, want, shape};
  int a = c.model.tensor("x", shape);
  // The output takes the input's shape. A case that changes the shape must afterwards correct both
  // this tensor, index 1, and expected_shape.
  int y = c.model.tensor("y", shape);
  c.model.op(code, {a}, {y}, options_type, options);
  c.model.inputs = {a};
  c.model.outputs = {y};
  return c;
}

// Only `a` is a graph input; `b` is stored in the model as a constant. The three shapes are given
// separately so that either operand can broadcast.
inline Case binary(const std::string& name, int code, std::vector<int> sa, std::vector<float> a,
                   std::vector<int> sb, std::vector<float> b, std::vector<int> so,
                   std::vector<float> want, int options_type = 0, FbRef options = nullptr) {
  Case c{name, {}, {a}, want, so};
  int ta = c.model.tensor("a", sa);
  int tb = c.model.floats("b", sb, b);
  int y = c.model.tensor("y", so);
  c.model.op(code, {ta, tb}, {y}, options_type, options);
  c.model.inputs = {ta};
  c.model.outputs = {y};
  return c;
}

// An operator with one graph input and integer constant parameters.
inline Case with_params(const std::string& name, int code, std::vector<int> sx,
                        std::vector<float> x,
                        std::vector<std::pair<std::vector<int>, std::vector<int32_t>>> params,
                        std::vector<int> so, std::vector<float> want, int options_type = 0,
                        FbRef options = nullptr) {
  Case c{name, {}, {x}, want, so};
  int tx = c.model.tensor("x", sx);
  std::vector<int> ins = {tx};
  // Parameters follow x in the order given, which is the operator's operand order: begin, end,
  // strides for a STRIDED_SLICE.
  for (auto& [shape, v] : params) ins.push_back(c.model.ints("p", shape, v));
  int y = c.model.tensor("y", so);
  c.model.op(code, ins, {y}, options_type, options);
  c.model.inputs = {tx};
  c.model.outputs = {y};
  return c;
}

inline FbRef resize_options(bool align, bool half) {
  auto o = fb_table();
  // Field 2 is the align-corners flag, field 3 the half-pixel flag.
  o->set<uint8_t>(2, align).set<uint8_t>(3, half);
  return o;
}

// Bit i of each mask speaks for dimension i. Fields 2 and 3, the ellipsis and new-axis masks, are
// left out and so read as zero.
inline FbRef slice_options(int begin_mask, int end_mask, int shrink) {
  auto o = fb_table();
  o->set<int32_t>(0, begin_mask).set<int32_t>(1, end_mask).set<int32_t>(4, shrink);
  return o;
}

inline std::vector<Case> op_cases() {
  std::vector<Case> v;
  // The fused activation is field 0 in the options of ADD, SUB, MUL and DIV alike, so one helper
  // serves all four.
  auto act = [](int a) {
    auto o = fb_table();
    o->set<int8_t>(0, static_cast<int8_t>(a));
    return o;
  };
  // The pair {1, 0.5} repeats over the last axis and the clamp works at both ends: -2 + 0.5 = -1.5
  // becomes 0, and 6 + 0.5 = 6.5 becomes 6.
  v.push_back(binary("add_broadcast_relu6", s::ADD, {1, 2, 2, 2}, {1, -2, 3, 4, 5, 6, -7, 8}, {2},
                     {1, 0.5f}, {1, 2, 2, 2}, {2, 0, 4, 4.5f, 6, 6, 0, 6}, s::AddOptions,
                     act(s::ACT_RELU6)));
  // Both operands broadcast: 2x1 against 1x3 gives 2x3, with 10 - 1 = 9 first and 20 - 3 = 17
  // last.
  v.push_back(binary("sub_broadcast", s::SUB, {2, 1}, {10, 20}, {1, 3}, {1, 2, 3}, {2, 3},
                     {9, 8, 7, 19, 18, 17}, s::SubOptions, act(0)));
  // The empty shape makes b a scalar of rank 0.
  v.push_back(binary("mul_scalar", s::MUL, {3}, {1, -2, 3}, {}, {-2}, {3}, {-2, 4, -6},
                     s::MulOptions, act(0)));
  v.push_back(binary("div_broadcast", s::DIV, {2, 1}, {2, 4}, {1, 2}, {1, 2}, {2, 2}, {2, 1, 4, 2},
                     s::DivOptions, act(0)));
  v.push_back(binary("squared_difference", s::SQUARED_DIFFERENCE, {3}, {1, 2, 3}, {1}, {2}, {3},
                     {1, 0, 1}));
  // Slopes of shape 2x1 go by row: -3 * 0.25 = -0.75. The next case has the same x but slopes by
  // channel, where -3 * 0.5 = -1.5.
  v.push_back(binary("prelu_broadcast_alpha", s::PRELU, {2, 2}, {-1, 2, -3, -4}, {2, 1},
                     {0.5f, 0.25f}, {2, 2}, {-0.5f, 2, -0.75f, -1}));
  v.push_back(binary("prelu_per_channel", s::PRELU, {1, 2, 2}, {-1, 2, -3, -4}, {2}, {0.5f, 0.25f},
                     {1, 2, 2}, {-0.5f, 2, -1.5f, -1}));
  v.push_back(unary("neg", s::NEG, {3}, {1, -2, 0}, {-1, 2, 0}));
  v.push_back(unary("sqrt", s::SQRT, {3}, {4, 9, 0}, {2, 3, 0}));
  v.push_back(unary("rsqrt", s::RSQRT, {2}, {4, 0.25f}, {0.5f, 2}));
  // At 100 the sigmoid rounds to exactly 1 in float; at -100 it is about 4e-44, written here as 0.
  v.push_back(unary("logistic", s::LOGISTIC, {3}, {0, 100, -100}, {0.5f, 1, 0}));
  v.push_back(unary("relu", s::RELU, {3}, {-1, 0.5f, 7}, {0, 0.5f, 7}));
  v.push_back(unary("relu6", s::RELU6, {3}, {-1, 0.5f, 7}, {0, 0.5f, 6}));
  {
    auto o = fb_table();
    // Field 0 is the padding, 1 and 2 are the strides, 3 and 4 the filter's width and height: a
    // 2x2 window moving by one.
    o->set<int8_t>(0, s::SAME)
        .set<int32_t>(1, 1)
        .set<int32_t>(2, 1)
        .set<int32_t>(3, 2)
        .set<int32_t>(4, 2);
    // SAME pads below and to the right. The top right window holds 2 and 4, so the mean is 6 / 2 =
    // 3; dividing by the full window of four would give 1.5.
    Case c = unary("average_pool_same_excludes_padding", s::AVERAGE_POOL_2D, {1, 2, 2, 1},
                   {1, 2, 3, 4}, {2.5f, 3, 3.5f, 4}, s::Pool2DOptions, o);
    v.push_back(c);
    auto m = fb_table();
    m->set<int8_t>(0, s::SAME)
        .set<int32_t>(1, 1)
        .set<int32_t>(2, 1)
        .set<int32_t>(3, 2)
        .set<int32_t>(4, 2);
    // All inputs are negative, so padding counted as zero would win the maximum; the bottom right
    // window must give -4.
    v.push_back(unary("max_pool_same", s::MAX_POOL_2D, {1, 2, 2, 1}, {-1, -2, -3, -4},
                      {-1, -2, -3, -4}, s::Pool2DOptions, m));
  }
  {
    auto reflect = fb_table();
    // Mode 0 reflects about the edge element without repeating it: 3 2 | 1 2 3 | 2 1.
    reflect->set<int8_t>(0, 0);
    v.push_back(with_params("mirror_pad_reflect", s::MIRROR_PAD, {3}, {1, 2, 3}, {{{1, 2}, {2, 2}}},
                            {7}, {3, 2, 1, 2, 3, 2, 1}, s::MirrorPadOptions, reflect));
    auto sym = fb_table();
    // Mode 1 repeats the edge element: 2 1 | 1 2 3 | 3 2.
    sym->set<int8_t>(0, 1);
    v.push_back(with_params("mirror_pad_symmetric", s::MIRROR_PAD, {3}, {1, 2, 3},
                            {{{1, 2}, {2, 2}}}, {7}, {2, 1, 1, 2, 3, 3, 2}, s::MirrorPadOptions,
                            sym));
    // One row is added before and one column after, so 1x2 becomes 2x3 with the data at the start
    // of the second row.
    v.push_back(with_params("pad_zero", s::PAD, {1, 2}, {1, 2}, {{{2, 2}, {1, 0, 0, 1}}}, {2, 3},
                            {0, 0, 0, 1, 2, 0}));
  }
  // The end samples coincide, so the step is (2 - 1) / (4 - 1) = 1/3.
  v.push_back(with_params("resize_align_corners", s::RESIZE_BILINEAR, {1, 1, 2, 1}, {0, 1},
                          {{{2}, {1, 4}}}, {1, 1, 4, 1}, {0, 1.f / 3, 2.f / 3, 1},
                          s::ResizeBilinearOptions, resize_options(true, false)));
  // Output i samples (i + 0.5) / 2 - 0.5, that is -0.25, 0.25, 0.75 and 1.25; the first and last
  // fall outside and take the edge pixel.
  v.push_back(with_params("resize_half_pixel", s::RESIZE_BILINEAR, {1, 1, 2, 1}, {0, 1},
                          {{{2}, {1, 4}}}, {1, 1, 4, 1}, {0, 0.25f, 0.75f, 1},
                          s::ResizeBilinearOptions, resize_options(false, true)));
  // Output i samples i / 2, that is 0, 0.5, 1 and 1.5; the last has no right neighbour and stays
  // at the edge value 1.
  v.push_back(with_params("resize_legacy", s::RESIZE_BILINEAR, {1, 1, 2, 1}, {0, 1},
                          {{{2}, {1, 4}}}, {1, 1, 4, 1}, {0, 0.5f, 1, 1}, s::ResizeBilinearOptions,
                          resize_options(false, false)));
  // Begin -1 means index 5, and the end 0 is exclusive, so a stride of -2 visits 5, 3 and 1.
  v.push_back(with_params("strided_slice_negative_stride", s::STRIDED_SLICE, {6},
                          {1, 2, 3, 4, 5, 6}, {{{1}, {-1}}, {{1}, {0}}, {{1}, {-2}}}, {3},
                          {6, 4, 2}, s::StridedSliceOptions, slice_options(0, 0, 0)));
  // Shrink bit 0 takes the single index 0 of the first dimension and drops that dimension,
  // whatever its end says. Columns 1 and 2 of row 0 remain.
  v.push_back(with_params("strided_slice_shrink", s::STRIDED_SLICE, {2, 3}, {0, 1, 2, 3, 4, 5},
                          {{{2}, {0, 1}}, {{2}, {2, 3}}, {{2}, {1, 1}}}, {2}, {1, 2},
                          s::StridedSliceOptions, slice_options(0, 0, 1)));
  // End mask 3 covers both dimensions, so the ends of 0 are ignored and each range runs to its
  // limit: row 1, all columns.
  v.push_back(with_params("strided_slice_end_mask", s::STRIDED_SLICE, {2, 3}, {0, 1, 2, 3, 4, 5},
                          {{{2}, {1, 0}}, {{2}, {0, 0}}, {{2}, {1, 1}}}, {1, 3}, {3, 4, 5},
                          s::StridedSliceOptions, slice_options(0, 3, 0)));
  v.push_back(with_params("transpose", s::TRANSPOSE, {2, 3}, {0, 1, 2, 3, 4, 5}, {{{2}, {1, 0}}},
                          {3, 2}, {0, 3, 1, 4, 2, 5}));
  {
    auto drop = fb_table();
    // With keep-dims off the reduced axis disappears: 0 + 1 + 2 = 3 and 3 + 4 + 5 = 12, in shape
    // {2}.
    drop->set<uint8_t>(0, 0);
    v.push_back(with_params("sum_drop_dims", s::SUM, {2, 3}, {0, 1, 2, 3, 4, 5}, {{{1}, {1}}}, {2},
                            {3, 12}, s::ReducerOptions, drop));
    auto keep = fb_table();
    keep->set<uint8_t>(0, 1);
    // Axis -2 counts from the end and is axis 0 here, so columns are averaged: (0 + 3) / 2 = 1.5.
    v.push_back(with_params("mean_keep_dims", s::MEAN, {2, 3}, {0, 1, 2, 3, 4, 5}, {{{1}, {-2}}},
                            {1, 3}, {1.5f, 2.5f, 3.5f}, s::ReducerOptions, keep));
  }
  {
    auto o = fb_table();
    // With block size 2, the four channels of a pixel become a 2x2 square: pixel 0 gives 0 1 above
    // 2 3, and pixel 1 sits to its right.
    o->set<int32_t>(0, 2);
    v.push_back(unary("depth_to_space", s::DEPTH_TO_SPACE, {1, 1, 2, 4}, {0, 1, 2, 3, 4, 5, 6, 7},
                      {0, 1, 4, 5, 2, 3, 6, 7}, s::DepthToSpaceOptions, o));
    v.back().expected_shape = {1, 2, 4, 1};
    v.back().model.tensors[1].shape = {1, 2, 4, 1};
  }
  {
    auto o = fb_table();
    // The new shape comes from the options alone, with no shape operand; -1 is worked out from the
    // element count, 6.
    o->ref(0, fb_vector(std::vector<int32_t>{-1}));
    v.push_back(unary("reshape_options", s::RESHAPE, {2, 3}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5},
                      s::ReshapeOptions, o));
    v.back().expected_shape = {6};
    v.back().model.tensors[1].shape = {6};
  }
  {
    Case c{"concatenation_last_axis", {}, {{1, 2}, {3, 4, 5, 6}}, {1, 3, 4, 2, 5, 6}, {2, 3}};
    int a = c.model.tensor("a", {2, 1});
    int b = c.model.tensor("b", {2, 2});
    int y = c.model.tensor("y", {2, 3});
    auto o = fb_table();
    // Axis -1 is the last one, so the result interleaves by row: 1 with 3 4, then 2 with 5 6.
    o->set<int32_t>(0, -1);
    c.model.op(s::CONCATENATION, {a, b}, {y}, s::ConcatenationOptions, o);
    c.model.inputs = {a, b};
    c.model.outputs = {y};
    v.push_back(c);
  }
  {
    // 3x3 input, one 2x2 filter, stride 2, SAME: pads bottom / right only.
    Case c{"conv_same_stride2",
           {},
           {{1, 2, 3, 4, 5, 6, 7, 8, 9}},
           {1 + 2 + 4 + 5 + 10, 3 + 6 + 10, 7 + 8 + 10, 9 + 10},
           {1, 2, 2, 1}};
    int x = c.model.tensor("x", {1, 3, 3, 1});
    // Weights of one make each output the sum of the covered inputs plus the bias 10; the last
    // window covers only the 9.
    int w = c.model.floats("w", {1, 2, 2, 1}, {1, 1, 1, 1});
    int b = c.model.floats("b", {1}, {10});
    int y = c.model.tensor("y", {1, 2, 2, 1});
    auto o = fb_table();
    o->set<int8_t>(0, s::SAME).set<int32_t>(1, 2).set<int32_t>(2, 2);
    c.model.op(s::CONV_2D, {x, w, b}, {y}, s::Conv2DOptions, o);
    c.model.inputs = {x};
    c.model.outputs = {y};
    v.push_back(c);
  }
  {
    // PAD then VALID convolution (folded into one) followed by a RELU (folded too).
    Case c{"pad_conv_relu_fold", {}, {{1, -2, 3, -4}}, {0, 0, 0, 0}, {1, 2, 2, 1}};
    int x = c.model.tensor("x", {1, 2, 2, 1});
    int p = c.model.ints("p", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
    int xp = c.model.tensor("xp", {1, 4, 4, 1});
    // Only the centre weight is set, to -1, so the padded convolution negates each pixel: -1, 2,
    // -3, 4, which the RELU turns into 0, 2, 0, 4.
    int w = c.model.floats("w", {1, 3, 3, 1}, {0, 0, 0, 0, -1, 0, 0, 0, 0});
    int y = c.model.tensor("y", {1, 2, 2, 1});
    int z = c.model.tensor("z", {1, 2, 2, 1});
    auto o = fb_table();
    o->set<int8_t>(0, s::VALID).set<int32_t>(1, 1).set<int32_t>(2, 1);
    c.model.op(s::PAD, {x, p}, {xp});
    // Operand index -1 marks the optional bias as absent.
    c.model.op(s::CONV_2D, {xp, w, -1}, {y}, s::Conv2DOptions, o);
    c.model.op(s::RELU, {y}, {z});
    // Replaces the zeros given when the case was constructed.
    c.expected = {0, 2, 0, 4};
    c.model.inputs = {x};
    c.model.outputs = {z};
    v.push_back(c);
  }
  {
    // float16 weights through DEQUANTIZE into a FULLY_CONNECTED.
    Case c{"dequantize_fully_connected",
           {},
           {{1, 2}},
           {1 * 1 + 2 * 0.5f, 1 * -2 + 2 * 0.25f + 1},
           {1, 2}};
    int x = c.model.tensor("x", {1, 2});
    // 1.0, 0.5, -2.0, 0.25 as IEEE half
    int wh = c.model.constant<uint16_t>("wh", {2, 2}, {0x3c00, 0x3800, 0xc000, 0x3400}, 1);
    int w = c.model.tensor("w", {2, 2});
    int b = c.model.floats("b", {2}, {0, 1});
    int y = c.model.tensor("y", {1, 2});
    c.model.op(s::DEQUANTIZE, {wh}, {w});
    c.model.op(s::FULLY_CONNECTED, {x, w, b}, {y});
    c.model.inputs = {x};
    c.model.outputs = {y};
    v.push_back(c);
  }
  {
    // Sparse float16 1x1-conv weights (CSR over the input channels) through
    // DENSIFY and DEQUANTIZE: dense [[1,0,2],[0,0,3]].
    Case c{"densify_dequantize_conv", {}, {{1, 10, 100}}, {201, 300}, {1, 1, 1, 2}};
    int x = c.model.tensor("x", {1, 1, 1, 3});
    // Holds just the three nonzeros 1, 2 and 3, though the shape is that of the dense tensor with
    // six elements.
    int ws = c.model.constant<uint16_t>("ws", {2, 1, 1, 3}, {0x3c00, 0x4000, 0x4200}, 1);
    // Describes a dimension stored densely: format 0 and its size.
    auto dense = [](int n) {
      auto d = fb_table();
      d->set<int8_t>(0, 0).set<int32_t>(1, n);
      return d;
    };
    auto csr = fb_table();
    auto seg = fb_table();
    // Row boundaries: row 0 owns entries 0 and 1, row 1 owns entry 2. The indices that follow put
    // those entries in columns 0, 2 and 2.
    seg->ref(0, fb_vector(std::vector<uint8_t>{0, 2, 3}));
    auto idx = fb_table();
    idx->ref(0, fb_vector(std::vector<uint16_t>{0, 2, 2}));
    // Format 1 is sparse. Tags 3 and 2 name the uint8 and uint16 vector types and must agree with
    // the element types of seg and idx.
    csr->set<int8_t>(0, 1).set<uint8_t>(2, 3).ref(3, seg).set<uint8_t>(4, 2).ref(5, idx);
    auto sp = fb_table();
    sp->ref(0, fb_vector(std::vector<int32_t>{0, 1, 2, 3}));
    // One entry for each dimension in traversal order; only the last, the input channels, is
    // compressed.
    sp->ref(2, fb_refs({dense(2), dense(1), dense(1), csr}));
    c.model.tensors[static_cast<size_t>(ws)].sparsity = sp;
    int wd = c.model.tensor("wd", {2, 1, 1, 3}, 1);
    int w = c.model.tensor("w", {2, 1, 1, 3});
    int y = c.model.tensor("y", {1, 1, 1, 2});
    auto o = fb_table();
    o->set<int8_t>(0, s::VALID).set<int32_t>(1, 1).set<int32_t>(2, 1);
    c.model.op(s::DENSIFY, {ws}, {wd});
    c.model.op(s::DEQUANTIZE, {wd}, {w});
    // The outputs are 1 * 1 + 100 * 2 = 201 and 100 * 3 = 300; the input 10 meets only zeros, so a
    // misplaced column would show.
    c.model.op(s::CONV_2D, {x, w, -1}, {y}, s::Conv2DOptions, o);
    c.model.inputs = {x};
    c.model.outputs = {y};
    v.push_back(c);
  }
  return v;
}

}  // namespace vision::tflite::testing
