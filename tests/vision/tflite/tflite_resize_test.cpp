// Bilinear resizing by powers of two: our row-wise kernel against XNNPACK's
// operator, bit for bit, for each way of placing the samples, and with
// threads sharing the rows; an ADD that alone reads the resized tensor,
// added by the resize as it stores, against XNNPACK's resize and ADD.
#include <gtest/gtest.h>

#include <algorithm>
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

// Checks the bilinear resize kernels at three levels, with exact float comparison and no
// tolerance. Small models run through the Interpreter, once with XNNPACK for the reference and
// then with the own kernels, and the profile labels prove which path ran. Below that, resize_rows
// is called directly and compared with a scalar loop written out in the test. The channel-major
// kernel is then compared with resize_rows, so it leans on the row test for its reference. Inputs
// are random but seeded from the case's shape, so a failure repeats.
struct ResizeCase {
  int n, h, w, c, oh, ow;
  bool half_pixel;
};

// Doubles as the gtest parameter name, which may hold only letters, digits and underscores and
// must be unique in the suite. The first case gives 1x4x5x8_to_8x10_half_pixel; the suffix is what
// separates it from the second, which has the same shape.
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
  // The size operand holds height before width.
  const int size = t.ints("size", {2}, {p.oh, p.ow});
  const int y = t.tensor("y", {p.n, p.oh, p.ow, p.c});
  // Corner alignment stays off in these models; half_pixel alone picks between the two sample
  // placements.
  t.op(s::RESIZE_BILINEAR, {x, size}, {y}, s::ResizeBilinearOptions,
       testing::resize_options(false, p.half_pixel));
  t.inputs = {x};
  t.outputs = {y};
  std::mt19937 rng(static_cast<unsigned>(p.h * 31 + p.c));
  std::uniform_real_distribution<float> u(-100, 100);
  // The cast on the first factor makes the whole product size_t arithmetic instead of int.
  std::vector<float> in(static_cast<size_t>(p.n) * p.h * p.w * p.c);
  for (float& v : in) v = u(rng);
  // Builds a fresh interpreter for the given kernels and thread count, runs it once and returns a
  // copy of the output, since m ends with the call. `own` says whether the own resize is expected
  // to have run.
  auto run = [&](Kernels k, int threads, bool own) {
    auto m = Interpreter::from_buffer(t.build(), InterpreterOptions{threads, k}, name_of(p));
    std::copy(in.begin(), in.end(), m->input_data(0));
    m->invoke();
    std::vector<float> out(m->output_data(0),
                           m->output_data(0) + static_cast<size_t>(p.n) * p.oh * p.ow * p.c);
    const auto steps = m->profile(1);
    // Without this check a fallback to XNNPACK would be compared with itself and pass. at(0)
    // throws when there are no steps, so steps[0] in the message is valid.
    EXPECT_EQ(steps.at(0).label.find("[own resize") != std::string::npos, own) << steps[0].label;
    return out;
  };
  const std::vector<float> want = run(Kernels::xnnpack, 1, false);
  // Takes the widest path the CPU has, so on an AVX-512 machine the AVX2 path is not run here; the
  // ADD and row tests below run both.
  const Kernels own = kernels::cpu_has(kernels::Isa::avx512) ? Kernels::avx512 : Kernels::avx2;
  // Three threads cannot share the 8 output rows of the first cases evenly, so uneven shares are
  // covered as well as a single thread.
  for (int threads : {1, 3}) {
    const std::vector<float> got = run(own, threads, true);
    for (size_t i = 0; i < want.size(); ++i) {
      // Nine significant digits are enough to tell any two different floats apart in the message.
      ASSERT_EQ(got[i], want[i]) << std::setprecision(9) << got[i] << " vs " << want[i] << " "
                                 << name_of(p) << " threads " << threads << " element " << i;
    }
  }
}

