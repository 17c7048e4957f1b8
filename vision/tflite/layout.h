// Channel-major runs. Most weights of a 1x1 convolution can be zeros (a
// pruned model's); a product that skips them needs the pixels of one
// channel side by side, so such a convolution runs on channel-major
// tensors (one batch as planes: channel c's H x W values from c * plane
// on, plane = kernels::channel_plane(H * W)), and so do the depthwise convolutions and ADDs that read what such a
// run wrote. A tensor is copied into the other layout where an operator
// reads it in the layout it was not written in: once into a run, once out
// of it. Dense models and dense weights keep the pixel-major (NHWC) steps,
// and so does a model run on a pool (graph.cpp says why).
#pragma once

#include "vision/tflite/builder.h"

namespace vision::tflite {

// At least this share of a 1x1 convolution's weights are zeros where it
// runs as a sparse product: at a quarter of the weights left the product
// runs the convolutions 1.5-2x as fast as the dense kernel (tflite_bench
// sparse_1x1).
inline constexpr double kSparseZeros = 2.0 / 3.0;

// Whether b.op runs channel-major: a 1x1 convolution of mostly zero
// constant weights (kSparseZeros) at stride 1; a depthwise convolution of
// 3x3 or 5x5 at stride 1 or 2, an ADD of one shape, or a bilinear resize
// by powers of two (kernels::resize_channel_major_takes), whose activation
// inputs are all channel-major. One batch, our kernels on AVX2 or AVX-512,
// no PRELU folded in, and no graph output written.
bool runs_channel_major(Builder& b);

// The floats tensor x takes: channel-major, its planes a whole number of
// vectors each (kernels::channel_plane).
size_t stored_floats(const Tensor& x);

// Sets b.copied_inputs for b.op (as b.channel_major says), adding the steps
// that copy each activation input it reads in the other layout (one per
// tensor and layout, shared by every operator that reads it so).
void copy_inputs(Builder& b);

}  // namespace vision::tflite
