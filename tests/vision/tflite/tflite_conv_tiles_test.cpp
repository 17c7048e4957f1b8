// The windowed convolution kernel on pictures of one or two pixels (the
// face landmark heads): all channels in one call, eight or four panels a
// tile, against the same rows in chunks of 32 channels (two panels a tile,
// as the threads share them out), bit for bit; weights read as float16
// where every one is a float16 value, against the same weights as floats;
// and no float16 copy of weights that are not all float16 values. The 1x1
// kernel by chunks of 32 output channels and whole, with the folded
// residual (short of channels) and PRELU, against the sums in its order
// one FMA at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vision/tflite/kernels.h"

namespace vision::tflite {
namespace {

using kernels::ConvGeometry;

struct TileCase {
  const char* name;
  int n, ih, iw, ic, oc, kh, kw, pad;
};

const TileCase kTiles[] = {
    // The face landmarks' last convolution, fewer outputs: 3x3x32 -> 1x1.
    {"one_pixel", 1, 3, 3, 32, 300, 3, 3, 0},
    // Two pixels, outputs past the last whole group of panels.
    {"two_pixels", 1, 3, 4, 16, 200, 3, 3, 0},
    {"two_batches_padded", 2, 1, 1, 24, 150, 3, 3, 1},
};

// Values float16 holds exactly: multiples of 1/1024 below 2.
float half_value(std::mt19937& rng) {
  return static_cast<float>(static_cast<int>(rng() % 4096) - 2048) / 1024.0f;
}

TEST(TfliteConvTiles, WideTilesAndHalfWeightsKeepTheResult) {
  if (!kernels::cpu_has(kernels::Isa::avx2)) GTEST_SKIP() << "no AVX2 on this CPU";
  for (const kernels::Isa isa : {kernels::Isa::avx512, kernels::Isa::avx2})
    for (const TileCase& p : kTiles) {
      if (!kernels::cpu_has(isa)) continue;
      const std::string what = std::string(p.name) + " " + kernels::isa_name(isa);
      ConvGeometry g;
      g.isa = isa;
      g.n = p.n, g.ih = p.ih, g.iw = p.iw, g.ic = p.ic, g.oc = p.oc;
      g.kh = p.kh, g.kw = p.kw, g.pad_top = p.pad, g.pad_left = p.pad;
      g.oh = p.ih + 2 * p.pad - p.kh + 1, g.ow = p.iw + 2 * p.pad - p.kw + 1;
      g.lo = -1.0f, g.hi = 1.0f;
      std::mt19937 rng(static_cast<unsigned>(p.oc));
      std::uniform_real_distribution<float> u(-1, 1);
      const int k = p.kh * p.kw * p.ic;
      std::vector<float> in(static_cast<size_t>(p.n) * p.ih * p.iw * p.ic), bias(p.oc);
      std::vector<float> w(static_cast<size_t>(p.oc) * k);
      for (float& v : in) v = u(rng);
      for (float& v : bias) v = u(rng);
      for (float& v : w) v = half_value(rng);
      const size_t floats = kernels::pointwise_packed_floats(k, p.oc);
      std::vector<float> packed(floats + 16);
      float* pk = packed.data() + (16 - reinterpret_cast<uintptr_t>(packed.data()) / 4 % 16) % 16;
      kernels::pack_pointwise(w.data(), k, p.oc, pk);
      std::vector<uint16_t> half(floats);
      ASSERT_TRUE(kernels::pack_half(pk, floats, half.data())) << what;

      const size_t rows = static_cast<size_t>(p.n) * g.oh;
      const size_t out_floats = rows * g.ow * p.oc;
      std::vector<float> chunks(out_floats, 9.0f), whole(out_floats, -9.0f), halves(out_floats);
      for (int c0 = 0; c0 < p.oc; c0 += kernels::kChannelChunk) {
        const int c1 = std::min(p.oc, c0 + kernels::kChannelChunk);
        kernels::conv_part(g, in.data(), pk, bias.data(), chunks.data(), 0, rows, c0, c1);
      }
      kernels::conv_rows(g, in.data(), pk, bias.data(), whole.data(), 0, rows);
      kernels::conv_rows(g, in.data(), pk, bias.data(), halves.data(), 0, rows, half.data());
      for (size_t i = 0; i < out_floats; ++i) {
        ASSERT_EQ(std::memcmp(&whole[i], &chunks[i], sizeof(float)), 0)
            << what << " element " << i << ": " << whole[i] << " vs " << chunks[i];
        ASSERT_EQ(std::memcmp(&halves[i], &chunks[i], sizeof(float)), 0)
            << what << " float16 weights, element " << i;
      }
    }
}

struct PointwiseCase {
  const char* name;
  size_t pixels;
  int ic, oc;
  int res_channels;  // 0: no residual; oc: one of the output's shape
  bool prelu;        // a PRELU after the residual
  bool half;         // float16 weights
};

const PointwiseCase kPointwise[] = {
    // A last chunk of four channels (a part of a half panel), no residual.
    {"tail_4", 49, 64, 100, 0, false, false},
    // The residual short of four channels (a zero PAD) and a PRELU; the
    // last chunk a half panel (eight channels alone).
    {"short_residual_prelu", 30, 24, 72, 68, true, false},
    // Eight outputs of 16 inputs (12 pixels a tile), the residual whole.
    {"eight_outputs", 37, 16, 8, 8, false, false},
    // Eight inputs (a count fixed at compile time) down 100 pixels in
    // runs of tiles, 40 outputs (a pair of vectors, then three).
    {"few_inputs_runs", 100, 8, 40, 40, false, false},
    // Float16 weights on few pixels, panels outer (weights of 0.9 MB),
    // 16 n + 8 outputs.
    {"half_panels_outer", 40, 1024, 232, 232, true, true},
};

TEST(TfliteConvTiles, PointwiseChannelChunksGiveTheSums) {
  if (!kernels::cpu_has(kernels::Isa::avx2)) GTEST_SKIP() << "no AVX2 on this CPU";
  for (const kernels::Isa isa : {kernels::Isa::avx512, kernels::Isa::avx2}) {
    if (!kernels::cpu_has(isa)) continue;
    for (const PointwiseCase& p : kPointwise) {
      const std::string what = std::string(p.name) + " " + kernels::isa_name(isa);
      std::mt19937 rng(static_cast<unsigned>(p.oc + p.ic));
      std::uniform_real_distribution<float> u(-1, 1);
      const size_t rc = static_cast<size_t>(p.res_channels);
      std::vector<float> in(p.pixels * p.ic), w(static_cast<size_t>(p.oc) * p.ic), bias(p.oc),
          res(p.pixels * rc), slopes(p.oc);
      for (float& v : in) v = u(rng);
      for (float& v : w) v = half_value(rng) / 8;
      for (auto* v : {&bias, &res, &slopes}) {
        for (float& f : *v) f = u(rng);
      }
      kernels::PointwiseGeometry g{p.pixels, p.ic, p.oc, -1.5f, 1.5f, -2.0f, 2.0f};
      g.isa = isa;
      g.res_channels = p.res_channels;
      g.res_prelu = p.prelu ? slopes.data() : nullptr;
      const size_t floats = kernels::pointwise_packed_floats(p.ic, p.oc);
      std::vector<float> packed(floats + 16);
      float* pk = packed.data() + (16 - reinterpret_cast<uintptr_t>(packed.data()) / 4 % 16) % 16;
      kernels::pack_pointwise(w.data(), p.ic, p.oc, pk);
      std::vector<uint16_t> half(floats);
      ASSERT_TRUE(kernels::pack_half(pk, floats, half.data())) << what;
      const uint16_t* hw = p.half ? half.data() : nullptr;
      const float* r = p.res_channels ? res.data() : nullptr;

      // Bias, one FMA per input in order, the clamp; then the residual (+0.0
      // past its channels), its clamp and the PRELU.
      std::vector<float> want(p.pixels * p.oc);
      for (size_t m = 0; m < p.pixels; ++m) {
        for (size_t c = 0; c < static_cast<size_t>(p.oc); ++c) {
          float acc = bias[c];
          for (size_t k = 0; k < static_cast<size_t>(p.ic); ++k) {
            acc = std::fma(in[m * p.ic + k], w[c * p.ic + k], acc);
          }
          float v = std::min(std::max(acc, g.lo), g.hi);
          if (r) {
            v = std::min(std::max(v + (c < rc ? res[m * rc + c] : 0.0f), g.res_lo), g.res_hi);
            if (p.prelu && std::signbit(v)) v *= slopes[c];
          }
          want[m * p.oc + c] = v;
        }
      }
      std::vector<float> whole(want.size(), 9.0f), chunks(want.size(), -9.0f);
      kernels::pointwise_pixels(g, in.data(), pk, bias.data(), r, whole.data(), 0, p.pixels, hw);
      for (int c0 = 0; c0 < p.oc; c0 += kernels::kChannelChunk) {
        const int c1 = std::min(p.oc, c0 + kernels::kChannelChunk);
        // Pixels in two parts, as bands of rows.
        for (const auto& [m0, m1] : {std::pair<size_t, size_t>{0, p.pixels / 3},
                                     std::pair<size_t, size_t>{p.pixels / 3, p.pixels}}) {
          kernels::pointwise_part(g, in.data(), pk, bias.data(), r, chunks.data(), m0, m1, c0, c1,
                                  hw);
        }
      }
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(std::memcmp(&whole[i], &want[i], sizeof(float)), 0)
            << what << " element " << i << ": " << whole[i] << " vs " << want[i];
        ASSERT_EQ(std::memcmp(&chunks[i], &want[i], sizeof(float)), 0)
            << what << " by chunks, element " << i << ": " << chunks[i] << " vs " << want[i];
      }
    }
  }
}

TEST(TfliteConvTiles, NoHalfCopyOfOtherWeights) {
  std::vector<uint16_t> half(4);
  const float exact[] = {0.5f, -0.0f, 65504.0f, 0x1p-24f};
  EXPECT_TRUE(kernels::pack_half(exact, 4, half.data()));
  // A NaN whose payload float16 cannot hold.
  float nan_payload;
  const uint32_t bits = 0x7fc00001u;
  std::memcpy(&nan_payload, &bits, sizeof(float));
  for (const float bad : {0.1f, 1e-9f, 70000.0f, nan_payload}) {
    const float v[] = {1.0f, bad, 2.0f, 3.0f};
    EXPECT_FALSE(kernels::pack_half(v, 4, half.data())) << bad;
  }
}

}  // namespace
}  // namespace vision::tflite