// Covers doubling on both axes, a height factor of four with a width factor of two (3x3 to 12x6),
// and a height left as it is while the width doubles (6x7 to 6x14).
INSTANTIATE_TEST_SUITE_P(Shapes, TfliteResize,
                         ::testing::Values(ResizeCase{1, 4, 5, 8, 8, 10, true},
                                           ResizeCase{1, 4, 5, 8, 8, 10, false},
                                           ResizeCase{2, 3, 3, 16, 12, 6, true},
                                           ResizeCase{1, 16, 16, 32, 32, 32, true},
                                           ResizeCase{1, 6, 7, 24, 6, 14, false}),
                         [](const auto& info) { return name_of(info.param); });

// One graph of a resize followed by an ADD. The flags vary what surrounds the pair, and `folds`
// states whether the two are expected to become one step.
struct ResizeAddCase {
  const char* name;
  int n, h, w, c, oh, ow;
  bool half_pixel;
  bool resized_first;  // the resized tensor is the ADD's input 0
  int act;             // the ADD's fused activation
  bool relu_after;     // a RELU after the ADD (folded into it)
  // Makes the resized tensor a graph output too, so its values are needed on their own and the ADD
  // can't absorb them.
  bool resized_is_output;
  // Expectation for the own kernels; under XNNPACK the test expects no fold in any case.
  bool folds;
  int pad = 0;  // `other` has this many channels fewer, zero-padded before the ADD
};

// Rows that leave out the last field get pad 0. The padded case has 16 channels and pad 4, so its
// graph input has 12.
const ResizeAddCase kResizeAdd[] = {
    {"plain", 1, 8, 8, 8, 16, 16, true, true, s::ACT_NONE, false, false, true},
    {"swapped_relu6", 2, 4, 5, 32, 8, 10, true, false, s::ACT_RELU6, false, false, true},
    // Rows of 5 x 8 floats: the last vector of a row half full.
    {"ragged_relu_after", 1, 3, 5, 8, 12, 5, false, true, s::ACT_NONE, true, false, true},
    {"resized_is_output", 1, 4, 4, 16, 8, 8, true, true, s::ACT_NONE, false, true, false},
    // The pose landmarker's 64 -> 128 doubling: an ADD tensor of 512 KiB,
    // whose next rows the kernel asks for as it goes.
    {"large_other", 1, 64, 64, 8, 128, 128, true, false, s::ACT_NONE, false, false, true},
    // The resize adds same-shape tensors only: an ADD of a zero PAD of the
    // channels stays an ADD of its own.
    {"padded_other", 1, 4, 4, 16, 8, 8, true, true, s::ACT_NONE, false, false, false, 4},
};

