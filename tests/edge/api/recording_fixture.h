// The Recording Studio's test rigs: a whole server in the Main feature set
// on a temporary install whose camera is a recorded video (the video-file
// capture source), with the real frame pipeline and models behind it; and a
// scripted pipeline for the manager's own rules.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "edge/api/recording_manager.h"
#include "edge/api/recording_routes.h"
#include "edge/camera/capture_device_video.h"
#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/pipeline/pipeline.h"
#include "edge/server/app_factory.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/scoped_env.h"
#include "tests/testing/temp_folder.h"
#include "tests/testing/web_client.h"

namespace edge::recording_testing {

namespace fs = std::filesystem;
using edge::testing::LogCapture;
using edge::testing::read_file;
using edge::testing::ScopedEnv;
using edge::testing::TempFolder;
using edge::testing::write_file;

// The clip the camera plays: 640 x 360 at 25 fps, looping.
inline fs::path camera_clip() {
  return fs::path(QM_SHARED_DIR) / "testdata/videos/hand_presented_open_palm_360p.mp4";
}
inline fs::path model_folder() { return fs::path(QM_SOURCE_DIR) / "models"; }
// Says whether the real files are present. One model file stands for the whole folder, so a folder
// that is only partly filled can still pass.
inline bool have_clip_and_models() {
  return fs::is_regular_file(camera_clip()) &&
         fs::is_regular_file(model_folder() / "face_landmarker.task");
}

// Polls every 20 ms until the condition holds or the time is up. The condition is tested before
// the clock, so one that already holds gives true even with 0 seconds. A slow condition can
// overrun the limit, since it is never interrupted.
inline bool wait_until(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Frames in a video file, counted by decoding every one.
inline long count_frames(const fs::path& path, cv::Size* size = nullptr) {
  cv::VideoCapture back(path.string());
  // -1 means the file could not be opened, which keeps it apart from 0, a file that opens but
  // yields no frame.
  if (!back.isOpened()) return -1;
  long n = 0;
  for (cv::Mat f; back.read(f); ++n) {
    // Overwritten for each frame, so the caller gets the size of the last one. With no frame at
    // all the caller's value stays as it was.
    if (size) *size = f.size();
  }
  return n;
}

// The frame pipeline as the server and the Recording Studio see it.
class VideoPipeline : public ServerPipeline {
 public:
  // Adapts the real EdgePipeline to the ServerPipeline interface. The constructor hands over the
  // server's callbacks, and the overrides below pass their calls straight on, so what a test sees
  // is the behaviour of the real pipeline.
  VideoPipeline(const EdgeConfig& cfg, const PipelineCallbacks& cb)
      : edge(std::make_shared<EdgePipeline>(cfg, cb.on_broadcast, cb.on_click, cb.on_gesture,
                                            cb.on_cursor_move, cb.wants_diagnostics)) {}

  void set_diag_callbacks(PictureSink s, ConsumersPredicate p) override {
    edge->set_diag_callbacks(std::move(s), std::move(p));
  }
  void set_setup_callbacks(PictureSink s, ConsumersPredicate p) override {
    edge->set_setup_callbacks(std::move(s), std::move(p));
  }
  void set_camera_callbacks(PictureSink s, ConsumersPredicate p, int w, int q) override {
    edge->set_camera_callbacks(std::move(s), std::move(p), w, q);
  }
  void set_mask_callbacks(PictureSink s, ConsumersPredicate p,
                          std::function<std::string()> m) override {
    edge->set_mask_callbacks(std::move(s), std::move(p), std::move(m));
  }
  void start() override { edge->start(); }
  void stop() override { edge->stop(); }
  ojson get_health() const override { return edge->get_health(); }
  void request_home() override { edge->request_home(); }

  void start_recording(std::shared_ptr<VideoFrameRecorder> recorder, const std::string& path,
                       int width, int height, double fps) override {
    edge->start_recording(std::move(recorder), path, width, height, fps);
  }
  ojson stop_recording() override { return edge->stop_recording(); }
  ojson get_recording_state() const override { return edge->get_recording_state(); }
  std::optional<CameraProfile> get_setup_camera_profile() const override {
    return edge->get_setup_camera_profile();
  }

  // Read from the health record, so a test can wait for frames without a hook of its own in the
  // pipeline.
  long long frames_processed() const {
    return edge->get_health()["frames_processed"].get<long long>();
  }

  // Public and shared, so a test can reach past the server's interface and keep the inner pipeline
  // alive beyond this wrapper.
  std::shared_ptr<EdgePipeline> edge;
};

// The program's server in the Main feature set on a temporary install: the
// shipped settings with the camera at the clip's mode and the `recording`
// section changed by `change`, the clip as the camera.
struct StudioServer {
  // Members are destroyed in reverse order, so the server goes first and the folder last. Moving
  // `server` above the others would let it outlive the mutex and the list its pipeline factory
  // uses.
  TempFolder dir;
  InstallPaths paths;
  // Guards `pipelines`, which the factory fills when the server asks for a pipeline and the tests
  // read from their own thread.
  std::mutex mutex;
  // Every pipeline built is kept, newest last. Replaced ones therefore stay alive until this
  // object goes.
  std::vector<std::shared_ptr<VideoPipeline>> pipelines;
  std::unique_ptr<web::testing::TestServer> server;

  explicit StudioServer(const std::function<void(ojson& recording)>& change = {},
                        RecordingEnv env = RecordingEnv::system()) {
    // The paths, the home folder included, are placed below the temporary folder, so the settings
    // of the machine are not touched.
    paths = compute_paths(dir.path(), false, true, false, dir.path() / "home");
    const fs::path src = QM_SOURCE_DIR;
    fs::create_directories(paths.code_config.parent_path());
    fs::copy_file(src / "edge/config/version.json",
                  paths.code_config.parent_path() / "version.json");
    ojson tuning = parse_json(read_file(src / "edge/config/tuning.json"), "tuning.json");
    ojson& recording = tuning["recording"];
    // The recording mode and the camera mode set further down are the same as the clip's: 640 by
    // 360 at 25 fps.
    recording["width"] = 640;
    recording["height"] = 360;
    recording["fps"] = 25.0;
    // Runs after the defaults above, so a test can override them, and before the file is written,
    // so its changes reach the server. An empty function is skipped, since calling one would
    // throw.
    if (change) change(recording);
    write_file(paths.tuning_config, dump_file_text(tuning) + "\n");
    ojson settings = parse_json(read_file(src / "edge/config/edge_settings.json"), "settings");
    settings["camera"]["width"] = 640;
    settings["camera"]["height"] = 360;
    settings["camera"]["fps"] = 25;
    write_file(paths.code_config, dump_file_text(settings) + "\n");
    // Minimal pages stand in for the real ones.
    write_file(dir / "ui/kiosk.html", "<html><head></head><body></body></html>");
    write_file(dir / "edge/public.html", "<html><head></head><body>public</body></html>");
    write_file(dir / "edge/test.html", "<html><head></head><body>test</body></html>");
    fs::create_directories(dir / "data");
    // Linked rather than copied, so a server can be set up without duplicating the model files.
    fs::create_directory_symlink(model_folder(), dir / "models");

    ServerDeps deps;
    // Holds its own copy of the paths and builds a new EdgeConfig from the files at each call.
    deps.load_config = [p = paths] { return std::make_unique<EdgeConfig>(p); };
    // Captures `this`, so the object must stay where it was built. The mutex member already rules
    // out copying and moving it.
    deps.pipeline_factory = [this](const EdgeConfig& cfg, PipelineCallbacks cb) {
      auto p = std::make_shared<VideoPipeline>(cfg, cb);
      // The pipeline is built before the lock is taken, so pipeline() is not held up while the
      // models load.
      std::lock_guard<std::mutex> lock(mutex);
      pipelines.push_back(p);
      return p;
    };
    // A request to exit does nothing, as really exiting would end the test program.
    deps.exit_process = [](int) {};
    deps.recording_present = [](const InstallPaths&) { return true; };
    // A fixed answer makes the tests behave alike on machines with and without a GPU.
    deps.body_backend_probe = []() -> std::pair<bool, std::string> {
      return {false, "no GPU here"};
    };
    deps.wall_ms = [] {
      return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    };
    deps.recording_routes = recording_route_group(std::move(env));
    // The two variables are scoped objects that last to the end of the constructor, so they must
    // be set before create_app and are in force while it runs.
    ScopedEnv main("QUILLMOTE_MAIN", "1");
    ScopedEnv camera(kCameraFileVariable, camera_clip().string());
    server = std::make_unique<web::testing::TestServer>(create_app(deps));
  }
  ~StudioServer() {
    // Stopped explicitly while all members still exist, because the factory given to the server
    // uses this object.
    if (server) server->stop();
  }

  std::shared_ptr<VideoPipeline> pipeline() {
    std::lock_guard<std::mutex> lock(mutex);
    // Gives the newest pipeline, the one in use after a rebuild. At least one must have been
    // built, since back() on an empty vector is undefined. The lock covers the copy of the
    // pointer, which stays valid for the caller after a later rebuild.
    return pipelines.back();
  }
  // Each call makes a new client for the server's port, so tests can hold several side by side.
  web::testing::HttpClient client() { return web::testing::HttpClient(server->port()); }
  fs::path takes() const { return dir / "data/gestures/takes"; }
};

inline ojson body_of(const web::testing::Reply& r) { return parse_json(r.body, "reply"); }

}  // namespace edge::recording_testing
