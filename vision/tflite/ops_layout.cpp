// Layout operators in plain C++: RESHAPE, TRANSPOSE, CONCATENATION,
// STRIDED_SLICE, PAD and MIRROR_PAD.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "vision/tflite/ops.h"

namespace vision::tflite {

namespace s = schema;

namespace {

// Builds the steps that rearrange floats without computing new ones, apart from the zeros of PAD
// and the clamp of CONCATENATION. Each builder checks shapes and constant parameters first, makes
// the output with fout and then records a step holding precomputed strides, offsets or maps. The
// steps keep Tensor pointers and look up the data when they run, not when they are built. Where no
// block copy or kernel fits, the work becomes a walk over the output with one input offset step
// per dimension.
void build_reshape(Builder& b) {
  b.need_io(1, 2, 1);
  Tensor& x = b.fin(0);
  Shape want;
  // The new shape comes from a constant second input if there is one, else from the options, and
  // without options from the shape declared for the output.
  if (b.in(1, true) >= 0 && b.t(b.in(1)).kind == Tensor::Const) {
    // Clamped before the cast so that a large 64-bit value cannot wrap into a plausible int.
    for (int64_t v : b.ints(1))
      want.push_back(static_cast<int>(std::clamp<int64_t>(v, -1, 1 << 30)));
  } else {
    fb::Table o = b.options(s::ReshapeOptions);
    fb::Vector ns = o.vector(0, 4);
    for (uint32_t i = 0; i < ns.size(); ++i) want.push_back(ns.at<int32_t>(i));
    if (!o.valid()) want = b.t(b.out(0)).shape;
  }
  size_t count = shape_count(x.shape);
  int infer = -1;
  size_t known = 1;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == -1) {
      if (infer >= 0) b.fail("more than one -1 in the new shape");
      infer = static_cast<int>(i);
    } else if (want[i] < 0) {
      b.fail("bad new shape " + shape_text(want));
    } else {
      known *= static_cast<size_t>(want[i]);
      // Checked after each factor, so the product cannot grow unbounded over many dimensions.
      if (known > kMaxTensorElements) b.fail("bad new shape " + shape_text(want));
    }
  }
  if (infer >= 0) {
    // With 24 values and [2, -1, 3], known is 6 and the -1 becomes 4. A known of 0 must fail
    // before the division.
    if (known == 0 || count % known != 0) b.fail("cannot infer the -1 of " + shape_text(want));
    want[static_cast<size_t>(infer)] = static_cast<int>(count / known);
  }
  if (shape_count(want) != count) {
    b.fail("new shape " + shape_text(want) + " does not hold " + std::to_string(count) + " values");
  }
  Tensor& y = b.fout(0, want);
  Tensor *px = &x, *py = &y;
  b.add_fn([=] { std::memcpy(py->data, px->data, count * sizeof(float)); });
}

// A permutation with the dims of size 1 dropped and each run of input dims
// that stays together, in order, in the output merged into one: the same
// gather on as few dims as it takes. `dims` are the merged input dims,
// output dim d is input dim perm[d].
struct MergedPermutation {
  std::vector<size_t> dims, perm;
};

// Example: shape [1, 4, 5, 6] with perm {0, 3, 1, 2} drops the leading 1, giving dims {4, 5, 6}
// and p {2, 0, 1}. Input dims 0 and 1 stay together, so the runs are 6 and 20, and the result is
// dims {20, 6} with perm {1, 0}: a plain matrix transpose.
MergedPermutation merge_permutation(const Shape& shape, const std::vector<int>& perm) {
  std::vector<int> kept(shape.size(), -1);
  std::vector<size_t> dims;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A dimension of size 1 has no effect on where values lie; its entry in kept stays -1 so that
    // the permutation skips it too.
    if (shape[i] == 1) continue;
    kept[i] = static_cast<int>(dims.size());
    dims.push_back(static_cast<size_t>(shape[i]));
  }
  std::vector<size_t> p;
  for (int d : perm) {
    if (kept[static_cast<size_t>(d)] >= 0)
      p.push_back(static_cast<size_t>(kept[static_cast<size_t>(d)]));
  }
  // Runs of output dims whose input dims follow one another.
  std::vector<size_t> run_first;  // the first input dim of each run, in output order
  std::vector<size_t> run_size;
  for (size_t d = 0; d < p.size(); ++d) {
    // Only an increase by exactly one extends a run, since then the two dims are adjacent in the
    // input as well as in the output.
    if (d > 0 && p[d] == p[d - 1] + 1) {
      run_size.back() *= dims[p[d]];
    } else {
      run_first.push_back(p[d]);
      run_size.push_back(dims[p[d]]);
    }
  }
  // The runs renumbered in input order.
  std::vector<size_t> order(run_first.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t c) { return run_first[a] < run_first[c]; });
  MergedPermutation m;
  m.dims.resize(order.size());
  m.perm.resize(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    m.dims[k] = run_size[order[k]];
    // order[k] is the output position of the k-th run in input order, so this stores output to
    // input, the same direction as the incoming perm.
    m.perm[order[k]] = k;
  }
  return m;
}

