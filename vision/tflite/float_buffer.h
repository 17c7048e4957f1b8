// Float storage for tensors, and the memory budget every model loads within.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>

namespace vision::tflite {

// The most memory one model may take: activations, inputs, outputs, folded
// and packed constants, and the kernels' own tables, together.
inline constexpr size_t kMaxModelBytes = size_t{1} << 28;

// Floats a buffer of `count` values occupies: rounded up to whole 64-byte
// lines, with slack after the end (XNNPACK kernels may read a few bytes past
// their inputs).
size_t padded_floats(size_t count);

// Bytes a FloatBuffer of `count` values allocates: padded_floats(count),
// rounded up to whole 2 MiB pages for the largest buffers.
size_t buffer_bytes(size_t count);

// 64-byte aligned, zeroed float storage of padded_floats(count) values (the
// largest in 2 MiB pages where the system gives them).
class FloatBuffer {
 public:
  FloatBuffer() = default;
  explicit FloatBuffer(size_t count);
  float* data() const { return _data.get(); }
  size_t size() const { return _count; }
  bool empty() const { return !_data; }

 private:
  struct Free {
    std::align_val_t align;  // the alignment it was allocated with
    void operator()(float* p) const;
  };
  std::unique_ptr<float, Free> _data;
  size_t _count = 0;
};

// Counts what one model takes while it loads; throws ModelError naming the
// model and the item that would go past the limit, before it is allocated.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::string label, size_t limit = kMaxModelBytes)
      : _label(std::move(label)), _limit(limit) {}
  void charge(size_t bytes, const std::string& what);
  FloatBuffer alloc(size_t count, const std::string& what);
  size_t charged() const { return _charged; }

 private:
  std::string _label;
  size_t _limit;
  size_t _charged = 0;
};

}  // namespace vision::tflite