TEST(TfliteResizeAdd, FoldedAddGivesXnnpackResult) {
  if (!kernels::cpu_has(kernels::Isa::avx2)) GTEST_SKIP() << "no AVX2+FMA on this CPU";
  std::vector<Kernels> own{Kernels::avx2};
  if (kernels::cpu_has(kernels::Isa::avx512)) own.push_back(Kernels::avx512);
  for (const ResizeAddCase& p : kResizeAdd) {
    TinyModel t;
    const std::vector<int> out_shape{p.n, p.oh, p.ow, p.c};
    const int x = t.tensor("x", {p.n, p.h, p.w, p.c});
    const std::vector<int> other_shape{p.n, p.oh, p.ow, p.c - p.pad};
    const int other_in = t.tensor("other", other_shape);
    // `other` is the tensor the ADD reads, while other_in stays the graph input; they differ only
    // when a PAD sits between them.
    int other = other_in;
    if (p.pad > 0) {
      // Four before/after pairs, one for each dimension. Only the amount after the channels is
      // set: 12 + 4 = 16 in the padded case.
      const int paddings = t.ints("paddings", {4, 2}, {0, 0, 0, 0, 0, 0, 0, p.pad});
      other = t.tensor("padded", out_shape);
      t.op(s::PAD, {other_in, paddings}, {other});
    }
    const int size = t.ints("size", {2}, {p.oh, p.ow});
    const int y = t.tensor("y", out_shape);
    const int sum = t.tensor("sum", out_shape);
    t.op(s::RESIZE_BILINEAR, {x, size}, {y}, s::ResizeBilinearOptions,
         testing::resize_options(false, p.half_pixel));
    auto ao = testing::fb_table();
    ao->set<int8_t>(0, static_cast<int8_t>(p.act));
    // The resized tensor may be either operand, and both orders have to fold and give the same
    // values as XNNPACK.
    t.op(s::ADD, p.resized_first ? std::vector<int>{y, other} : std::vector<int>{other, y}, {sum},
         s::AddOptions, ao);
    int out = sum;
    if (p.relu_after) {
      out = t.tensor("relu", out_shape);
      t.op(s::RELU, {sum}, {out});
    }
    // This order fixes the indices used with input_data below: 0 for the resize's input, 1 for the
    // ADD's.
    t.inputs = {x, other_in};
    t.outputs = {out};
    if (p.resized_is_output) t.outputs.push_back(y);
    std::mt19937 rng(static_cast<unsigned>(p.h * 17 + p.c));
    std::uniform_real_distribution<float> u(-8, 8);
    std::vector<float> in(static_cast<size_t>(p.n) * p.h * p.w * p.c),
        add(static_cast<size_t>(p.n) * p.oh * p.ow * (p.c - p.pad));
    for (float& v : in) v = u(rng);
    for (float& v : add) v = u(rng);
    // One count serves all outputs, because the resized, sum and relu tensors share out_shape.
    const size_t out_floats = static_cast<size_t>(p.n) * p.oh * p.ow * p.c;
    std::vector<std::vector<float>> want;
    // XNNPACK must come first: the first run of the loop becomes the reference.
    std::vector<Kernels> choices{Kernels::xnnpack};
    choices.insert(choices.end(), own.begin(), own.end());
    for (Kernels k : choices) {
      for (int threads : {1, 3}) {
        const std::string what = std::string(p.name) + " kernels " + kernels_name(k) + " threads " +
                                 std::to_string(threads);
        auto m = Interpreter::from_buffer(t.build(), InterpreterOptions{threads, k}, what);
        std::copy(in.begin(), in.end(), m->input_data(0));
        std::copy(add.begin(), add.end(), m->input_data(1));
        m->invoke();
        std::vector<std::vector<float>> got;
        for (size_t o = 0; o < t.outputs.size(); ++o) {
          got.emplace_back(m->output_data(static_cast<int>(o)),
                           m->output_data(static_cast<int>(o)) + out_floats);
        }
        // Only the first run, XNNPACK on one thread, is taken as the reference and skips the
        // checks. XNNPACK on three threads is already compared like the rest.
        if (want.empty()) {
          want = got;
          continue;
        }
        bool folded = false;
        for (const auto& st : m->profile(1)) {
          // Both parts must be in the label of the same step; a resize step and a separate ADD
          // step do not count as a fold.
          folded = folded || (st.label.find("[own resize, ") != std::string::npos &&
                              st.label.find("] + ADD") != std::string::npos);
        }
        // Checked in both directions, so a fold where the case forbids one fails even if the
        // values agree.
        EXPECT_EQ(folded, p.folds && k != Kernels::xnnpack) << what;
        for (size_t o = 0; o < got.size(); ++o) {
          for (size_t i = 0; i < out_floats; ++i) {
            ASSERT_EQ(got[o][i], want[o][i])
                << std::setprecision(9) << what << " output " << o << " element " << i;
          }
        }
      }
    }
  }
}

