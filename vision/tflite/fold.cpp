/*
 * Turns compact constant weights into plain ones: half-precision bit patterns become floats, and
 * sparse tensors become zero-filled row-major byte buffers. For the sparse case, densify checks
 * the metadata, prepares strides and output, then starts one recursive walk with a level per
 * dimension. The walk carries two cursors, the position among stored entries and the element
 * offset in the dense result, and copies one value where the levels run out. Inconsistent metadata
 * ends in a ModelError.
 */
#include "vision/tflite/fold.h"

#include <cstring>

#include "vision/tflite/model_error.h"

namespace vision::tflite {

float half_to_float(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t man = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (man << 13);  // inf / nan
  } else if (exp != 0) {
    // Rebiases the exponent from 15 to 127: 0x3c00 has exponent 15, which becomes 127, giving 1.0.
    bits = sign | ((exp + 112) << 23) | (man << 13);
  } else if (man == 0) {
    bits = sign;  // zero
  } else {
    // Subnormal half: normalise.
    int e = -1;
    // Shifts until the implicit leading bit appears. For h = 1 that takes ten shifts, so e ends at
    // 9 and the exponent is 103, giving 2^-24.
    do {
      ++e;
      man <<= 1;
    } while ((man & 0x400u) == 0);
    bits = sign | ((112 - static_cast<uint32_t>(e)) << 23) | ((man & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

namespace {

struct Densifier {
  const TensorDef& t;
  const std::string& label;
  size_t elem;
  std::vector<size_t> strides;  // of the dense tensor, per original dim
  std::vector<uint8_t> out;
  size_t value_count;

  [[noreturn]] void fail(const std::string& what) const {
    throw ModelError(label + ": " + t.label() + ": sparse weights: " + what);
  }

  static uint64_t index_at(const SparseDim& d, const fb::Vector& v, int type, uint64_t i) {
    (void)d;
    switch (type) {
      case 1:
        // The unsigned cast turns -1 into 4294967295, which the range checks in walk reject.
        return static_cast<uint32_t>(v.at<int32_t>(static_cast<uint32_t>(i)));
      case 2:
        return v.at<uint16_t>(static_cast<uint32_t>(i));
      default:
        return v.at<uint8_t>(static_cast<uint32_t>(i));
    }
  }

  // Level `level` of the traversal; `pos` is the position within that level.
  void walk(size_t level, uint64_t pos, size_t dense_offset) {
    if (level == t.dims.size()) {
      if (pos >= value_count) fail("value index " + std::to_string(pos) + " out of range");
      std::memcpy(out.data() + dense_offset * elem, t.data + pos * elem, elem);
      return;
    }
    const SparseDim& d = t.dims[level];
    size_t dim = static_cast<size_t>(t.traversal_order[level]);
    size_t extent = static_cast<size_t>(t.shape[dim]);
    if (d.format == 0) {
      if (static_cast<size_t>(d.dense_size) != extent) fail("dense size does not match the shape");
      for (size_t i = 0; i < extent; ++i) {
        walk(level + 1, pos * extent + i, dense_offset + i * strides[dim]);
      }
      return;
    }
    // Entry pos needs its own start and the next one as its end. With segments {0, 1, 3}, position
    // 1 covers k = 1 and 2; equal bounds leave zeros.
    if (pos + 1 >= d.segments.size()) fail("segment index out of range");
    uint64_t b = index_at(d, d.segments, d.segments_type, pos);
    uint64_t e = index_at(d, d.segments, d.segments_type, pos + 1);
    if (b > e || e > d.indices.size()) fail("segment bounds out of range");
    for (uint64_t k = b; k < e; ++k) {
      uint64_t i = index_at(d, d.indices, d.indices_type, k);
      if (i >= extent) fail("index " + std::to_string(i) + " out of range");
      walk(level + 1, k, dense_offset + static_cast<size_t>(i) * strides[dim]);
    }
  }
};

}  // namespace

std::vector<uint8_t> densify(const TensorDef& t, size_t elem, const std::string& label) {
  Densifier z{t, label, elem, {}, {}, 0};
  if (!t.block_map.empty()) z.fail("block sparsity is not one we run");
  const size_t rank = t.shape.size();
  if (t.traversal_order.size() != rank || t.dims.size() != rank) {
    z.fail("traversal order / dimension metadata do not match the rank");
  }
  // Requires a permutation, so no dimension is walked twice or skipped.
  std::vector<bool> seen(rank, false);
  for (int d : t.traversal_order) {
    if (d < 0 || static_cast<size_t>(d) >= rank || seen[static_cast<size_t>(d)]) {
      z.fail("bad traversal order");
    }
    seen[static_cast<size_t>(d)] = true;
  }
  z.strides.assign(rank, 1);
  // Shape {2, 3, 4} gives strides {12, 4, 1}, counted in elements, not bytes.
  for (size_t i = rank; i-- > 1;) z.strides[i - 1] = z.strides[i] * static_cast<size_t>(t.shape[i]);
  z.value_count = t.data_size / elem;
  z.out.assign(t.element_count() * elem, 0);
  z.walk(0, 0, 0);
  // The move is needed because returning a member would otherwise copy the buffer.
  return std::move(z.out);
}

}  // namespace vision::tflite