// The blocked transpose's shape for a merged permutation that swaps two
// dims next to one another (with dims before them and one after), or
// nothing.
std::optional<kernels::TransposeGeometry> blocked_transpose(const MergedPermutation& m) {
  const std::vector<size_t>& d = m.dims;
  using P = std::vector<size_t>;
  // The fields are the count of blocks before the swap, the two swapped sizes and the number of
  // values that move together. Dims {4, 5, 3} with perm {1, 0, 2} swap 4 and 5 in groups of 3.
  if (m.perm == P{1, 0}) return kernels::TransposeGeometry{1, d[0], d[1], 1};
  if (m.perm == P{0, 2, 1}) return kernels::TransposeGeometry{d[0], d[1], d[2], 1};
  if (m.perm == P{1, 0, 2}) return kernels::TransposeGeometry{1, d[0], d[1], d[2]};
  if (m.perm == P{0, 2, 1, 3}) return kernels::TransposeGeometry{d[0], d[1], d[2], d[3]};
  // Other orders, such as {2, 1, 0}, are left to the gather in build_transpose.
  return std::nullopt;
}

// Moving values gives the same bits on every path: the best one the CPU
// has, unless our kernels were asked for a narrower one.
kernels::Isa layout_isa(Kernels k) {
  if (k == Kernels::portable) return kernels::Isa::portable;
  // Asking for avx2 rules out avx512, and either one is used only if the CPU reports it.
  if (k != Kernels::avx2 && kernels::cpu_has(kernels::Isa::avx512)) return kernels::Isa::avx512;
  return kernels::cpu_has(kernels::Isa::avx2) ? kernels::Isa::avx2 : kernels::Isa::portable;
}

// Tries the cheapest form first: a single copy, then the blocked kernel, then a gather value by
// value. The last works for any permutation, on the unmerged shape.
void build_transpose(Builder& b) {
  b.need_io(2, 2, 1);
  Tensor& x = b.fin(0);
  std::vector<int64_t> perm = b.ints(1);
  const size_t rank = x.shape.size();
  if (perm.size() != rank) b.fail("permutation does not match the rank");
  std::vector<bool> seen(rank, false);
  Shape os(rank);
  std::vector<size_t> ist = strides_of(x.shape);
  std::vector<int64_t> step(rank);
  std::vector<int> axes(rank);
  for (size_t d = 0; d < rank; ++d) {
    int p = norm_axis(perm[d], rank, b);
    // Tested on the normalised axis, so that two spellings of one axis count as a repeat.
    if (seen[static_cast<size_t>(p)]) b.fail("permutation repeats an axis");
    seen[static_cast<size_t>(p)] = true;
    axes[d] = p;
    os[d] = x.shape[static_cast<size_t>(p)];
    // Moving one along output dim d moves the input offset by the stride of the axis it came from.
    step[d] = static_cast<int64_t>(ist[static_cast<size_t>(p)]);
  }
  Tensor& y = b.fout(0, os);
  Tensor *px = &x, *py = &y;
  const size_t count = shape_count(os);
  const MergedPermutation merged = merge_permutation(x.shape, axes);
  // One run or none is left, as when [1, 8, 1, 3] is permuted by {0, 2, 1, 3}: only a dimension of
  // size 1 moves.
  if (merged.dims.size() <= 1) {
    // The values keep their order.
    b.add_fn([=] { std::memcpy(py->data, px->data, count * sizeof(float)); });
    return;
  }
  if (const auto g = blocked_transpose(merged)) {
    const kernels::Isa isa = layout_isa(b.kernels);
    const kernels::TransposeGeometry tg = *g;
    b.add_fn([=] { kernels::transpose(tg, px->data, py->data, isa); });
    b.last_step().label += std::string(" [own transpose, ") + kernels::isa_name(isa) + "]";
    return;
  }
  b.add_fn([=] {
    const float* xs = px->data;
    float* ys = py->data;
    for_each_index(os, step, 0, [&](size_t o, int64_t i) { ys[o] = xs[i]; });
  });
}

