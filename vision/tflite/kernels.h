// Our own kernels for the convolution shapes XNNPACK serves poorly in these
// models: depthwise convolutions (AVX-512 and AVX2+FMA for every channel
// count; a portable path for channels in eights), convolutions with one or two
// output channels (AVX2+FMA and portable), and 1x1 and windowed convolutions
// (AVX-512, AVX2+FMA).
// The caller picks the path (`Isa`) once; it must be one the CPU has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct pthreadpool* pthreadpool_t;

namespace vision::tflite {
enum class Kernels;  // options.h
}

namespace vision::tflite::kernels {

// The vector kernels also compute a part of their output channels: a
// range that starts at a multiple of this (two panels of the 1x1 kernel).
// Each output still sums its terms in the one order.
inline constexpr int kChannelChunk = 32;

// The instruction sets our kernels have paths for.
enum class Isa { portable, avx2, avx512 };
bool cpu_has(Isa isa);
const char* isa_name(Isa isa);  // "portable", "avx2", "avx512"
// The path of our convolution kernels for a (resolved) choice: the one
// chosen, portable for XNNPACK's (which takes no kernel of ours).
Isa conv_isa(Kernels k);

// The convolutions our kernels take on a path (XNNPACK takes the others): a
// depthwise one of `channels` (where ours beats XNNPACK's), whether the
// depthwise kernel also computes a part of the output channels
// (depthwise_part), the 1x1 (pointwise*) and the windowed one (conv_*).
bool own_depthwise(Isa isa, int channels);
bool depthwise_has_part(Isa isa);
bool own_pointwise(Isa isa);
bool own_conv(Isa isa);

struct ConvGeometry {
  int n = 1, ih = 0, iw = 0, ic = 0;  // input NHWC
  int oh = 0, ow = 0, oc = 0;         // output
  int kh = 1, kw = 1, sh = 1, sw = 1;
  int pad_top = 0, pad_left = 0;
  float lo = 0, hi = 0;  // output clamp
  // The slopes of a PRELU that alone reads the output, one per output
  // channel (or null): applied after the clamp, as prelu_pixels computes it.
  // Taken by depthwise*, conv_rows and conv_part only.
  const float* prelu = nullptr;
  // The path of depthwise_part, conv_rows and conv_part (one own_conv /
  // depthwise_has_part takes; the others are given theirs).
  Isa isa = Isa::avx512;
  // The output row (of all batches) that `out` points at: the first of a
  // band kept in a buffer of its own. Taken by depthwise_rows and
  // depthwise_part only.
  size_t out_row0 = 0;
};

// Depthwise convolution with depth multiplier 1: weights [kh, kw, c], bias [c]
// (or null). The vector paths need c % 8 == 0 (else the portable one runs);
// `isa` must be one the CPU has.
void depthwise(const ConvGeometry& g, const float* in, const float* w, const float* bias,
               float* out, pthreadpool_t pool, Isa isa);
// The same for output rows [r0, r1) of all batches (row r: batch r / oh,
// row r % oh), on the calling thread.
void depthwise_rows(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                    float* out, Isa isa, size_t r0, size_t r1, const float* packed = nullptr);

// Output rows [r0, r1), channels [c0, c1) only (c0 a multiple of
// kChannelChunk), AVX-512 or AVX2+FMA (`g.isa`).
void depthwise_part(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                    float* out, size_t r0, size_t r1, int c0, int c1,
                    const float* packed = nullptr);

// The AVX2+FMA path reads a depthwise convolution's weights, bias and PRELU
// slopes (g.prelu) laid out anew in blocks of 8 channels. Laid out once
// (depthwise_pack, into depthwise_packed_floats(g, isa) floats, 32-byte
// aligned) and given as `packed` above, a call reads them from there;
// without, it lays out the channels it computes on every call. Zero floats:
// the path reads the weights as they are.
size_t depthwise_packed_floats(const ConvGeometry& g, Isa isa);
void depthwise_pack(const ConvGeometry& g, const float* w, const float* bias, float* packed);

// Dense convolution with few output channels: weights [oc, kh, kw, ic].
// The vector paths need ic % 8 == 0.
void narrow_conv(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                 float* out, pthreadpool_t pool, Isa isa);
void narrow_conv_rows(const ConvGeometry& g, const float* in, const float* w, const float* bias,
                      float* out, Isa isa, size_t r0, size_t r1);

// 1x1 convolution, stride 1, no padding, as a matrix product: `pixels` rows
// of `ic` inputs to rows of `oc` outputs, each output clamped to [lo, hi]
// after the bias, then, when `residual` is given, the residual's value at
// that place added and clamped to [res_lo, res_hi] (an ADD and its
// activation that read this output alone). The residual may have fewer
// channels a pixel than the output (`res_channels`, 0: oc): the ADD of a
// zero PAD of the channels, whose missing channels add +0.0 (so a -0.0
// output still becomes +0.0, as the ADD makes it), and then, with
// `res_prelu`, the PRELU that reads that sum alone (one slope a channel;
// a value with its sign bit set, -0.0 too, times its slope). AVX-512 or
// AVX2+FMA (`isa`).
struct PointwiseGeometry {
  size_t pixels = 0;
  int ic = 0, oc = 0;
  float lo = 0, hi = 0;
  float res_lo = 0, res_hi = 0;
  int res_channels = 0;
  const float* res_prelu = nullptr;
  Isa isa = Isa::avx512;  // the path, one own_pointwise takes
};
// Element-wise, over pixels [first, end) of `channels` values each, on the
// calling thread; results as XNNPACK's operators give them.
enum class BinaryOp { add, sub, mul, div, squared_difference };
struct BinaryGeometry {
  BinaryOp op = BinaryOp::add;
  size_t channels = 0;
  bool b_per_channel = false;  // b holds one value per channel
  bool swapped = false;        // computes b op a
  float lo = 0, hi = 0;        // output clamp
  // Values a pixel of a / b holds where fewer than `channels` (0: all; not
  // with b_per_channel): the missing last ones read as +0.0, as from a
  // zero PAD of the channels.
  size_t a_channels = 0, b_channels = 0;
  // A PRELU that alone reads the result, one slope per channel (or null):
  // applied after the clamp, as prelu_pixels computes it.
  const float* prelu_alpha = nullptr;
  // b holds one value per pixel, for all its channels (not with
  // b_per_channel, short channels or a PRELU).
  bool b_per_pixel = false;
};
void binary_pixels(const BinaryGeometry& g, const float* a, const float* b, float* out, Isa isa,
                   size_t first, size_t end);
// x where its sign bit is clear, else x * alpha[channel].
void prelu_pixels(size_t channels, const float* x, const float* alpha, float* out, Isa isa,
                  size_t first, size_t end);

// MAX_POOL_2D over 2x2 windows at stride 2 that lie inside the input:
// output rows [r0, r1) of all batches, XNNPACK's results bit for bit.
struct PoolGeometry {
  int n = 1, ih = 0, iw = 0, c = 0, oh = 0, ow = 0;
  float lo = 0, hi = 0;  // output clamp
};
void max_pool_rows(const PoolGeometry& g, const float* in, float* out, Isa isa, size_t r0,
                   size_t r1);

// A convolution with a window, groups 1, no dilation, AVX-512 or AVX2+FMA: weights
// [oc, kh, kw, ic] packed by pack_pointwise(w, kh * kw * ic, oc, packed);
// output rows [r0, r1) of all batches, on the calling thread. With `half`
// (the packed weights as float16, from pack_half) those are read instead.
void conv_rows(const ConvGeometry& g, const float* in, const float* packed, const float* bias,
               float* out, size_t r0, size_t r1, const uint16_t* half = nullptr);
// Output channels [c0, c1) only (c0 a multiple of kChannelChunk).
void conv_part(const ConvGeometry& g, const float* in, const float* packed, const float* bias,
               float* out, size_t r0, size_t r1, int c0, int c1, const uint16_t* half = nullptr);
// Whether the geometry reads so many weights for so few pixels that float16
// weights pay; the packed weights as float16, if every one is exactly a
// float16 value (weights that came from float16: the same products).
bool conv_half_pays(const ConvGeometry& g);
bool pack_half(const float* packed, size_t count, uint16_t* half);

// Floats of the packed weights, and the packing of [oc, ic] weights.
size_t pointwise_packed_floats(int ic, int oc);
void pack_pointwise(const float* w, int ic, int oc, float* packed);
void pointwise(const PointwiseGeometry& g, const float* in, const float* packed, const float* bias,
               const float* residual, float* out, pthreadpool_t pool);
// The same for pixels [first, end), on the calling thread. With `half` (the
// packed weights as float16, from pack_half) those are read instead where
// there are more than eight outputs; the results are the same bits.
void pointwise_pixels(const PointwiseGeometry& g, const float* in, const float* packed,
                      const float* bias, const float* residual, float* out, size_t first,
                      size_t end, const uint16_t* half = nullptr);
// Output channels [c0, c1) only (c0 a multiple of kChannelChunk).
void pointwise_part(const PointwiseGeometry& g, const float* in, const float* packed,
                    const float* bias, const float* residual, float* out, size_t first, size_t end,
                    int c0, int c1, const uint16_t* half = nullptr);
// Whether the weights are so many, for so few pixels, that reading them as
// float16 pays (where pack_half takes every one).
bool pointwise_half_pays(const PointwiseGeometry& g);

// TRANSPOSE of [batches, rows, cols] blocks of `inner` floats to
// [batches, cols, rows]: the values moved, so every path gives the same
// bits (AVX-512 and AVX2 for single floats, portable otherwise). `in` and
// `out` must not overlap.
struct TransposeGeometry {
  size_t batches = 1, rows = 0, cols = 0, inner = 1;
};
void transpose(const TransposeGeometry& g, const float* in, float* out, Isa isa);

// Bilinear resizing (no corner alignment) by a power of two in each
// direction (resize_exact), channels in eights, AVX2 or AVX-512: where each
// output row and column reads (two input rows / columns and the weight of
// the second), then output rows [r0, r1) of all batches. An ADD of one
// shape that reads the result alone can be added as it stores:
// out = clamp(resized + other, lo, hi), as our ADD computes it.
struct ResizeGeometry {
  int n = 1, ih = 0, iw = 0, c = 0, oh = 0, ow = 0;
};
struct ResizeAxis {
  std::vector<int> first, second;
  std::vector<float> weight;
  // Pairs of outputs [pair_first, pair_last) (outputs 2i and 2i + 1) that
  // read neighbouring inputs, each pair one input on from the one before,
  // at one pair of weights: with eight channels one vector of input each.
  int pair_first = 0, pair_last = 0;
};
bool resize_exact(int in, int out);
ResizeAxis resize_axis(int in, int out, bool half_pixel);
struct ResizeAdd {
  const float* other = nullptr;  // null: no ADD
  float lo = 0, hi = 0;
};
void resize_rows(const ResizeGeometry& g, const ResizeAxis& ys, const ResizeAxis& xs,
                 const float* in, float* out, Isa isa, size_t r0, size_t r1,
                 const ResizeAdd& add = {});
// The same on channel-major planes (one batch, channel_plane(H * W) floats
// each; AVX2): output rows [r0, r1) of every plane, each value by the same
// operations as resize_rows. It takes a picture at most kResizePlaneWidth
// wide whose every eight outputs of a row read within eight inputs that
// follow one another.
inline constexpr int kResizePlaneWidth = 512;
bool resize_channel_major_takes(const ResizeGeometry& g, const ResizeAxis& xs);
void resize_channel_major(const ResizeGeometry& g, const ResizeAxis& ys, const ResizeAxis& xs,
                          const float* in, float* out, size_t r0, size_t r1);

// ---- channel-major tensors (AVX2+FMA; kernels_channel_major.cpp) ----
// One batch stored as planes: channel c's H x W values from c * plane on,
// plane = channel_plane(H * W): a whole number of vectors, so that in a
// buffer aligned to them every vector of a plane's pixels is aligned too
// (a load across two cache lines costs two).
inline size_t channel_plane(size_t pixels) { return (pixels + 7) / 8 * 8; }
// Each output sums its terms in the order of the pixel-major kernels above
// (the same bits where the inputs are finite).

// A 1x1 convolution's weights [oc][ic] as lists of their nonzero values,
// each with the offset of its input plane (input k: k * plane floats). The
// product goes through the inputs block by block (the block's planes of a
// tile of pixels stay in the first-level cache), blocks of about equal
// size, at most `block` inputs each. In each block the outputs go in pairs
// of about as many nonzeros (the most first), a pair's two lists side by
// side in `entries` and the shorter one made as long with zero weights on
// the block's first plane (a multiply-add of +-0.0, as the dense kernel
// makes for every zero weight); an odd output count leaves one output
// alone (`b` < 0).
// Inputs a block, and vectors of eight pixels a tile at most, as the
// builder packs and runs them (tflite_bench sparse_1x1).
inline constexpr int kSparseBlock = 128;
inline constexpr int kSparseTileVectors = 7;
struct SparseWeights {
  struct Entry {
    float wa, wb;
    int32_t xa, xb;
  };
  struct Run {
    int32_t a, b;  // the outputs
    uint32_t begin, end;  // their entries
  };
  int ic = 0, oc = 0, blocks = 0;
  std::vector<Entry> entries;
  std::vector<Run> runs;
  std::vector<uint32_t> block_runs;  // block q's runs: [block_runs[q], block_runs[q + 1])
  size_t bytes() const {
    return entries.size() * sizeof(Entry) + runs.size() * sizeof(Run) +
           block_runs.size() * sizeof(uint32_t);
  }
};
size_t nonzero_count(const float* w, size_t count);
// Whether the offsets and counts of such weights fit their types.
bool sparse_fits(int ic, int oc, size_t plane);
SparseWeights sparse_pack(const float* w, int ic, int oc, size_t plane, int block);
// Output clamp, then (with a residual: a tensor of the output's shape) the
// residual added and clamped, as pointwise() does; tiles of at most
// `tile_vectors` vectors of eight pixels (1..8). `plane`: the floats from
// one plane to the next; `pixels`, where nonzero, a plane's pixels before
// its padding: a range that ends with them then also computes and stores
// the padding's lanes of its last vector (sums of the inputs' padding,
// which no step reads).
struct SparseGeometry {
  size_t plane = 0;
  float lo = 0, hi = 0;
  float res_lo = 0, res_hi = 0;
  int tile_vectors = 4;
  size_t pixels = 0;
};
// Pixels [p0, p1) of output channels [c0, c1), on the calling thread.
void sparse_pointwise(const SparseGeometry& g, const SparseWeights& w, const float* in,
                      const float* bias, const float* residual, float* out, size_t p0, size_t p1,
                      int c0, int c1);

// Depthwise convolution, square 3x3 or 5x5 windows at stride 1 or 2, no
// PRELU, one batch (the shapes depthwise_channel_major_takes): output rows
// [r0, r1) of channels [c0, c1); weights [c, kh, kw] (the [kh, kw, c] ones
// that depthwise() takes as depthwise_channel_major_pack lays them out).
bool depthwise_channel_major_takes(const ConvGeometry& g);
std::vector<float> depthwise_channel_major_pack(const ConvGeometry& g, const float* w);
void depthwise_channel_major(const ConvGeometry& g, const float* in, const float* w,
                             const float* bias, float* out, size_t r0, size_t r1, int c0, int c1);

// Pixels [p0, p1) of a tensor of `channels` channels from pixel-major
// ([pixels][channels]) to channel-major (planes `plane` floats apart), and
// back.
void to_channel_major(const float* in, float* out, size_t plane, size_t channels, size_t p0,
                      size_t p1);
void to_pixel_major(const float* in, float* out, size_t plane, size_t channels, size_t p0,
                    size_t p1);

}  // namespace vision::tflite::kernels
