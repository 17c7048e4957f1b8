// Plain C++ kernels for the convolution shapes XNNPACK serves poorly in
// these models: depthwise convolutions over few channels (XNNPACK's wide
// channel tiles waste most lanes there) and convolutions with one or two
// output channels. Each has an AVX2+FMA path (chosen at run time) and a
// portable one.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct pthreadpool* pthreadpool_t;

namespace vision::tflite::kernels {

// The instruction sets our kernels have paths for.
enum class Isa { portable, avx2, avx512 };
bool cpu_has(Isa isa);
const char* isa_name(Isa isa);  // "portable", "avx2", "avx512"

struct ConvGeometry {
  int n = 1, ih = 0, iw = 0, ic = 0;  // input NHWC
  int oh = 0, ow = 0, oc = 0;         // output
  int kh = 1, kw = 1, sh = 1, sw = 1;
  int pad_top = 0, pad_left = 0;
  float lo = 0, hi = 0;  // output clamp
};

// Depthwise convolution with depth multiplier 1: weights [kh, kw, c], bias [c]
// (or null). The vector paths need c % 8 == 0 (else the portable one runs);
// `isa` must be one the CPU has.
void depthwise(const ConvGeometry& g, const float* in, const float* w, const float* bias,
               float* out, pthreadpool_t pool, Isa isa);

// Dense convolution with few output channels: weights [oc, kh, kw, ic].
// The vector paths need ic % 8 == 0.
void narrow_conv(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                 float* out, pthreadpool_t pool, Isa isa);

}  // namespace vision::tflite::kernels
