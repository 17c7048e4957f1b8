// The hand-offs of the Spout output and the Recording Studio under load: the
// Spout output's reader threads writing the frame rate and the error while
// the owner restarts, stops and reads the statistics; and the Recording
// Studio's status read on several threads while takes start, stop and end
// at their cap on others. Run under ThreadSanitizer by scripts/tsan; in the
// plain build it still checks that every reading is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "edge/api/recording_manager.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/media/spout_output.h"
#include "tests/testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using edge::ojson;

// Each apply() changes the last setting (10, 11, 12, then 10 again), so no two rounds in a row ask
// for the same output. The statistics are read 20 times straight after, while the script may still
// be printing. Every fourth round also stops the output, and since 39 % 4 is 3 the last round does
// too.
TEST(StudioHandoff, SpoutReadersWhileTheOwnerRestartsAndReads) {
  edge::testing::TempFolder dir;
  fs::path shell = dir / "chatty-shell.sh";
  // Stands in for the real shell: 300 pairs of a stats line, with fps from 0 to 299, and a plain
  // error line, then exit code 3.
  edge::testing::write_file(shell,
                            "#!/bin/sh\n"
                            "i=0\n"
                            "while [ $i -lt 300 ]; do\n"
                            "  echo '{\"event\": \"stats\", \"fps\": '$i', \"path\": \"gpu\"}'\n"
                            "  echo 'upload failed'\n"
                            "  i=$((i+1))\n"
                            "done\n"
                            "exit 3\n");
  // The script is run as a program, so it needs the execute permission.
  fs::permissions(shell, fs::perms::owner_all);
  edge::get_logger("edge.spout_output")->set_level(spdlog::level::warn);
  edge::SpoutShell setup;
  setup.exe = shell;
  setup.cache = dir / "cache";
  setup.stop_timeout_s = 1.0;
  edge::SpoutOutput spout(setup);
  for (int round = 0; round < 40; ++round) {
    spout.apply(true, "http://127.0.0.1/p", "640x360", 10 + round % 3);
    for (int i = 0; i < 20; ++i) {
      ojson stats = spout.stats();
      ASSERT_EQ(stats.size(), 4u);
      const ojson& fps = stats["spout_fps"];
      // Null is allowed for moments with no reading yet; otherwise only the numbers the script
      // prints, 0 to 299, can be whole values.
      EXPECT_TRUE(fps.is_null() || (fps.get<int>() >= 0 && fps.get<int>() < 300));
      const ojson& error = stats["spout_error"];
      // The script's one error text is the only one accepted, so a torn string or an error from
      // elsewhere fails here.
      EXPECT_TRUE(error.is_null() || error == "upload failed") << error;
    }
    if (round % 4 == 3) spout.stop();
  }
  // Raises the logger's detail again for tests that run later in the same program.
  edge::get_logger("edge.spout_output")->set_level(spdlog::level::info);
}

// Recording hooks that take any thread's calls.
class LockedPipeline : public edge::RecordingPipeline {
 public:
  // The test and the change of the flag happen under one lock, so of two threads starting at once
  // exactly one succeeds and the other gets the exception. The recorder is ignored: no frames are
  // written.
  void start_recording(std::shared_ptr<edge::VideoFrameRecorder>, const std::string&, int, int,
                       double) override {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_recording) throw edge::RuntimeError("pipeline already in recording mode");
    _recording = true;
  }
  // Gives the same made-up take each time, with two frames and two matching timestamps; the status
  // readers below rely on that 2.
  ojson stop_recording() override {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_recording) throw edge::RuntimeError("pipeline not in recording mode");
    _recording = false;
    return ojson{{"video_path", nullptr},
                 {"frames_written", 2},
                 {"frames_dropped", 0},
                 {"frame_ts_ms", {1, 2}}};
  }
  ojson get_recording_state() const override {
    std::lock_guard<std::mutex> lock(_mutex);
    return ojson{{"recording", _recording},
                 {"frames_written", 0},
                 {"frames_dropped", 0},
                 {"writer_open", false}};
  }
  std::optional<edge::CameraProfile> get_setup_camera_profile() const override {
    return std::nullopt;
  }

 private:
  // Mutable because the const state getter locks it too.
  mutable std::mutex _mutex;
  bool _recording = false;
};

// The cap of 0.002 s lets takes end by themselves between an operator's start and stop, so three
// parties compete to end a take: both operators and the cap.
TEST(StudioHandoff, RecordingStatusWhileTakesStartStopAndEndAtTheirCap) {
  edge::testing::TempFolder dir;
  edge::get_logger("edge.recording")->set_level(spdlog::level::warn);
  auto cfg = edge::EdgeConfig::from_json(ojson{{"recording",
                                                {{"width", 64},
                                                 {"height", 48},
                                                 {"fps", 30.0},
                                                 {"max_duration_s", 0.002},
                                                 {"min_free_disk_mb", 0},
                                                 {"bench_geometry", "bench"}}}});
  auto pipeline = std::make_shared<LockedPipeline>();
  auto manager = edge::RecordingManager::create(*cfg, pipeline, dir.path());
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  auto reader = [&] {
    while (!done.load()) {
      ojson s = manager->status();
      EXPECT_EQ(s.size(), 14u);
      // Both fields come from one reading, so they must agree: a take id exactly while recording.
      // A status put together across a start or an end would break this.
      EXPECT_EQ(s["recording"].get<bool>(), !s["take_id"].is_null());
      // Null until the first take has ended.
      if (!s["last_take"].is_null()) {
        EXPECT_EQ(s["last_take"]["video_frames"], 2);
      }
      reads.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(reader);
  // Refusals are expected and swallowed: start() may find the other operator's take live, and
  // stop() may find that the other operator or the cap has already ended it.
  auto operate = [&](const std::string& label) {
    for (int i = 0; i < 150; ++i) {
      try {
        manager->start(label);
      } catch (const edge::RuntimeError&) {
      }
      try {
        manager->stop();
      } catch (const edge::RuntimeError&) {
      }
    }
  };
  std::thread a(operate, "a"), b(operate, "b");
  a.join();
  b.join();
  // Set only after both operators have finished, so the readers poll through all 300 attempts to
  // start.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  // A take still live at the end ends at its cap.
  for (int i = 0; i < 200 && manager->status()["recording"] == true; ++i) {
    // Waits 2 s at most (200 x 10 ms), far longer than the 2 ms cap.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(manager->status()["recording"], false);
  edge::get_logger("edge.recording")->set_level(spdlog::level::info);
}

}  // namespace
