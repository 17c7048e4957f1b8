// The shipped settings build every output object and carry every key the
// output path reads.
#include <gtest/gtest.h>

#include <fstream>

#include "edge/output/bone_filter.h"
#include "edge/output/bone_solve.h"
#include "edge/output/osc_output.h"
#include "edge/output/seam_handoff.h"
#include "tests/edge/output/output_test_support.h"

namespace edge {
namespace {

using namespace output_test;

// Builds the path from the source root, so the working directory does not matter. A file that
// can't be opened or parsed makes parse throw, which fails the test at once.
ojson shipped(const char* file) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/edge/config/" + file);
  return ojson::parse(in);
}

TEST(ShippedSettings, BuildTheSolveTheSeamTheFiltersAndTheTransmitter) {
  const ojson tuning = shipped("tuning.json");
  // The solve and the seam are built from the same bone_solve block, so a key that either needs
  // has to stay in that one block.
  const BoneSolveSettings solve(tuning.at("bone_solve"));
  SeamHandoff seam(tuning.at("bone_solve"));
  BoneFilter mediapipe(tuning.at("body_detection").at("bone_smoothing"),
                       "body_detection.bone_smoothing");
  BoneFilter rtmw(tuning.at("rtmw").at("bone_smoothing"), "rtmw.bone_smoothing");
  EXPECT_TRUE(mediapipe.enabled());
  EXPECT_TRUE(rtmw.enabled());

  // Every key a cycle with both hands live reads is there.
  const TPoseBody body;
  // Both hands are given as live so that the solve also reads the finger and wrist settings; with
  // no hands those reads could be skipped and a lost key go unnoticed.
  const HandsMap hands = {{HandSide::Left, live_hand(to_landmarks(rest_hand(HandSide::Left)))},
                          {HandSide::Right, live_hand(to_landmarks(rest_hand(HandSide::Right)))}};
  HandSources sources;
  GateState gates;
  BoneMap bones =
      vmc_bone_rotations(body.world(), nullptr, &hands, 16.0 / 9.0, &solve, &sources, &gates);
  EXPECT_EQ(bones.size(), 45u);
  seam.apply(bones, sources, 1000);
  EXPECT_EQ(mediapipe.apply(bones, 1000).size(), 45u);

  const ojson settings = shipped("edge_settings.json");
  const ojson& out = settings.at("output");
  std::vector<std::string> keys;
  // The comparison is on a vector, so it pins the order of the output keys as well as their names.
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"osc_enabled", "osc_host", "osc_port", "osc_send_2d",
                                            "osc_send_3d", "vmc_enabled", "vmc_host", "vmc_port",
                                            "spout_enabled", "spout_size", "spout_fps"}));
  EXPECT_EQ(out.at("vmc_port"), 39539);
  // Shipped with both streams off: a cycle sends nothing.
  auto cfg = EdgeConfig::from_json(settings);
  OscOutput transmitter(*cfg);
  // The cycle is stamped 1000, so a last send time still at 0 tells a silent cycle from one that
  // sent.
  transmitter.send_body(BodyResult{}, nullptr, 640, 480, 1000, &bones, &hands);
  EXPECT_EQ(transmitter.counters().last_send_ts_ms, 0);
}

}  // namespace
}  // namespace edge
