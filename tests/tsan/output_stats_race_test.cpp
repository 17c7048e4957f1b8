// The output transmitter's counters read on one thread while the body thread
// sends and a third thread rewrites the output settings. Run under
// ThreadSanitizer by scripts/tsan; in the plain build it still checks that
// every read value is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "edge/core/config.h"
#include "edge/core/logging.h"
#include "edge/output/osc_output.h"

namespace {

using edge::ojson;

TEST(OutputStatsRaceTest, StatsReadWholeValuesWhileTheBodyThreadSends) {
  auto cfg = edge::EdgeConfig::from_json({{"output",
                                           {{"osc_enabled", true},
                                            {"osc_host", "127.0.0.1"},
                                            {"osc_port", 9},
                                            {"osc_send_2d", true},
                                            {"osc_send_3d", false},
                                            {"vmc_enabled", true},
                                            {"vmc_host", "127.0.0.1"},
                                            {"vmc_port", 9}}}});
  edge::get_logger("edge.osc_output")->set_level(spdlog::level::err);
  edge::OscOutput out(*cfg);
  const std::string failing = "vmc -> 127.0.0.1:70000: port must be 0-65535";

  constexpr int kCycles = 3000;
  std::atomic<bool> done{false};
  std::thread body([&] {
    const edge::BoneMap bones{{"Hips", edge::kIdentityQuat}};
    for (int i = 0; i < kCycles; ++i) {
      out.send_body(edge::BodyResult{}, nullptr, 640, 480, 1000 + i, &bones);
    }
    done = true;
  });
  std::thread settings([&] {
    for (int i = 0; !done.load(); ++i) {
      cfg->update([&](ojson& raw) { raw["output"]["vmc_port"] = i % 2 ? 70000 : 9; });
    }
  });
  long long last_osc = 0;
  while (!done.load()) {
    const edge::OutputStats s = out.counters();
    EXPECT_GE(s.osc_packets, last_osc);
    last_osc = s.osc_packets;
    EXPECT_TRUE(s.last_error.empty() || s.last_error == failing) << s.last_error;
  }
  body.join();
  settings.join();
  EXPECT_EQ(out.counters().osc_packets, kCycles);
  EXPECT_EQ(out.counters().last_send_ts_ms, 1000 + kCycles - 1);
}

}  // namespace
