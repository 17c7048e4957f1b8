// The memory plan: offsets in one arena for tensors with known lifetimes, so
// that no two tensors alive at the same step share a byte.
#pragma once

#include <cstddef>
#include <vector>

namespace vision::tflite {

struct Lifetime {
  size_t size = 0;  // in any unit; offsets come out in the same unit
  int first = 0;    // alive from step `first` to step `last`, both included
  int last = 0;
};

struct MemoryPlan {
  std::vector<size_t> offsets;  // one per lifetime, in input order
  size_t total = 0;             // arena size: the largest offset + size
};

MemoryPlan plan_memory(const std::vector<Lifetime>& items);

}  // namespace vision::tflite