void build_concatenation(Builder& b) {
  // The rank and shape are taken from xs[0] below, so there must be a first input.
  if (b.op->inputs.empty()) b.fail("has no inputs");
  b.need_io(1, b.op->inputs.size(), 1);
  fb::Table o = b.options(s::ConcatenationOptions);
  std::vector<Tensor*> xs;
  for (size_t k = 0; k < b.op->inputs.size(); ++k) xs.push_back(&b.fin(k));
  const size_t rank = xs[0]->shape.size();
  int axis = norm_axis(o.scalar<int32_t>(0, 0), rank, b);
  const auto range = b.activation(o.scalar<int8_t>(1, 0));
  const float lo = range.first, hi = range.second;
  Shape os = xs[0]->shape;
  int64_t along = 0;  // the output's size along the axis, summed in 64 bits
  for (Tensor* x : xs) {
    if (x->shape.size() != rank) b.fail("inputs differ in rank");
    for (size_t d = 0; d < rank; ++d) {
      if (d != static_cast<size_t>(axis) && x->shape[d] != xs[0]->shape[d]) {
        b.fail("inputs differ outside the axis");
      }
    }
    along += x->shape[static_cast<size_t>(axis)];
    // Checked for each input, before the sum is narrowed to int for the output shape.
    if (along > static_cast<int64_t>(kMaxTensorElements)) b.fail("output is too large");
  }
  os[static_cast<size_t>(axis)] = static_cast<int>(along);
  Tensor& y = b.fout(0, os);
  size_t outer = 1, inner = 1;
  for (size_t d = 0; d < static_cast<size_t>(axis); ++d) outer *= static_cast<size_t>(os[d]);
  for (size_t d = static_cast<size_t>(axis) + 1; d < rank; ++d) inner *= static_cast<size_t>(os[d]);
  std::vector<size_t> chunk;
  for (Tensor* x : xs)
    chunk.push_back(static_cast<size_t>(x->shape[static_cast<size_t>(axis)]) * inner);
  Tensor* py = &y;
  size_t total = shape_count(os);
  // Infinite bounds on both sides mean there is nothing to clamp, which saves a second pass over
  // the output.
  const bool clamp =
      lo != -std::numeric_limits<float>::infinity() || hi != std::numeric_limits<float>::infinity();
  // Each round of r appends one chunk from every input, in input order. Joining [2, 3, 4] and [2,
  // 5, 4] on axis 1 gives outer 2, inner 4 and chunks of 12 and 20 values, so a round writes 32.
  b.add_fn([=] {
    float* dst = py->data;
    for (size_t r = 0; r < outer; ++r) {
      for (size_t k = 0; k < xs.size(); ++k) {
        std::memcpy(dst, xs[k]->data + r * chunk[k], chunk[k] * sizeof(float));
        dst += chunk[k];
      }
    }
    if (clamp) apply_range(py->data, total, lo, hi);
  });
}

