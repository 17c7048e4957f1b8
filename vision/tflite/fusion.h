// Rewrites found before building: a RELU / RELU6 folded into the operator
// that feeds it, a zero PAD of the spatial dims folded into the convolution
// it feeds, a zero PAD of the channels folded into the ADD it feeds, a PRELU
// folded into such an ADD, an ADD of two tensors of one shape, or a
// depthwise / windowed convolution of ours. Only a tensor that one operator
// reads, and that is no graph output, is folded away.
#pragma once

#include <memory>
#include <vector>

#include "vision/tflite/builder.h"

namespace vision::tflite {

// Fusion::activation of an ADD or a convolution that also applies the
// PRELU reading it (an ADD of a zero PAD of the channels or of two tensors
// of one shape, or a depthwise / windowed convolution of our kernels, then a
// PRELU with one constant slope per channel): Fusion::output is the PRELU's
// output.
inline constexpr int kFusedPrelu = 100;

// One entry per operator of `m`; `tensors` hold the constants already read.
// Under Kernels::xnnpack the ADDs stay XNNPACK's, so no channel PAD is
// folded into one.
std::vector<Fusion> plan_fusions(const ModelDef& m,
                                 const std::vector<std::unique_ptr<Tensor>>& tensors,
                                 Kernels kernels);

}  // namespace vision::tflite
