// Our own kernels for the convolution shapes XNNPACK serves poorly in these
// models: depthwise convolutions (AVX-512 for every channel count; AVX2+FMA
// and portable paths for channels in eights), convolutions with one or two
// output channels (AVX2+FMA and portable), and 1x1 convolutions (AVX-512).
// The caller picks the path (`Isa`) once; it must be one the CPU has.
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

// 1x1 convolution, stride 1, no padding, as a matrix product: `pixels` rows
// of `ic` inputs to rows of `oc` outputs, each output clamped to [lo, hi]
// after the bias, then, when `residual` is given, the residual's value at
// that place added and clamped to [res_lo, res_hi] (an ADD and its
// activation that read this output alone). AVX-512 only.
struct PointwiseGeometry {
  size_t pixels = 0;
  int ic = 0, oc = 0;
  float lo = 0, hi = 0;
  float res_lo = 0, res_hi = 0;
};
// Floats of the packed weights, and the packing of [oc, ic] weights.
size_t pointwise_packed_floats(int ic, int oc);
void pack_pointwise(const float* w, int ic, int oc, float* packed);
void pointwise(const PointwiseGeometry& g, const float* in, const float* packed, const float* bias,
               const float* residual, float* out, pthreadpool_t pool);

}  // namespace vision::tflite::kernels