// Each vector path on rows split at every place (a band may start between
// two output rows that read the same input rows, which are otherwise made
// together) against each output's operations one by one: across, down, then
// the ADD's sum and clamp.
TEST(TfliteResizeRows, AnySplitGivesEachOutputsOperations) {
  if (!kernels::cpu_has(kernels::Isa::avx2)) GTEST_SKIP() << "no AVX2+FMA on this CPU";
  std::vector<kernels::Isa> isas{kernels::Isa::avx2};
  if (kernels::cpu_has(kernels::Isa::avx512)) isas.push_back(kernels::Isa::avx512);
  struct Case {
    int n, h, w, c, oh, ow;
    bool with_add;
  };
  // Together these give two batches, factors of two and four, and runs with and without the ADD.
  for (const Case& p : {Case{2, 3, 5, 8, 6, 10, true}, Case{1, 2, 3, 16, 8, 12, false},
                        Case{1, 4, 2, 24, 8, 4, true}}) {
    const kernels::ResizeGeometry g{p.n, p.h, p.w, p.c, p.oh, p.ow};
    const kernels::ResizeAxis ys = kernels::resize_axis(p.h, p.oh, true);
    const kernels::ResizeAxis xs = kernels::resize_axis(p.w, p.ow, true);
    std::mt19937 rng(static_cast<unsigned>(p.oh * 13 + p.c));
    std::uniform_real_distribution<float> u(-50, 50);
    std::vector<float> in(static_cast<size_t>(p.n) * p.h * p.w * p.c);
    const size_t out_floats = static_cast<size_t>(p.n) * p.oh * p.ow * p.c;
    std::vector<float> other(out_floats);
    for (float& v : in) v = u(rng);
    for (float& v : other) v = u(rng);
    // Two values within 50 of zero can sum to nearly 100 either way, so both limits take effect on
    // some outputs.
    const float lo = -40.0f, hi = 45.0f;
    std::vector<float> want(out_floats);
    for (int b = 0; b < p.n; ++b) {
      for (int oy = 0; oy < p.oh; ++oy) {
        for (int ox = 0; ox < p.ow; ++ox) {
          for (int c = 0; c < p.c; ++c) {
            auto at = [&](int iy, int ix) {
              // Pixel-major index. In the first case (3x5x8), batch 1, row 2, column 4, channel 7
              // gives ((3 + 2) * 5 + 4) * 8 + 7 = 239, the last of 240 floats.
              return in[((static_cast<size_t>(b) * p.h + iy) * p.w + ix) * p.c + c];
            };
            auto across = [&](int iy) {
              const float l = at(iy, xs.first[ox]), r = at(iy, xs.second[ox]);
              // The form matters as much as the formula: l * (1 - w) + r * w may round
              // differently, and the comparison below is exact.
              return (r - l) * xs.weight[ox] + l;
            };
            // Both input rows are interpolated across before the step down between them; swapping
            // the axes could change the rounding.
            const float t = across(ys.first[oy]), d = across(ys.second[oy]);
            const size_t i = ((static_cast<size_t>(b) * p.oh + oy) * p.ow + ox) * p.c + c;
            const float v = (d - t) * ys.weight[oy] + t;
            want[i] = p.with_add ? std::min(std::max(v + other[i], lo), hi) : v;
          }
        }
      }
    }
    // A null pointer stands for no ADD. The expected values then carry no clamp either, although
    // lo and hi are still passed.
    const kernels::ResizeAdd add{p.with_add ? other.data() : nullptr, lo, hi};
    // Rows are numbered through all batches, so the first case has 2 * 6 = 12, and a split can
    // fall in either image or between them.
    const size_t rows = static_cast<size_t>(p.n) * p.oh;
    for (kernels::Isa isa : isas) {
      // Both ends are included: at 0 the first call gets an empty range, at `rows` the second
      // does.
      for (size_t split = 0; split <= rows; ++split) {
        // A row that neither call writes would keep this fill and show up as a difference.
        std::vector<float> got(out_floats, -1.0f);
        kernels::resize_rows(g, ys, xs, in.data(), got.data(), isa, 0, split, add);
        kernels::resize_rows(g, ys, xs, in.data(), got.data(), isa, split, rows, add);
        for (size_t i = 0; i < out_floats; ++i) {
          ASSERT_EQ(got[i], want[i])
              << std::setprecision(9) << kernels::isa_name(isa) << " " << p.oh << "x" << p.ow
              << "x" << p.c << " split at row " << split << " element " << i;
        }
      }
    }
  }
}

