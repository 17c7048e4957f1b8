#include "vision/tflite/memory_plan.h"

#include <algorithm>

namespace vision::tflite {

// Greedy by size, each placed at the lowest offset free during its whole lifetime.
MemoryPlan plan_memory(const std::vector<Lifetime>& ts) {
  std::vector<size_t> order(ts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ts[a].size > ts[b].size; });
  MemoryPlan plan;
  plan.offsets.assign(ts.size(), 0);
  std::vector<size_t> placed;
  for (size_t i : order) {
    std::vector<std::pair<size_t, size_t>> busy;
    for (size_t j : placed) {
      if (ts[j].first <= ts[i].last && ts[i].first <= ts[j].last) {
        busy.emplace_back(plan.offsets[j], plan.offsets[j] + ts[j].size);
      }
    }
    std::sort(busy.begin(), busy.end());
    size_t at = 0;
    for (auto& [b, e] : busy) {
      if (at + ts[i].size <= b) break;
      at = std::max(at, e);
    }
    plan.offsets[i] = at;
    plan.total = std::max(plan.total, at + ts[i].size);
    placed.push_back(i);
  }
  return plan;
}

}  // namespace vision::tflite
