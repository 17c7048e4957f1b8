// The row-wise element-wise and max-pool kernels called directly: every
// vector path this CPU has against the portable one, bit for bit, over
// channel counts that fill whole vectors, part of one and less than one,
// every operand layout the binary kernel takes, and values that tell the
// operation orders apart (signed zeros, NaNs with payloads of both signs,
// infinities). Each range starts and ends inside the buffers, which are
// filled with a marker first, so a store outside the range shows too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vision/tflite/kernels.h"

namespace vision::tflite {
namespace {

using kernels::BinaryGeometry;
using kernels::BinaryOp;
using kernels::Isa;

std::vector<Isa> vector_paths() {
  std::vector<Isa> v;
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    if (kernels::cpu_has(isa)) v.push_back(isa);
  }
  return v;
}

float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Ordinary values with zeros of both signs, NaNs of both signs with
// distinct payloads and infinities among them.
std::vector<float> values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-4, 4);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    const unsigned pick = rng() % 12;
    v[i] = pick == 0   ? 0.0f
           : pick == 1 ? -0.0f
           : pick == 2 ? from_bits(0x7fc00000u | (rng() % 255 + 1))
           : pick == 3 ? from_bits(0xffc00000u | (rng() % 255 + 1))
           : pick == 4 ? (rng() % 2 ? INFINITY : -INFINITY)
                       : u(rng);
  }
  return v;
}

// The marker every output buffer starts from: a NaN no kernel makes.
constexpr uint32_t kUntouched = 0x7feadbadu;

// The index of the first differing float, or -1.
long first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
  }
  return -1;
}

constexpr size_t kChannels[] = {1, 3, 8, 13, 16, 24, 32, 40, 64, 128};
// Pixel ranges of a 9-pixel buffer: all of it, odd counts starting and
// ending inside it, one pixel.
constexpr size_t kRanges[][2] = {{0, 9}, {1, 8}, {2, 5}, {4, 5}};
constexpr size_t kPixels = 9;

// How b is laid out against a, and whether a PRELU follows.
enum class Layout { same, per_channel, per_pixel, short_a, short_b, short_both };

struct BinaryLayout {
  const char* name;
  Layout layout;
  bool prelu;
};

const BinaryLayout kLayouts[] = {
    {"same", Layout::same, false},
    {"same_prelu", Layout::same, true},
    {"per_channel", Layout::per_channel, false},
    {"per_channel_prelu", Layout::per_channel, true},
    {"per_pixel", Layout::per_pixel, false},
    {"short_a", Layout::short_a, false},
    {"short_b_prelu", Layout::short_b, true},
    {"short_both", Layout::short_both, false},
    {"short_a_prelu", Layout::short_a, true},
};

const BinaryOp kOps[] = {BinaryOp::add, BinaryOp::sub, BinaryOp::mul, BinaryOp::div,
                         BinaryOp::squared_difference};
const char* const kOpNames[] = {"add", "sub", "mul", "div", "squared_difference"};

struct Clamp {
  float lo, hi;
};
const Clamp kClamps[] = {{-INFINITY, INFINITY}, {0.0f, 6.0f}, {-1.0f, 0.0f}};

