// Loading fails early and exactly: files that are not models, truncated or
// corrupted files, operators, options and tensor types we do not run. Each
// error names the operator, tensor or byte offset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/vision/tflite/tflite_test_model.h"
#include "vision/tflite/interpreter.h"

namespace vision::tflite {
namespace {

namespace fs = std::filesystem;
namespace s = schema;
using testing::fb_table;
using testing::TinyModel;

std::string load_error(std::vector<uint8_t> bytes, const std::string& label = "m.tflite") {
  try {
    Interpreter::from_buffer(std::move(bytes), 1, label);
  } catch (const ModelError& e) {
    return e.what();
  }
  return "<loaded>";
}

// x [1,4,4,2] -> CONV_2D 3x3 -> y; the weights are constants.
TinyModel conv_model(int activation = 0, int input_type = 0) {
  TinyModel t;
  int x = t.tensor("image", {1, 4, 4, 2}, input_type);
  int w = t.floats("filter", {3, 3, 3, 2}, std::vector<float>(54, 0.5f));
  int b = t.floats("bias", {3}, {0, 1, 2});
  int y = t.tensor("features", {1, 4, 4, 3});
  auto o = fb_table();
  o->set<int8_t>(0, s::SAME).set<int32_t>(1, 1).set<int32_t>(2, 1).set<int8_t>(3, activation);
  t.op(s::CONV_2D, {x, w, b}, {y}, s::Conv2DOptions, o);
  t.inputs = {x};
  t.outputs = {y};
  return t;
}

TEST(TfliteErrors, TheTinyModelLoads) {
  auto m = Interpreter::from_buffer(conv_model().build());
  std::fill(m->input_data(0), m->input_data(0) + 32, 1.0f);
  m->invoke();
  EXPECT_FLOAT_EQ(m->output_data(0)[0], 4 * 2 * 0.5f + 0);  // corner: 2x2 window, 2 channels
}

TEST(TfliteErrors, NamesWhatIsWrong) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string expected;  // a part of the message
  };
  std::vector<Case> cases;
  cases.push_back({"empty file", {}, "m.tflite: not a TFLite model"});
  const std::string text = "this is a text file, not a model at all";
  cases.push_back({"text file", {text.begin(), text.end()}, "not a TFLite model"});
  {
    auto b = conv_model().build();
    b[0] = 0xf0, b[1] = 0xff, b[2] = 0xff, b[3] = 0x7f;  // root offset far past the end
    cases.push_back(
        {"root offset out of range", b,
         "m.tflite: byte offset 2147483632: table header of 4 bytes runs past the end"});
  }
  {
    TinyModel t = conv_model();
    t.ops[0].code = 25;  // SOFTMAX
    cases.push_back({"operator we do not run", t.build(),
                     "SOFTMAX (operator #0): is an operator we do not run"});
  }
  {
    TinyModel t = conv_model();
    t.ops[0].code = s::CUSTOM;
    t.ops[0].custom_code = "TransformTensorBilinear";
    cases.push_back(
        {"custom operator", t.build(), "custom operator 'TransformTensorBilinear' (operator #0)"});
  }
  cases.push_back({"fused activation we do not run", conv_model(4).build(),
                   "CONV_2D (operator #0): fused activation TANH is not one we run"});
  cases.push_back({"tensor type we do not run", conv_model(0, 9).build(),
                   "input tensor 'image' (#0) has type INT8, which we do not run"});
  {
    TinyModel t = conv_model();
    t.ops[0].inputs[0] = 17;
    cases.push_back({"tensor index out of range", t.build(),
                     "CONV_2D (operator #0) input list names tensor 17 of 4"});
  }
  {
    TinyModel t = conv_model();
    t.tensors[3].shape = {1, 4, 4, 5};
    cases.push_back({"inconsistent output shape", t.build(),
                     "output tensor 'features' (#3) has shape [1,4,4,5], expected [1,4,4,3]"});
  }
  {
    TinyModel t = conv_model();
    t.tensors[1].data.resize(10);
    cases.push_back({"constant of the wrong size", t.build(),
                     "tensor 'filter' (#1) holds 10 bytes, its shape [3,3,3,2] needs 216"});
  }
  {
    TinyModel t = conv_model();
    t.ops[0].options_type = s::Pool2DOptions;
    cases.push_back({"option table of another operator", t.build(),
                     "CONV_2D (operator #0): has option table type 5, expected 1"});
  }
  {
    TinyModel t = conv_model();
    t.ops[0].inputs = {0, 3, 2};  // the filter is the (non-constant) output
    cases.push_back(
        {"non-constant weights", t.build(), "tensor 'features' (#3) must be a constant"});
  }
  {
    TinyModel t = conv_model();
    t.outputs = {1};
    t.ops.clear();
    t.inputs = {0};
    t.tensors[0].shape = {1, 1 << 20, 1 << 20, 2};
    cases.push_back({"tensor too large", t.build(), "tensor 'image' (#0) is too large"});
  }
  for (const Case& c : cases) {
    const std::string msg = load_error(c.bytes);
    EXPECT_NE(msg.find(c.expected), std::string::npos)
        << c.name << ": message \"" << msg << "\" lacks \"" << c.expected << "\"";
  }
}

// Every prefix of a model fails to load with a message naming a byte offset
// or the part that is missing; none crashes.
TEST(TfliteErrors, TruncatedFilesFailCleanly) {
  const std::vector<uint8_t> full = conv_model().build();
  for (size_t n = 0; n < full.size(); ++n) {
    const std::string msg = load_error({full.begin(), full.begin() + static_cast<long>(n)});
    EXPECT_TRUE(msg.find("byte offset") != std::string::npos ||
                msg.find("not a TFLite model") != std::string::npos)
        << "prefix of " << n << " bytes: " << msg;
  }
}

// A real model cut short and with random bytes flipped never crashes.
TEST(TfliteErrors, DamagedRealModelFailsCleanly) {
  const fs::path model =
      fs::path(QM_SOURCE_DIR) / "models" / "tflite" / "face_detection_short_range.tflite";
  if (!fs::exists(model)) GTEST_SKIP() << model << " is absent (run scripts/setup)";
  std::ifstream f(model, std::ios::binary);
  const std::vector<uint8_t> full((std::istreambuf_iterator<char>(f)),
                                  std::istreambuf_iterator<char>());
  for (size_t n : {size_t{100}, size_t{5000}, full.size() / 2, full.size() - 1}) {
    const std::string msg = load_error({full.begin(), full.begin() + static_cast<long>(n)});
    EXPECT_NE(msg.find("byte offset"), std::string::npos) << n << " bytes: " << msg;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<uint8_t> b = full;
    // Damage the metadata tables (the first few kB hold most of them).
    for (int k = 0; k < 8; ++k) b[rng() % 4096] ^= static_cast<uint8_t>(1u << (rng() % 8));
    load_error(b);  // loads or throws ModelError; anything else fails the test
  }
}

}  // namespace
}  // namespace vision::tflite
