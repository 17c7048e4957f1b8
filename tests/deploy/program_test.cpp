// The program's own server deps on a temporary install whose camera is a
// recorded video: the Main feature set starts, and its recording, test-run and
// camera routes drive the real frame pipeline behind the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "deploy/launcher.h"
#include "edge/camera/capture_device_video.h"
#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/server/app_factory.h"
#include "edge/server/edge_pipeline_port.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/scoped_env.h"
#include "tests/testing/temp_folder.h"
#include "tests/testing/web_client.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;

const fs::path kSource = QM_SOURCE_DIR;
const fs::path kClip =
    fs::path(QM_SHARED_DIR) / "testdata/videos/hand_presented_open_palm_360p.mp4";

// Puts the captured lines into one text, a newline after each, so that a test can search for part
// of a message or print the whole log when it fails.
std::string joined(const LogCapture& log) {
  std::string out;
  for (const auto& line : log.lines()) out += line + "\n";
  return out;
}

// Polls `done` every 50 ms on the calling thread. The condition is tested before the clock, so it
// runs at least once, and one that turns true during the last sleep still counts as reached.
bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The shipped settings with the camera and the takes at the clip's mode; the
// install's pages as the source tree ships them.
InstallPaths make_program_install(const fs::path& root) {
  InstallPaths p = compute_paths(root, false, true, false, root / "home");
  // copy_file and write_file need their folder to be there, so the config folder is made before
  // version.json and the settings go into it.
  fs::create_directories(p.code_config.parent_path());
  fs::copy_file(kSource / "edge/config/version.json", p.code_config.parent_path() / "version.json");
  ojson tuning = parse_json(read_file(kSource / "edge/config/tuning.json"), "tuning.json");
  // The takes get their mode here and the camera gets the same 640x360 at 25 fps in the settings
  // below. A clip with another mode needs both places changed.
  tuning["recording"]["width"] = 640;
  tuning["recording"]["height"] = 360;
  tuning["recording"]["fps"] = 25.0;
  write_file(p.tuning_config, dump_file_text(tuning) + "\n");
  ojson settings =
      parse_json(read_file(kSource / "edge/config/edge_settings.json"), "edge_settings.json");
  settings["camera"]["width"] = 640;
  settings["camera"]["height"] = 360;
  settings["camera"]["fps"] = 25;
  write_file(p.code_config, dump_file_text(settings) + "\n");
  // The studio page is part of the list because a Main start is refused without it; the second
  // test removes it again to see that refusal.
  for (const char* page :
       {"ui/kiosk.html", "edge/public.html", "edge/test.html", kRecordingStudioPage}) {
    fs::create_directories((root / page).parent_path());
    fs::copy_file(kSource / page, root / page);
  }
  fs::create_directories(root / "data");
  // The link spares a copy of the model bundles. Making it does not require the target to exist,
  // so an install can be built on a machine that has no models.
  fs::create_directory_symlink(kSource / "models", root / "models");
  return p;
}

