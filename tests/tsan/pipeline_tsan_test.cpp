// The pipeline's threads and hand-offs under load: a recorded clip through
// the video-file source, the real models, both paths (the operator switch
// flipped while it runs), every frame sink wired, and the route getters
// polled from another thread. Run under ThreadSanitizer by scripts/tsan.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <opencv2/core/utility.hpp>
#include <thread>

#include "edge/camera/capture_device_video.h"
#include "edge/core/config.h"
#include "edge/core/logging.h"
#include "edge/pipeline/pipeline.h"
#include "tests/testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using edge::ojson;

ojson settings() {
  const fs::path root = QM_SOURCE_DIR;
  const auto read = [](const fs::path& p) {
    return edge::parse_json(edge::testing::read_file(p), p.string());
  };
  ojson raw = read(root / "edge/config/edge_settings.json");
  ojson tuning = read(root / "edge/config/tuning.json");
  for (auto& item : tuning.items()) raw[item.key()] = item.value();
  raw["diagnostics"]["enabled"] = true;
  raw["body_hand_landmarks_enabled"] = true;
  raw["body_face_landmarks_enabled"] = true;
  raw["body_3d_enabled"] = true;
  return raw;
}

TEST(PipelineRaceTest, ThreadsAndRoutesOnAVideoSource) {
  const fs::path clip =
      fs::path(QM_SHARED_DIR) / "testdata/videos/person_raises_hand_thumbs_up_720p.mp4";
  const fs::path models = fs::path(QM_SOURCE_DIR) / "models";
  if (!fs::exists(clip) || !fs::exists(models / "hand_landmarker.task")) {
    GTEST_SKIP() << "missing " << clip.parent_path() << " or " << models;
  }
  // OpenCV's own worker pool (TBB) is another library the sanitizer cannot
  // see into; image work stays on the calling threads here.
  cv::setNumThreads(0);
  edge::testing::TempFolder dir;
  fs::create_directory_symlink(models, dir.path() / "models");
  auto paths = edge::compute_paths(dir.path(), false, true, false, dir / "home");
  auto cfg = edge::EdgeConfig::from_json(settings(), paths);
  edge::get_logger("edge.pipeline")->set_level(spdlog::level::warn);

  edge::PipelineEnv env;
  env.open = edge::video_file_opener(clip.string());
  env.enumerate = [p = clip.string()] { return edge::video_file_cameras(p); };
  std::atomic<long> messages{0}, pictures{0}, moves{0};
  edge::EdgePipeline pipeline(
      *cfg, [&](const ojson&) { ++messages; }, [](double, double) {}, [](const std::string&) {},
      [&](double, double) { ++moves; }, [] { return true; }, env);
  auto sink = [&](const std::vector<unsigned char>&, std::int64_t) { ++pictures; };
  pipeline.set_setup_callbacks(sink, [] { return true; });
  pipeline.set_camera_callbacks(
      sink, [] { return true; }, 640, 70);
  pipeline.set_setup_profile(edge::CameraProfile{"Video", "0000", "0000", 1280, 720, 25, {}});
  pipeline.start();
  // The models load first (slowly under the sanitizer).
  const auto loading = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (pipeline.get_health()["frames_processed"].get<int>() == 0 &&
         std::chrono::steady_clock::now() < loading) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int polls = 0;
  while (std::chrono::steady_clock::now() < until) {
    (void)pipeline.get_health();
    (void)pipeline.get_setup_metrics();
    (void)pipeline.get_format_probe();
    (void)pipeline.get_live_capture();
    (void)pipeline.delivered_fps();
    if (++polls % 40 == 0) {
      cfg->update([](ojson& raw) {
        raw["body_landmarks_enabled"] = !raw["body_landmarks_enabled"].get<bool>();
      });
    }
    if (polls == 100) pipeline.request_camera_reopen();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pipeline.stop();
  const ojson health = pipeline.get_health();
  EXPECT_GT(health["frames_processed"].get<int>(), 10);
  EXPECT_GT(messages.load(), 10);
  EXPECT_GT(pictures.load(), 10);
}

}  // namespace