// Reduces the slice to a starting offset and a signed step per dimension, so that one walk serves
// forward, backward and shrunk dimensions alike.
void build_strided_slice(Builder& b) {
  b.need_io(4, 4, 1);
  fb::Table o = b.options(s::StridedSliceOptions);
  // Bit d of bm or em makes dimension d ignore its begin or end and run from or to the edge.
  int bm = o.scalar<int32_t>(0, 0), em = o.scalar<int32_t>(1, 0);
  if (o.scalar<int32_t>(2, 0) != 0) b.fail("ellipsis mask is not one we run");
  if (o.scalar<int32_t>(3, 0) != 0) b.fail("new-axis mask is not one we run");
  int shrink = o.scalar<int32_t>(4, 0);
  if (o.scalar<uint8_t>(5, 0) != 0) b.fail("offset mode is not one we run");
  Tensor& x = b.fin(0);
  std::vector<int64_t> begin = b.ints(1), end = b.ints(2), strides = b.ints(3);
  const size_t rank = x.shape.size();
  if (begin.size() != rank || end.size() != rank || strides.size() != rank) {
    b.fail("begin / end / strides do not match the rank");
  }
  std::vector<size_t> ist = strides_of(x.shape);
  // full keeps a shrunk dimension with length 1 for the walk, while os drops it. Both hold the
  // same number of values, so the walk's output index fits y.
  Shape full(rank), os;
  std::vector<int64_t> step(rank);
  int64_t base = 0;
  for (size_t d = 0; d < rank; ++d) {
    const int64_t dim = x.shape[d];
    int64_t st = strides[d];
    if (st == 0) b.fail("zero stride");
    // A step longer than the dimension takes one element, as the dimension's
    // own length does; clamping keeps the arithmetic below in range.
    st = std::clamp<int64_t>(st, -std::max<int64_t>(dim, 1), std::max<int64_t>(dim, 1));
    bool shr = (shrink >> d) & 1;
    // Negative positions count from the end. Going backward the range is [-1, dim - 1], because
    // the exclusive end that still includes element 0 is -1.
    auto norm = [&](int64_t v) {
      if (v < 0) v += dim;
      return st > 0 ? std::clamp<int64_t>(v, 0, dim) : std::clamp<int64_t>(v, -1, dim - 1);
    };
    int64_t b0, e0;
    // A shrunk dimension picks a single element, so its index is checked rather than clamped, and
    // its end and stride are replaced.
    if (shr) {
      b0 = begin[d] < 0 ? begin[d] + dim : begin[d];
      if (b0 < 0 || b0 >= dim) b.fail("shrunk index out of range");
      e0 = b0 + 1;
      st = 1;
    } else {
      b0 = ((bm >> d) & 1) ? (st > 0 ? 0 : dim - 1) : norm(begin[d]);
      e0 = ((em >> d) & 1) ? (st > 0 ? dim : -1) : norm(end[d]);
    }
    // Division rounding up. From 1 to 8 by 3 gives (7 + 2) / 3 = 3 elements: 1, 4, 7. From 9 to -1
    // by -4 gives (10 + 3) / 4 = 3 elements: 9, 5, 1.
    int64_t len = st > 0 ? (e0 - b0 + st - 1) / st : (b0 - e0 - st - 1) / (-st);
    // A range that runs against its stride is empty, not negative.
    len = std::max<int64_t>(len, 0);
    full[d] = static_cast<int>(len);
    if (!shr) os.push_back(static_cast<int>(len));
    step[d] = st * static_cast<int64_t>(ist[d]);
    base += b0 * static_cast<int64_t>(ist[d]);
  }
  Tensor& y = b.fout(0, os);
  Tensor *px = &x, *py = &y;
  // In an empty slice a begin may equal dim, which would put base past the input; nothing is read,
  // so it starts at 0.
  if (shape_count(full) == 0) base = 0;
  b.add_fn([=] {
    const float* xs = px->data;
    float* ys = py->data;
    for_each_index(full, step, base, [&](size_t oi, int64_t ii) { ys[oi] = xs[ii]; });
  });
}

