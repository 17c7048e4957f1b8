// TRANSPOSE: the blocked kernel on every path against a plain gather (with
// the floats around the output left alone), and the operator on every
// class of permutation (two dims swapped with dims before and after them,
// dims of size 1 anywhere, runs of dims that stay together, permutations
// that keep the order, and ones the blocked kernel does not take) under
// every kernel choice against the gather the permutation describes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/vision/tflite/tflite_test_model.h"
#include "vision/tflite/interpreter.h"
#include "vision/tflite/kernels.h"

namespace vision::tflite {
namespace {

namespace s = schema;
using testing::TinyModel;

// Distinct values, signed zeros and a NaN among them: a value moved to the
// wrong place or changed on the way shows.
std::vector<float> values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-4, 4);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = u(rng);
  // The guard keeps the three special slots apart: at n = 4 they are 1, 2 and 3, while below that
  // the NaN would fall on a zero or the zeros would pass the end.
  if (n > 3) v[1] = -0.0f, v[2] = 0.0f, v[n - 1] = std::nanf("7");
  return v;
}

// Compares bytes, because == would call a NaN different from itself and -0.0 equal to 0.0.
bool same_bits(const float* a, const float* b, size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

std::vector<kernels::Isa> isas() {
  std::vector<kernels::Isa> v{kernels::Isa::portable};
  // Asked of the CPU first, since running a path whose instructions it lacks would end the whole
  // test program.
  if (kernels::cpu_has(kernels::Isa::avx2)) v.push_back(kernels::Isa::avx2);
  if (kernels::cpu_has(kernels::Isa::avx512)) v.push_back(kernels::Isa::avx512);
  return v;
}

struct KernelCase {
  const char* name;
  kernels::TransposeGeometry g;
};

const KernelCase kKernel[] = {
    {"blendshapes_64x97", {1, 64, 97, 1}},
    {"blendshapes_97x64", {1, 97, 64, 1}},
    {"one_row", {1, 1, 15, 1}},
    {"one_column", {1, 17, 1, 1}},
    {"odd_15x17_two_batches", {2, 15, 17, 1}},
    {"whole_tiles_32x16", {1, 32, 16, 1}},
    {"edges_both_ways_33x47", {3, 33, 47, 1}},
    {"landmarks_146x2", {1, 146, 2, 1}},
    {"blocks_of_three", {2, 5, 7, 3}},
    {"blocks_of_two_17x9", {1, 17, 9, 2}},
};

TEST(TfliteTransposeKernel, EveryPathIsTheGather) {
  // 37 floats are 148 bytes, more than two 64-byte vectors, so a store one vector too far still
  // lands in a guard. As 148 is no multiple of 16, the output also starts off a vector boundary
  // when the buffer itself is on one.
  constexpr size_t kGuard = 37;
  constexpr uint32_t kCanary = 0x7fc0dead;
  for (const KernelCase& c : kKernel) {
    const kernels::TransposeGeometry& g = c.g;
    const size_t n = g.batches * g.rows * g.cols * g.inner;
    const std::vector<float> in = values(n, static_cast<unsigned>(n));
    std::vector<float> want(n);
    for (size_t b = 0; b < g.batches; ++b)
      for (size_t r = 0; r < g.rows; ++r)
        for (size_t col = 0; col < g.cols; ++col)
          for (size_t k = 0; k < g.inner; ++k) {
            // Counts the blocks in the batches before b; inner scales it later. In the 2 x 15 x 17
            // case, b = 1, r = 2, col = 3 gives base 255: the value is read at 255 + 2 * 17 + 3 =
            // 292 and wanted at 255 + 3 * 15 + 2 = 302.
            const size_t base = b * g.rows * g.cols;
            want[((base + col * g.rows + r) * g.inner) + k] =
                in[((base + r * g.cols + col) * g.inner) + k];
          }
    for (kernels::Isa isa : isas()) {
      // The output between guards, to catch stores past either end.
      std::vector<float> buf(n + 2 * kGuard);
      float canary;
      // Copied as bits: an assignment would convert the integer to the nearest float value. The
      // checks below copy back to uint32_t for the same reason, so each bit counts.
      std::memcpy(&canary, &kCanary, sizeof canary);
      std::fill(buf.begin(), buf.end(), canary);
      kernels::transpose(g, in.data(), buf.data() + kGuard, isa);
      EXPECT_TRUE(same_bits(buf.data() + kGuard, want.data(), n))
          << c.name << " " << kernels::isa_name(isa);
      for (size_t i = 0; i < kGuard; ++i) {
        uint32_t before, after;
        std::memcpy(&before, &buf[i], 4);
        // The rear guard starts right after the n outputs: for one_row, n = 15, the buffer holds
        // 89 floats and the guards are 0 to 36 and 52 to 88.
        std::memcpy(&after, &buf[kGuard + n + i], 4);
        ASSERT_EQ(before, kCanary) << c.name << " " << kernels::isa_name(isa) << " wrote before";
        ASSERT_EQ(after, kCanary) << c.name << " " << kernels::isa_name(isa) << " wrote after";
      }
    }
  }
}

struct OpCase {
  const char* name;
  std::vector<int> shape;
  // Output dim d is input dim perm[d]; a negative entry counts from the back.
  std::vector<int32_t> perm;
  const char* path;  // the label the step carries: "own transpose" or "" (gather / copy)
};

// The expected path follows from the shape once dims of size 1 are dropped and runs are joined.
// runs_merge becomes 2 x 12 and ones_between 5 x 3, both plain swaps; order_kept_with_ones becomes
// 5 x 3 in its old order, a copy. reversed_three and rotated_four keep three or more dims out of
// order, which no single swap of neighbours gives.
const OpCase kOp[] = {
    {"last_two_of_four", {1, 1, 64, 97}, {0, 1, 3, 2}, "own transpose"},
    {"last_two_odd", {1, 1, 17, 15}, {0, 1, -1, 2}, "own transpose"},
    {"matrix", {15, 17}, {1, 0}, "own transpose"},
    {"batches_before", {3, 5, 7}, {0, 2, 1}, "own transpose"},
    {"blocks_after", {4, 5, 3}, {1, 0, 2}, "own transpose"},
    {"before_and_after", {2, 3, 5, 2}, {0, 2, 1, 3}, "own transpose"},
    {"runs_merge", {2, 3, 4}, {1, 2, 0}, "own transpose"},
    {"ones_between", {5, 1, 3, 1}, {3, 2, 1, 0}, "own transpose"},
    {"order_kept_with_ones", {1, 5, 1, 3}, {2, 1, 0, 3}, ""},
    {"reversed_three", {2, 3, 4}, {2, 1, 0}, ""},
    {"rotated_four", {2, 3, 4, 5}, {3, 0, 2, 1}, ""},
};

std::vector<Kernels> choices() {
  std::vector<Kernels> v{Kernels::automatic, Kernels::portable, Kernels::xnnpack};
  if (kernels::cpu_has(kernels::Isa::avx2)) v.push_back(Kernels::avx2);
  if (kernels::cpu_has(kernels::Isa::avx512)) v.push_back(Kernels::avx512);
  return v;
}

TEST(TfliteTransposeOp, EveryPermutationClassIsItsGather) {
  for (const OpCase& c : kOp) {
    const size_t rank = c.shape.size();
    std::vector<int> os(rank);
    std::vector<size_t> ist(rank, 1);
    // Row-major strides of the input, filled from the back: {2, 3, 5, 2} gives {30, 10, 2, 1}.
    for (size_t d = rank; d-- > 1;) ist[d - 1] = ist[d] * static_cast<size_t>(c.shape[d]);
    std::vector<size_t> axis(rank);
    for (size_t d = 0; d < rank; ++d) {
      axis[d] = static_cast<size_t>(c.perm[d] < 0 ? c.perm[d] + static_cast<int>(rank) : c.perm[d]);
      os[d] = c.shape[axis[d]];
    }
    size_t n = 1;
    for (int v : c.shape) n *= static_cast<size_t>(v);
    const std::vector<float> in = values(n, 11);
    std::vector<float> want(n);
    // The output index as an odometer: the last dim turns fastest, and a dim that reaches its size
    // goes back to 0 and carries into the one before. Each digit is weighted with the stride of
    // the input dim it came from. For the 15 x 17 matrix, output 16 is at {1, 1}, so src = 1 * 1 +
    // 1 * 17 = 18.
    std::vector<int> at(rank, 0);
    for (size_t o = 0; o < n; ++o) {
      size_t src = 0;
      for (size_t d = 0; d < rank; ++d) src += static_cast<size_t>(at[d]) * ist[axis[d]];
      want[o] = in[src];
      for (size_t d = rank; d-- > 0;) {
        if (++at[d] < os[d]) break;
        at[d] = 0;
      }
    }
    TinyModel t;
    const int x = t.tensor("x", c.shape);
    const int p = t.ints("perm", {static_cast<int>(rank)}, c.perm);
    const int y = t.tensor("y", os);
    t.op(s::TRANSPOSE, {x, p}, {y});
    t.inputs = {x};
    t.outputs = {y};
    const std::vector<uint8_t> model = t.build();
    for (Kernels k : choices()) {
      auto m = Interpreter::from_buffer(model, InterpreterOptions{1, k}, c.name);
      std::copy(in.begin(), in.end(), m->input_data(0));
      m->invoke();
      ASSERT_EQ(m->output_info(0).shape, os) << c.name;
      EXPECT_TRUE(same_bits(m->output_data(0), want.data(), n)) << c.name << " " << kernels_name(k);
      bool own = false;
      for (const StepProfile& sp : m->profile(1)) {
        own = own || sp.label.find("own transpose") != std::string::npos;
      }
      // The label must agree with the table under each kernel choice, Kernels::xnnpack included,
      // so a permutation that silently moves to another path fails even when its values are right.
      EXPECT_EQ(own, std::string(c.path) == "own transpose") << c.name;
    }
  }
}

}  // namespace
}  // namespace vision::tflite
