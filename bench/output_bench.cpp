// Cost of the output path per body cycle: send_body for one body with both
// hands (eleven OSC datagrams and one VMC bundle of 45 bones to a receiver on
// 127.0.0.1), and the steps before it: the bone solve, the seam handoff and
// the bone filter.
#include <benchmark/benchmark.h>

#include <fstream>

#include "edge/core/config.h"
#include "edge/core/logging.h"
#include "edge/output/bone_filter.h"
#include "edge/output/bone_solve.h"
#include "edge/output/osc_encoding.h"
#include "edge/output/osc_output.h"
#include "edge/output/seam_handoff.h"
#include "tests/edge/output/output_test_support.h"

namespace {

using namespace edge;
using namespace edge::output_test;

ojson tuning() {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/edge/config/tuning.json");
  return ojson::parse(in);
}

struct Cycle {
  Cycle()
      : body(full_body()),
        pose(valid_pose()),
        hands(two_hands()),
        solve(tuning().at("bone_solve")),
        bones(vmc_bone_rotations(body.keypoints_world_m, &pose, &hands, 4.0 / 3.0, &solve)) {}
  BodyResult body;
  Pose3DResult pose;
  HandsMap hands;
  BoneSolveSettings solve;
  BoneMap bones;
};

void BM_SendBodyBothHands(benchmark::State& state) {
  const Cycle c;
  UdpReceiver rx;  // never read: the kernel drops what its buffer cannot hold
  auto cfg = EdgeConfig::from_json({{"output",
                                     {{"osc_enabled", true},
                                      {"osc_host", "127.0.0.1"},
                                      {"osc_port", rx.port()},
                                      {"osc_send_2d", true},
                                      {"osc_send_3d", true},
                                      {"vmc_enabled", true},
                                      {"vmc_host", "127.0.0.1"},
                                      {"vmc_port", rx.port()}}}});
  OscOutput out(*cfg);
  std::int64_t ts = 1000;
  for (auto _ : state) {
    out.send_body(c.body, &c.pose, kW, kH, ts++, &c.bones, &c.hands);
  }
  state.counters["datagrams/call"] =
      static_cast<double>(out.counters().osc_packets + out.counters().vmc_packets) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendBodyBothHands)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_EncodeCycleOnly(benchmark::State& state) {
  // The messages and bundles of one cycle, without the sockets.
  std::vector<std::string> messages;
  for (int i = 0; i < 326; ++i)
    messages.push_back(osc_message_f("/quillmote/2d/right_shoulder/x", 0.5));
  for (auto _ : state) {
    std::vector<std::string> ms;
    ms.reserve(messages.size());
    for (int i = 0; i < 326; ++i)
      ms.push_back(osc_message_f("/quillmote/2d/right_shoulder/x", 0.5));
    benchmark::DoNotOptimize(osc_bundles_within_mtu(ms));
  }
}
BENCHMARK(BM_EncodeCycleOnly)->Unit(benchmark::kMicrosecond);

void BM_SolveSeamFilter(benchmark::State& state) {
  const Cycle c;
  const ojson t = tuning();
  SeamHandoff seam(t.at("bone_solve"));
  BoneFilter filter(t.at("body_detection").at("bone_smoothing"));
  GateState gates;
  std::int64_t ts = 1000;
  for (auto _ : state) {
    HandSources sources;
    BoneMap bones = vmc_bone_rotations(c.body.keypoints_world_m, &c.pose, &c.hands, 4.0 / 3.0,
                                       &c.solve, &sources, &gates);
    seam.apply(bones, sources, ts);
    benchmark::DoNotOptimize(filter.apply(std::move(bones), ts));
    ts += 33;
  }
}
BENCHMARK(BM_SolveSeamFilter)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
