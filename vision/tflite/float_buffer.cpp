#include "vision/tflite/float_buffer.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "vision/tflite/model_error.h"

namespace vision::tflite {

namespace {
constexpr size_t kAlign = 64;
constexpr size_t kLine = kAlign / sizeof(float);
constexpr size_t kSlackFloats = 16;  // >= XNN_EXTRA_BYTES
// Buffers this large (a model's arena) are whole 2 MiB pages: the
// high-resolution layers read and write megabytes a step, which in 4 KiB
// pages miss the TLB all along (the full and heavy pose models 2-5 %
// slower at one thread). At most half as much memory again.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeFrom = 2 * kHugePage;
#ifdef __linux__
constexpr bool kHugePages = true;
#else
constexpr bool kHugePages = false;
#endif
}  // namespace

size_t padded_floats(size_t count) {
  if (count > std::numeric_limits<size_t>::max() / sizeof(float) - kSlackFloats - kLine) {
    throw ModelError("a buffer of " + std::to_string(count) + " floats is too large");
  }
  return (count + kSlackFloats + kLine - 1) / kLine * kLine;
}

size_t buffer_bytes(size_t count) {
  const size_t bytes = padded_floats(count) * sizeof(float);
  if (kHugePages && bytes >= kHugeFrom) return (bytes + kHugePage - 1) / kHugePage * kHugePage;
  return bytes;
}

FloatBuffer::FloatBuffer(size_t count) : _count(count) {
  const size_t bytes = buffer_bytes(count);
  const bool huge = kHugePages && bytes >= kHugeFrom;
  // Aligned new, not aligned_alloc, which the Windows C runtime lacks.
  const std::align_val_t align{huge ? kHugePage : kAlign};
  void* p = ::operator new(bytes, align, std::nothrow);
  if (!p) throw ModelError("out of memory allocating " + std::to_string(bytes) + " bytes");
#ifdef __linux__
  // A hint: without transparent huge pages the buffer stays in small ones.
  if (huge) madvise(p, bytes, MADV_HUGEPAGE);
#endif
  std::memset(p, 0, bytes);
  _data = std::unique_ptr<float, Free>(static_cast<float*>(p), Free{align});
}

void FloatBuffer::Free::operator()(float* p) const { ::operator delete(p, align); }

void MemoryBudget::charge(size_t bytes, const std::string& what) {
  if (bytes > _limit - _charged) {
    throw ModelError(_label + ": " + what + " would take the model past the " +
                     std::to_string(_limit) + " bytes it may use");
  }
  _charged += bytes;
}

FloatBuffer MemoryBudget::alloc(size_t count, const std::string& what) {
  charge(buffer_bytes(count), what);
  return FloatBuffer(count);
}

}  // namespace vision::tflite
