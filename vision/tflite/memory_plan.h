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

// Greedy by size, largest first, each at the lowest offset free during its
// whole lifetime: the tightest of the plans we tried on our models (within
// 8 % of the bound the peak of live sizes sets). Its work grows with the
// number of pairs of lifetimes that overlap; when that passes about
// `kOverlapsPerTensor` per tensor (no real network comes near it, a crafted
// one can make it quadratic) the plan is made in time order instead.
// O(n log n) either way.
MemoryPlan plan_memory(const std::vector<Lifetime>& items);

inline constexpr size_t kOverlapsPerTensor = 64;

// The two strategies, for tests.
// Greedy by size; false (and no plan) when more than `max_overlaps` pairs
// of lifetimes overlap.
bool plan_by_size(const std::vector<Lifetime>& items, size_t max_overlaps, MemoryPlan& plan);
// In order of first use, best fit among the free blocks, blocks freed after
// their last use and merged with free neighbours.
MemoryPlan plan_in_time_order(const std::vector<Lifetime>& items);

}  // namespace vision::tflite