TEST(TfliteRowKernels, BinaryVectorPathsGiveThePortableBits) {
  const std::vector<Isa> paths = vector_paths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this CPU";
  for (size_t C : kChannels) {
    for (const BinaryLayout& l : kLayouts) {
      const bool short_a = l.layout == Layout::short_a || l.layout == Layout::short_both;
      const bool short_b = l.layout == Layout::short_b || l.layout == Layout::short_both;
      if ((short_a || short_b) && C < 2) continue;
      BinaryGeometry g;
      g.channels = C;
      g.b_per_channel = l.layout == Layout::per_channel;
      g.b_per_pixel = l.layout == Layout::per_pixel;
      // Short by half (a whole vector short for 16 and more channels in
      // eights, part of one otherwise) and by one.
      g.a_channels = short_a ? (C + 1) / 2 : 0;
      g.b_channels = short_b ? C - 1 : 0;
      const size_t AC = short_a ? g.a_channels : C;
      const size_t bn = g.b_per_channel ? C
                        : g.b_per_pixel ? kPixels
                        : short_b       ? kPixels * g.b_channels
                                        : kPixels * C;
      const std::vector<float> a = values(kPixels * AC, static_cast<unsigned>(C));
      const std::vector<float> b = values(bn, static_cast<unsigned>(C + 1000));
      std::vector<float> slopes = values(C, static_cast<unsigned>(C + 2000));
      g.prelu_alpha = l.prelu ? slopes.data() : nullptr;
      for (size_t o = 0; o < std::size(kOps); ++o) {
        g.op = kOps[o];
        for (bool swapped : {false, true}) {
          g.swapped = swapped;
          for (const Clamp& cl : kClamps) {
            g.lo = cl.lo, g.hi = cl.hi;
            for (const auto& r : kRanges) {
              std::vector<float> want(kPixels * C, from_bits(kUntouched));
              kernels::binary_pixels(g, a.data(), b.data(), want.data(), Isa::portable, r[0], r[1]);
              for (Isa isa : paths) {
                std::vector<float> got(kPixels * C, from_bits(kUntouched));
                kernels::binary_pixels(g, a.data(), b.data(), got.data(), isa, r[0], r[1]);
                const long at = first_difference(got, want);
                ASSERT_EQ(at, -1) << kernels::isa_name(isa) << " " << kOpNames[o] << " " << l.name
                                  << " channels " << C << (swapped ? " swapped" : "") << " clamp ["
                                  << cl.lo << ", " << cl.hi << "] pixels " << r[0] << ".." << r[1]
                                  << ": float " << at << " is " << got[static_cast<size_t>(at)]
                                  << ", portable " << want[static_cast<size_t>(at)];
              }
            }
          }
        }
      }
    }
  }
}

TEST(TfliteRowKernels, PreluVectorPathsGiveThePortableBits) {
  const std::vector<Isa> paths = vector_paths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this CPU";
  // 48 and 144: whole AVX-512 vectors past the ones it holds in registers
  // (144) and a step of four vectors that is not whole pixels (48).
  std::vector<size_t> channels(std::begin(kChannels), std::end(kChannels));
  channels.push_back(48);
  channels.push_back(144);
  for (size_t C : channels) {
    const std::vector<float> x = values(kPixels * C, static_cast<unsigned>(C));
    // Slopes of both signs, zeros, infinities and NaNs: -0.0 times an
    // infinite slope is a NaN on every path.
    const std::vector<float> slopes = values(C, static_cast<unsigned>(C + 7));
    for (const auto& r : kRanges) {
      std::vector<float> want(kPixels * C, from_bits(kUntouched));
      kernels::prelu_pixels(C, x.data(), slopes.data(), want.data(), Isa::portable, r[0], r[1]);
      for (Isa isa : paths) {
        std::vector<float> got(kPixels * C, from_bits(kUntouched));
        kernels::prelu_pixels(C, x.data(), slopes.data(), got.data(), isa, r[0], r[1]);
        const long at = first_difference(got, want);
        ASSERT_EQ(at, -1) << kernels::isa_name(isa) << " channels " << C << " pixels " << r[0]
                          << ".." << r[1] << ": float " << at;
      }
    }
  }
}

TEST(TfliteRowKernels, MaxPoolVectorPathsGiveThePortableBits) {
  const std::vector<Isa> paths = vector_paths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this CPU";
  for (size_t C : kChannels) {
    // Two batches of 6 x 7: three output columns, the last input column
    // read by none.
    kernels::PoolGeometry g{2, 6, 7, static_cast<int>(C), 3, 3, 0, 0};
    const size_t rows = 2 * 3, out_row = 3 * C;
    const std::vector<float> x = values(2 * 6 * 7 * C, static_cast<unsigned>(C));
    for (const Clamp& cl : kClamps) {
      g.lo = cl.lo, g.hi = cl.hi;
      for (const auto& r : {std::vector<size_t>{0, rows}, std::vector<size_t>{1, 4}}) {
        std::vector<float> want(rows * out_row, from_bits(kUntouched));
        kernels::max_pool_rows(g, x.data(), want.data(), Isa::portable, r[0], r[1]);
        for (Isa isa : paths) {
          std::vector<float> got(rows * out_row, from_bits(kUntouched));
          kernels::max_pool_rows(g, x.data(), got.data(), isa, r[0], r[1]);
          const long at = first_difference(got, want);
          ASSERT_EQ(at, -1) << kernels::isa_name(isa) << " channels " << C << " clamp [" << cl.lo
                            << ", " << cl.hi << "] rows " << r[0] << ".." << r[1] << ": float "
                            << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vision::tflite