TEST(Program, MainFeatureSetServesTheStudioAndTestRunsOverTheRealPipeline) {
  // Both inputs are looked for before anything is built, so a machine without them skips at once
  // and does not run into the 60 second frame wait.
  if (!fs::is_regular_file(kClip) ||
      !fs::is_regular_file(kSource / "models/face_landmarker.task")) {
    GTEST_SKIP() << "needs the test clip and the model bundles";
  }
  TempFolder dir;
  const InstallPaths paths = make_program_install(dir.path());
  // The variables are set before the deps are made and the server starts. They are declared ahead
  // of `server`, so they are destroyed after it and hold for its whole life.
  ScopedEnv main_set("QUILLMOTE_MAIN", "1");
  ScopedEnv camera(kCameraFileVariable, kClip.string());
  // The captures begin before the server exists, because the registration lines checked below are
  // logged while it is being built.
  LogCapture server_log("edge.server");
  LogCapture ptz_log("edge.ptz");

  // The program's own deps are kept except for three: the config loader points at the temporary
  // install, no window is opened, and a request to exit does not end the test process.
  ServerDeps deps = program_server_deps();
  deps.load_config = [paths] { return std::make_unique<EdgeConfig>(paths); };
  deps.window_factory = nullptr;  // no browser windows in a test
  deps.exit_process = [](int) {};
  auto server = std::make_unique<web::testing::TestServer>(create_app(deps));
  web::testing::HttpClient http(server->port());
  // The log is joined once, after the server's constructor has returned, so the route
  // registrations must have been logged by then; there is no polling for them.
  const std::string log_text = joined(server_log);
  EXPECT_NE(log_text.find("Quillmote Main: /edge/test.html and /api/test/* registered"),
            std::string::npos);
  EXPECT_NE(log_text.find("Quillmote Main: Recording Studio routes registered"), std::string::npos);

  // The pipeline behind the routes is the program's, and it runs on the clip.
  ASSERT_TRUE(wait_until(
      [&] {
        // A reply without `frames_processed` counts as 0 and the wait goes on. More than five
        // frames shows that the pipeline keeps running on the clip and did not stop after its
        // first frame.
        auto h = parse_json(http.get("/api/health").body, "health");
        return h["pipeline"].value("frames_processed", 0) > 5;
      },
      60.0));
  auto setup = http.get("/api/camera/setup/metrics");
  EXPECT_EQ(setup.status, 200) << setup.body;

  // A machine without the sampler's sensors refuses the start with their
  // names; the saved run then says it has no samples.
  auto r = http.post("/api/test/metrics/start", "{}");
  // Either outcome passes, since it depends on the sensors of the machine that runs the test; a
  // refusal has to carry its reason in the body.
  EXPECT_TRUE(r.status == 200 || r.body.find("System metrics unavailable") != std::string::npos)
      << r.body;
  r = http.post("/api/test/save", R"({"testId": "wiring"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<fs::path> runs;
  for (const auto& e : fs::directory_iterator(dir / "data/tests")) runs.push_back(e.path());
  // One save must leave exactly one entry. This is an ASSERT because `runs[0]` is read next and an
  // empty list would have no such element.
  ASSERT_EQ(runs.size(), 1u);
  ojson run = parse_json(read_file(runs[0]), "test run");
  EXPECT_EQ(run["testId"], "wiring");
  EXPECT_TRUE(run["config_snapshot"].contains("camera_profile"));

  r = http.get("/api/recording/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body, "reply")["status"]["recording"], false);
  r = http.post("/api/recording/start", R"({"label": "wiring"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = parse_json(http.get("/api/recording/status").body, "status");
        // Waiting for ten written frames before the stop is what makes the later lower bound of
        // ten on `video_frames` hold, however slow the machine is.
        return s["status"].value("frames_written", 0) >= 10;
      },
      30.0));
  r = http.post("/api/recording/stop", "");
  ASSERT_EQ(r.status, 200) << r.body;
  // The finished take is read from the reply to the stop itself, and its file is looked for
  // straight after without polling. The stop may therefore answer only once the take is complete
  // on disk.
  ojson last = parse_json(r.body, "reply")["status"]["last_take"];
  EXPECT_GE(last.value("video_frames", 0), 10) << r.body;
  EXPECT_TRUE(fs::is_regular_file(dir / "data/gestures/takes/wiring" /
                                  (last["take_id"].get<std::string>() + ".mp4")));
  // The server is stopped before the gimbal log is read, so the check also covers anything logged
  // during the shutdown.
  server->stop();
  // A video has no gimbal: nothing was commanded of it.
  EXPECT_TRUE(ptz_log.lines().empty()) << joined(ptz_log);
}

TEST(Program, MainFeatureSetWithoutTheStudioPageIsRefused) {
  TempFolder dir;
  const InstallPaths paths = make_program_install(dir.path());
  // The page is removed after the full install was written, so this install differs from the first
  // test's in that one file and the refusal can be put down to it.
  fs::remove(dir / kRecordingStudioPage);
  ScopedEnv main_set("QUILLMOTE_MAIN", "1");
  ScopedEnv camera(kCameraFileVariable, kClip.string());
  ServerDeps deps = program_server_deps();
  deps.load_config = [paths] { return std::make_unique<EdgeConfig>(paths); };
  deps.window_factory = nullptr;
  deps.exit_process = [](int) {};
  try {
    // An exception from create_app and one from the server's constructor both reach the handler
    // below. The failure line is reached only when the two have succeeded, and being non-fatal it
    // does not itself throw.
    web::testing::TestServer server(create_app(deps));
    ADD_FAILURE() << "started without the Recording Studio";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("QUILLMOTE_MAIN=1 but edge/recording is missing"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace edge
