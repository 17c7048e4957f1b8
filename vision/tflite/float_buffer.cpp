#include "vision/tflite/float_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "vision/tflite/model_error.h"

namespace vision::tflite {

namespace {
constexpr size_t kAlign = 64;
constexpr size_t kLine = kAlign / sizeof(float);
constexpr size_t kSlackFloats = 16;  // >= XNN_EXTRA_BYTES
}  // namespace

size_t padded_floats(size_t count) {
  if (count > std::numeric_limits<size_t>::max() / sizeof(float) - kSlackFloats - kLine) {
    throw ModelError("a buffer of " + std::to_string(count) + " floats is too large");
  }
  return (count + kSlackFloats + kLine - 1) / kLine * kLine;
}

FloatBuffer::FloatBuffer(size_t count) : _count(count) {
  const size_t bytes = padded_floats(count) * sizeof(float);
  void* p = std::aligned_alloc(kAlign, bytes);
  if (!p) throw ModelError("out of memory allocating " + std::to_string(bytes) + " bytes");
  std::memset(p, 0, bytes);
  _data.reset(static_cast<float*>(p));
}

void FloatBuffer::Free::operator()(float* p) const { std::free(p); }

void MemoryBudget::charge(size_t bytes, const std::string& what) {
  if (bytes > _limit - _charged) {
    throw ModelError(_label + ": " + what + " would take the model past the " +
                     std::to_string(_limit) + " bytes it may use");
  }
  _charged += bytes;
}

FloatBuffer MemoryBudget::alloc(size_t count, const std::string& what) {
  charge(padded_floats(count) * sizeof(float), what);
  return FloatBuffer(count);
}

}  // namespace vision::tflite
