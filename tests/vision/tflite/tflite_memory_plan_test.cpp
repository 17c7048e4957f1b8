// The memory plan: no two tensors alive at one step share memory, the plan
// stays near the bound the peak of live sizes sets, and a graph with very
// many overlapping lifetimes is planned in time order instead of greedily.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vision/tflite/memory_plan.h"

namespace vision::tflite {
namespace {

// Fails the test when two lifetimes that share a step share memory, or a
// tensor ends past the total; returns the peak of live sizes (a lower bound).
size_t check_plan(const std::vector<Lifetime>& ts, const MemoryPlan& plan) {
  EXPECT_EQ(plan.offsets.size(), ts.size());
  int steps = 0;
  for (const Lifetime& t : ts) steps = std::max(steps, t.last + 1);
  std::vector<size_t> live(static_cast<size_t>(steps), 0);
  for (size_t i = 0; i < ts.size(); ++i) {
    EXPECT_LE(plan.offsets[i] + ts[i].size, plan.total) << i;
    for (int s = ts[i].first; s <= ts[i].last; ++s) live[static_cast<size_t>(s)] += ts[i].size;
    for (size_t j = 0; j < i; ++j) {
      const bool same_time = ts[i].first <= ts[j].last && ts[j].first <= ts[i].last;
      const bool same_bytes = plan.offsets[i] < plan.offsets[j] + ts[j].size &&
                              plan.offsets[j] < plan.offsets[i] + ts[i].size;
      if (same_time && same_bytes) ADD_FAILURE() << "tensors " << j << " and " << i << " collide";
    }
  }
  return live.empty() ? 0 : *std::max_element(live.begin(), live.end());
}

// A network-like set: each step writes one tensor read by the next one to
// four steps, and now and then one kept for a skip connection.
std::vector<Lifetime> random_network(unsigned seed, int steps) {
  std::mt19937 rng(seed);
  std::vector<Lifetime> ts;
  for (int s = 0; s < steps; ++s) {
    const size_t size = (rng() % 64 + 1) * 16;
    const int last = s + 1 + static_cast<int>(rng() % (rng() % 8 == 0 ? 40 : 4));
    ts.push_back({size, s, std::min(last, steps)});
  }
  return ts;
}

TEST(TfliteMemoryPlan, KnownPlans) {
  // A chain: two alive at every step, so two slots.
  std::vector<Lifetime> chain;
  for (int s = 0; s < 10; ++s) chain.push_back({100, s, s + 1});
  MemoryPlan p = plan_memory(chain);
  check_plan(chain, p);
  EXPECT_EQ(p.total, 200u);
  // The largest goes first, at offset 0; the two small ones that never meet
  // share the space beside it.
  const std::vector<Lifetime> three = {{10, 0, 1}, {50, 0, 3}, {10, 2, 3}};
  p = plan_memory(three);
  check_plan(three, p);
  EXPECT_EQ(p.offsets, (std::vector<size_t>{50, 0, 50}));
  EXPECT_EQ(p.total, 60u);
  EXPECT_EQ(plan_memory({}).total, 0u);
}

TEST(TfliteMemoryPlan, BothStrategiesGiveValidPlansNearTheBound) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const std::vector<Lifetime> ts = random_network(seed, 300);
    MemoryPlan greedy;
    ASSERT_TRUE(plan_by_size(ts, ts.size() * kOverlapsPerTensor, greedy));
    const size_t bound = check_plan(ts, greedy);
    const MemoryPlan timed = plan_in_time_order(ts);
    check_plan(ts, timed);
    EXPECT_GE(greedy.total, bound);
    EXPECT_LE(greedy.total, bound * 3 / 2) << "seed " << seed;
    EXPECT_LE(timed.total, bound * 2) << "seed " << seed;
    EXPECT_EQ(plan_memory(ts).offsets, greedy.offsets);
  }
}

TEST(TfliteMemoryPlan, ManyOverlappingLifetimesArePlannedInTimeOrder) {
  // Every tensor alive until the last step (one operator reading them all):
  // n^2 / 2 overlapping pairs, past the greedy plan's allowance.
  std::vector<Lifetime> ts;
  for (int s = 0; s < 20000; ++s) ts.push_back({static_cast<size_t>(16 + s % 7), s, 20000});
  MemoryPlan unused;
  EXPECT_FALSE(plan_by_size(ts, ts.size() * kOverlapsPerTensor, unused));
  const MemoryPlan p = plan_memory(ts);
  size_t sum = 0;
  for (const Lifetime& t : ts) sum += t.size;
  EXPECT_EQ(p.total, sum);  // all alive together: nothing can share
  for (size_t i = 1; i < ts.size(); ++i) EXPECT_EQ(p.offsets[i], p.offsets[i - 1] + ts[i - 1].size);
}

TEST(TfliteMemoryPlan, FreedBlocksMergeAndAreReused) {
  // Two small tensors freed side by side hold a larger one later; a block
  // freed at the top of the arena is given back to it.
  const std::vector<Lifetime> ts = {{10, 0, 0}, {10, 0, 0}, {20, 1, 1}, {5, 2, 2}};
  const MemoryPlan p = plan_in_time_order(ts);
  check_plan(ts, p);
  EXPECT_EQ(p.total, 20u);
  EXPECT_EQ(p.offsets[2], 0u);
  EXPECT_EQ(p.offsets[3], 0u);
}

}  // namespace
}  // namespace vision::tflite
