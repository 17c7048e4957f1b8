/*
 * Gives each tensor's lifetime an offset in one shared block of memory, so that lifetimes
 * overlapping in time get separate bytes. plan_memory first tries plan_by_size, which places the
 * largest first and needs the list of overlapping pairs. When there are too many pairs it falls
 * back on plan_in_time_order, which replays the steps against a list of free blocks. Offsets are
 * built from the sizes alone, so they are aligned only as far as the sizes are.
 */
#include "vision/tflite/memory_plan.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <utility>

namespace vision::tflite {

namespace {

std::vector<size_t> indices(size_t n) {
  std::vector<size_t> v(n);
  std::iota(v.begin(), v.end(), size_t{0});
  return v;
}

// For every lifetime, the lifetimes overlapping it in time; false when more
// than `max_pairs` pairs overlap. A sweep in order of first use: the
// lifetimes still alive when one starts are exactly those it overlaps.
bool overlaps(const std::vector<Lifetime>& ts, size_t max_pairs,
              std::vector<std::vector<size_t>>& out) {
  std::vector<size_t> order = indices(ts.size());
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ts[a].first < ts[b].first; });
  out.assign(ts.size(), {});
  std::vector<size_t> alive;
  size_t pairs = 0;
  for (size_t i : order) {
    // `last` is inclusive: lifetimes 0-2 and 2-5 overlap, 0-2 and 3-5 do not. An operator's input
    // and output thus stay apart.
    std::erase_if(alive, [&](size_t j) { return ts[j].last < ts[i].first; });
    pairs += alive.size();
    // Tested before the lists grow, which bounds their memory; on false `out` is incomplete.
    if (pairs > max_pairs) return false;
    for (size_t j : alive) {
      out[i].push_back(j);
      out[j].push_back(i);
    }
    alive.push_back(i);
  }
  return true;
}

}  // namespace

// First fit, largest first. On false `plan` is left as it was.
bool plan_by_size(const std::vector<Lifetime>& ts, size_t max_overlaps, MemoryPlan& plan) {
  std::vector<std::vector<size_t>> near;
  if (!overlaps(ts, max_overlaps, near)) return false;
  std::vector<size_t> order = indices(ts.size());
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ts[a].size > ts[b].size; });
  plan.offsets.assign(ts.size(), 0);
  plan.total = 0;
  std::vector<bool> placed(ts.size(), false);
  std::vector<std::pair<size_t, size_t>> busy;  // [begin, end)
  for (size_t i : order) {
    busy.clear();
    for (size_t j : near[i]) {
      // Neighbours not yet placed are skipped; they will avoid this one when their turn comes.
      if (placed[j]) busy.emplace_back(plan.offsets[j], plan.offsets[j] + ts[j].size);
    }
    std::sort(busy.begin(), busy.end());
    size_t at = 0;
    for (const auto& [b, e] : busy) {
      if (at + ts[i].size <= b) break;
      // With [0, 64) and [128, 192) busy, 64 bytes go at 64 and 96 bytes at 192. The max matters
      // because busy ranges can overlap one another: after [0, 256), a range [64, 128) must not
      // move `at` back.
      at = std::max(at, e);
    }
    plan.offsets[i] = at;
    plan.total = std::max(plan.total, at + ts[i].size);
    placed[i] = true;
  }
  return true;
}

MemoryPlan plan_in_time_order(const std::vector<Lifetime>& ts) {
  std::vector<size_t> starts = indices(ts.size()), ends = indices(ts.size());
  // Larger first among those starting at one step.
  std::stable_sort(starts.begin(), starts.end(), [&](size_t a, size_t b) {
    return ts[a].first != ts[b].first ? ts[a].first < ts[b].first : ts[a].size > ts[b].size;
  });
  std::stable_sort(ends.begin(), ends.end(),
                   [&](size_t a, size_t b) { return ts[a].last < ts[b].last; });
  MemoryPlan plan;
  plan.offsets.assign(ts.size(), 0);
  // Two views of the same free blocks, by offset for merging and by size for fitting; a change to
  // one has to be made in the other.
  std::map<size_t, size_t> free_at;             // offset -> size
  std::set<std::pair<size_t, size_t>> by_size;  // (size, offset)
  size_t top = 0;                               // end of the used part
  // Merges a freed range with the free blocks touching it on either side, so no two free blocks
  // are adjacent and none ends at `top`.
  auto add_free = [&](size_t at, size_t size) {
    auto next = free_at.lower_bound(at);
    if (next != free_at.end() && next->first == at + size) {
      size += next->second;
      by_size.erase({next->second, next->first});
      next = free_at.erase(next);
    }
    if (next != free_at.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == at) {
        at = prev->first;
        size += prev->second;
        by_size.erase({prev->second, prev->first});
        free_at.erase(prev);
      }
    }
    if (at + size == top) {  // the free tail shrinks the used part
      top = at;
      return;
    }
    free_at[at] = size;
    by_size.insert({size, at});
  };
  size_t e = 0;
  for (size_t i : starts) {
    // Releases what ended before this step. Anything released was already placed, since it started
    // earlier still.
    for (; e < ends.size() && ts[ends[e]].last < ts[i].first; ++e) {
      add_free(plan.offsets[ends[e]], ts[ends[e]].size);
    }
    const size_t size = ts[i].size;
    // Best fit, the lowest offset among equal sizes: 100 bytes taken from a block of 128 at 0
    // leave 28 free at 100.
    auto fit = by_size.lower_bound({size, 0});
    if (fit != by_size.end()) {
      const auto [block, at] = *fit;
      by_size.erase(fit);
      free_at.erase(at);
      plan.offsets[i] = at;
      if (block > size) {
        free_at[at + size] = block - size;
        by_size.insert({block - size, at + size});
      }
    } else {
      plan.offsets[i] = top;
      top += size;
    }
    // The peak is kept separately because `top` can shrink again.
    plan.total = std::max(plan.total, plan.offsets[i] + size);
  }
  return plan;
}

MemoryPlan plan_memory(const std::vector<Lifetime>& items) {
  MemoryPlan plan;
  // The constant part alone covers 91 lifetimes that all overlap (4095 pairs), so small graphs do
  // not reach the fallback.
  if (plan_by_size(items, kOverlapsPerTensor * items.size() + 4096, plan)) return plan;
  return plan_in_time_order(items);
}

}  // namespace vision::tflite
