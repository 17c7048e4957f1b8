// The GPU-stack download's job record, shared by the event loop's status
// polls and the job's thread. Run under ThreadSanitizer by scripts/tsan; in
// the plain build it still checks that a poll never sees half an update.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "edge/api/rtmw_download.h"

namespace {

TEST(ApiHandoffRaceTest, StatusPollsSeeWholeProgressUpdates) {
  edge::RtmwState state;
  ASSERT_TRUE(state.begin());
  std::atomic<bool> done{false}, polled{false};
  std::thread job([&] {
    // Starts once the first poll has been made: on a busy machine the job
    // could otherwise end before the loop below polls at all.
    while (!polled) std::this_thread::yield();
    for (int i = 1; i <= 5000; ++i) state.progress("pkg " + std::to_string(i), i, i);
    state.finish_ok();
    state.end();
    done = true;
  });
  long polls = 0;
  while (!done) {
    const edge::ojson s = state.snapshot();
    const int index = s["index"].get<int>();
    // Step, index and total are set together; a finished job names "done".
    if (index > 0 && s["done"] == false) {
      EXPECT_EQ(s["total"], index);
      EXPECT_EQ(s["step"], "pkg " + std::to_string(index));
    }
    ++polls;
    polled = true;
  }
  job.join();
  EXPECT_GT(polls, 0);
  const edge::ojson last = state.snapshot();
  EXPECT_EQ(last["running"], false);
  EXPECT_EQ(last["done"], true);
}

}  // namespace
