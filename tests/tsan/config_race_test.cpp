// Readers and writers of the settings record on several threads at once. Run
// under ThreadSanitizer by scripts/tsan; in the plain build it still checks
// that every reader sees whole states only.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "edge/core/config.h"
#include "edge/core/logging.h"
#include "tests/testing/temp_folder.h"

using edge::ojson;

namespace {

TEST(ConfigRaceTest, ReadersSeeWholeStatesWhileWritersPublishAndSave) {
  edge::testing::TempFolder dir;
  auto p = edge::compute_paths(dir.path(), false, true, false, dir / "home");
  edge::testing::write_file(p.persistent_config, "{}");
  auto cfg = edge::EdgeConfig::from_json(
      {{"output", {{"osc_port", 0}, {"vmc_port", 0}}}, {"cursor_scale", 0}}, p,
      p.persistent_config.string());

  edge::get_logger("edge.config")->set_level(spdlog::level::warn);  // one line per save otherwise
  constexpr int kWrites = 2000;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  auto output = cfg->section("output");

  auto writer = [&](int id) {
    for (int i = 0; i < kWrites; ++i) {
      cfg->update([&](ojson& raw) {
        int n = raw["cursor_scale"].get<int>() + 1;
        raw["cursor_scale"] = n;
        raw["output"]["osc_port"] = n;
        raw["output"]["vmc_port"] = n;
        raw["writer"] = id;
      });
    }
  };
  auto reader = [&] {
    while (!done.load()) {
      edge::RawSnapshot snap = cfg->raw();
      int n = (*snap)["cursor_scale"].get<int>();
      EXPECT_EQ((*snap)["output"]["osc_port"].get<int>(), n);
      EXPECT_EQ((*snap)["output"]["vmc_port"].get<int>(), n);
      ojson whole = output.get();
      EXPECT_EQ(whole["osc_port"], whole["vmc_port"]);
      reads.fetch_add(1);
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  threads.emplace_back(writer, 1);
  threads.emplace_back(writer, 2);
  std::thread saver([&] {
    while (!done.load()) cfg->save();
  });
  threads[2].join();
  threads[3].join();
  done = true;
  threads[0].join();
  threads[1].join();
  saver.join();

  // No update was lost between the two writers.
  EXPECT_EQ((*cfg->raw())["cursor_scale"].get<int>(), 2 * kWrites);
  EXPECT_GT(reads.load(), 0);
  cfg->save();
}

}  // namespace