// The resize on channel-major planes: the values of the pixel-major kernel
// bit for bit, whole or in two calls of rows (the first call's last row
// runs on into the next one's first), over widths with and without a
// vector's tail, factors two and four, with and without half-pixel
// centres; nothing is written past the last plane.
TEST(TfliteResizePlanes, GivesThePixelMajorValues) {
  if (!kernels::cpu_has(kernels::Isa::avx2)) GTEST_SKIP() << "no AVX2+FMA on this CPU";
  struct Case {
    int h, w, c, oh, ow;
    bool half;
  };
  // In the 1x1 case there is only one input pixel, so every output has to equal it.
  for (const Case& p : {Case{7, 7, 16, 14, 14, true}, Case{14, 14, 8, 28, 28, true},
                        Case{5, 3, 8, 20, 12, true}, Case{1, 1, 8, 2, 2, true},
                        Case{3, 9, 24, 6, 18, false}, Case{4, 16, 8, 8, 64, true}}) {
    SCOPED_TRACE(std::to_string(p.h) + "x" + std::to_string(p.w) + " -> " +
                 std::to_string(p.oh) + "x" + std::to_string(p.ow));
    const kernels::ResizeGeometry g{1, p.h, p.w, p.c, p.oh, p.ow};
    const kernels::ResizeAxis ys = kernels::resize_axis(p.h, p.oh, p.half);
    const kernels::ResizeAxis xs = kernels::resize_axis(p.w, p.ow, p.half);
    // Asks whether the channel-major kernel accepts this geometry before calling it; the ASSERT
    // ends the test if not.
    ASSERT_TRUE(kernels::resize_channel_major_takes(g, xs));
    std::mt19937 rng(static_cast<unsigned>(p.ow * 31 + p.c));
    std::uniform_real_distribution<float> u(-50, 50);
    const size_t c = static_cast<size_t>(p.c);
    const size_t in_pixels = static_cast<size_t>(p.h) * p.w;
    const size_t out_pixels = static_cast<size_t>(p.oh) * p.ow;
    std::vector<float> in(in_pixels * c), want(out_pixels * c);
    for (float& v : in) v = u(rng);
    kernels::resize_rows(g, ys, xs, in.data(), want.data(), kernels::Isa::avx2, 0,
                         static_cast<size_t>(p.oh));
    // The distance in floats from one channel's plane to the next. Buffers and conversions must
    // use the same value, so sizes come from it and not from the pixel count.
    const size_t in_plane = kernels::channel_plane(in_pixels);
    const size_t out_plane = kernels::channel_plane(out_pixels);
    std::vector<float> planes(in_plane * c);
    kernels::to_channel_major(in.data(), planes.data(), in_plane, c, 0, in_pixels);
    const size_t oh = static_cast<size_t>(p.oh);
    // The first split does all rows in one call and leaves the second empty. The other cuts just
    // past the middle: 14 rows split as 8 and 6.
    for (size_t split : {oh, oh / 2 + 1}) {
      const float guard = 1234.5f;
      std::vector<float> out(out_plane * c + 16, guard), got(out_pixels * c);
      kernels::resize_channel_major(g, ys, xs, planes.data(), out.data(), 0, std::min(split, oh));
      kernels::resize_channel_major(g, ys, xs, planes.data(), out.data(), std::min(split, oh), oh);
      // Going back to pixel-major order compares the pixels themselves and leaves out any room
      // between the end of a plane's pixels and the next plane.
      kernels::to_pixel_major(out.data(), got.data(), out_plane, c, 0, out_pixels);
      EXPECT_EQ(got, want) << "rows split at " << split;
      for (size_t i = out_plane * c; i < out.size(); ++i) EXPECT_EQ(out[i], guard) << i;
    }
  }
}

}  // namespace
}  // namespace vision::tflite
