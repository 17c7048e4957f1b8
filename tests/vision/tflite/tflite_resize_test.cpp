// Bilinear resizing by powers of two: our row-wise kernel against XNNPACK's
// operator, bit for bit, for each way of placing the samples, and with
// threads sharing the rows.
#include <gtest/gtest.h>

#include <iomanip>
#include <random>
#include <string>
#include <vector>

#include "tests/vision/tflite/tflite_test_cases.h"
#include "vision/tflite/interpreter.h"
#include "vision/tflite/kernels.h"

namespace vision::tflite {
namespace {

namespace s = schema;
using testing::TinyModel;

struct ResizeCase {
  int n, h, w, c, oh, ow;
  bool half_pixel;
};

std::string name_of(const ResizeCase& p) {
  return std::to_string(p.n) + "x" + std::to_string(p.h) + "x" + std::to_string(p.w) + "x" +
         std::to_string(p.c) + "_to_" + std::to_string(p.oh) + "x" + std::to_string(p.ow) +
         (p.half_pixel ? "_half_pixel" : "_legacy");
}

class TfliteResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(TfliteResize, OwnKernelGivesXnnpackResult) {
  if (!kernels::cpu_has(kernels::Isa::avx2)) GTEST_SKIP() << "no AVX2+FMA on this CPU";
  const ResizeCase p = GetParam();
  TinyModel t;
  const int x = t.tensor("x", {p.n, p.h, p.w, p.c});
  const int size = t.ints("size", {2}, {p.oh, p.ow});
  const int y = t.tensor("y", {p.n, p.oh, p.ow, p.c});
  t.op(s::RESIZE_BILINEAR, {x, size}, {y}, s::ResizeBilinearOptions,
       testing::resize_options(false, p.half_pixel));
  t.inputs = {x};
  t.outputs = {y};
  std::mt19937 rng(static_cast<unsigned>(p.h * 31 + p.c));
  std::uniform_real_distribution<float> u(-100, 100);
  std::vector<float> in(static_cast<size_t>(p.n) * p.h * p.w * p.c);
  for (float& v : in) v = u(rng);
  auto run = [&](Kernels k, int threads, bool own) {
    auto m = Interpreter::from_buffer(t.build(), InterpreterOptions{threads, k}, name_of(p));
    std::copy(in.begin(), in.end(), m->input_data(0));
    m->invoke();
    std::vector<float> out(m->output_data(0),
                           m->output_data(0) + static_cast<size_t>(p.n) * p.oh * p.ow * p.c);
    const auto steps = m->profile(1);
    EXPECT_EQ(steps.at(0).label.find("[own resize") != std::string::npos, own) << steps[0].label;
    return out;
  };
  const std::vector<float> want = run(Kernels::xnnpack, 1, false);
  const Kernels own = kernels::cpu_has(kernels::Isa::avx512) ? Kernels::avx512 : Kernels::avx2;
  for (int threads : {1, 3}) {
    const std::vector<float> got = run(own, threads, true);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << std::setprecision(9) << got[i] << " vs " << want[i] << " "
                                 << name_of(p) << " threads " << threads << " element " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, TfliteResize,
                         ::testing::Values(ResizeCase{1, 4, 5, 8, 8, 10, true},
                                           ResizeCase{1, 4, 5, 8, 8, 10, false},
                                           ResizeCase{2, 3, 3, 16, 12, 6, true},
                                           ResizeCase{1, 16, 16, 32, 32, 32, true},
                                           ResizeCase{1, 6, 7, 24, 6, 14, false}),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace vision::tflite