void build_pad(Builder& b) {
  const int code = b.op->code;
  b.need_io(2, 2, 1);
  int mode = 0;
  if (code == s::MIRROR_PAD) {
    mode = b.options(s::MirrorPadOptions).scalar<int8_t>(0, 0);
    if (mode != 0 && mode != 1) b.fail("mirror mode is not one we run");
  } else {
    b.options(s::PadOptions);
  }
  Tensor& x = b.fin(0);
  std::vector<int64_t> pads = b.ints(1);
  const size_t rank = x.shape.size();
  if (rank > kMaxOpRank || pads.size() != 2 * rank) b.fail("paddings must have shape [rank,2]");
  Shape os(rank);
  std::vector<size_t> pre(rank), post(rank);
  for (size_t d = 0; d < rank; ++d) {
    int64_t before = pads[2 * d], after = pads[2 * d + 1];
    // Mode 0 does not repeat the border value, so it has one value less to mirror than mode 1: a
    // dimension of 3 can be padded by 2 in mode 0 and by 3 in mode 1.
    int64_t lim = code == s::MIRROR_PAD ? x.shape[d] - (mode == 0 ? 1 : 0) : (1 << 24);
    if (before < 0 || after < 0 || before > lim || after > lim) b.fail("padding out of range");
    pre[d] = static_cast<size_t>(before);
    post[d] = static_cast<size_t>(after);
    int64_t od = x.shape[d] + before + after;
    // Bounds the size before it is narrowed to int.
    if (od > (1 << 28)) b.fail("padding out of range");
    os[d] = static_cast<int>(od);
  }
  Tensor& y = b.fout(0, os);
  Tensor *px = &x, *py = &y;
  if (code == s::PAD) {
    // Zero the output, then copy each input row (last dimension) into place.
    const size_t row = rank ? static_cast<size_t>(x.shape.back()) : 1;
    // A scalar is treated as one row of one value.
    const Shape rows = rank ? Shape(x.shape.begin(), x.shape.end() - 1) : Shape();
    const std::vector<size_t> ost = strides_of(os);
    std::vector<int64_t> step(rows.size());
    int64_t base = 0;
    // The output offset of the first input value, including the padding before it within its row.
    // Padding a 2x3 input by 1 before and after the rows and 2 on each side of the columns gives a
    // 4x7 output: base is 1 * 7 + 2 = 9, and the input rows land at 9 and 16.
    for (size_t d = 0; d < rank; ++d) base += static_cast<int64_t>(pre[d] * ost[d]);
    for (size_t d = 0; d < rows.size(); ++d) step[d] = static_cast<int64_t>(ost[d]);
    const size_t total = shape_count(os);
    b.add_fn([=] {
      const float* xs = px->data;
      float* ys = py->data;
      std::fill(ys, ys + total, 0.0f);
      // Here the walk goes over the input: r counts input rows and o is the offset in the output,
      // the reverse of the gathers above.
      for_each_index(rows, step, base, [&](size_t r, int64_t o) {
        std::memcpy(ys + o, xs + r * row, row * sizeof(float));
      });
    });
    return;
  }
  // Mirror: per dimension, output coordinate -> input coordinate.
  size_t map_size = 0;
  for (size_t d = 0; d < rank; ++d) map_size += static_cast<size_t>(os[d]);
  b.charge(2 * map_size * sizeof(int), "the mirror maps");  // built here, copied into the step
  // One map per dimension suffices because each coordinate is mirrored independently. For n = 3
  // padded by 2 on both sides, mode 0 gives 2 1 0 1 2 1 0 and mode 1 gives 1 0 0 1 2 2 1.
  std::vector<std::vector<int>> maps(rank);
  for (size_t d = 0; d < rank; ++d) {
    int n = x.shape[d];
    for (int i = 0; i < os[d]; ++i) {
      int v = i - static_cast<int>(pre[d]);
      if (v < 0) v = mode == 0 ? -v : -v - 1;
      if (v >= n) v = mode == 0 ? 2 * n - 2 - v : 2 * n - 1 - v;
      maps[d].push_back(std::clamp(v, 0, std::max(n - 1, 0)));
    }
  }
  std::vector<size_t> ist = strides_of(x.shape);
  b.add_fn([=] {
    const float* xs = px->data;
    float* ys = py->data;
    size_t total = shape_count(os);
    // The output coordinate of o, kept in step with it by the carry at the end of the loop.
    std::vector<int> c(rank, 0);
    for (size_t o = 0; o < total; ++o) {
      size_t src = 0;
      for (size_t d = 0; d < rank; ++d)
        src += static_cast<size_t>(maps[d][static_cast<size_t>(c[d])]) * ist[d];
      ys[o] = xs[src];
      // Counts up with the last dimension fastest: for an output of [2, 3], (0, 2) wraps its last
      // digit to 0 and carries into (1, 0).
      for (size_t d = rank; d-- > 0;) {
        if (++c[d] < os[d]) break;
        c[d] = 0;
      }
    }
  });
}

// PAD and MIRROR_PAD share a builder, which tells them apart by the operator's code.
constexpr OpBuilder kLayoutOps[] = {
    {s::RESHAPE, build_reshape},
    {s::TRANSPOSE, build_transpose},
    {s::CONCATENATION, build_concatenation},
    {s::STRIDED_SLICE, build_strided_slice},
    {s::PAD, build_pad},
    {s::MIRROR_PAD, build_pad},
};

}  // namespace

std::span<const OpBuilder> layout_ops() { return kLayoutOps; }

}  // namespace vision::tflite
