// The GPU-stack download over HTTP: the job record through its phases, one job
// at a time, the installer against a package index on 127.0.0.1 built here,
// the unreachable-index text, and a thread that cannot be started.
#include <gtest/gtest.h>
#include <zip.h>

#include <condition_variable>
#include <system_error>

#include "edge/api/rtmw_download.h"
#include "edge/gpu/http_fetch.h"
#include "tests/edge/api/api_fixture.h"
#include "tests/testing/http_server.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::json_of;

// A ZIP archive holding `files` (name -> content).
std::string zip_bytes(const fs::path& where, const std::map<std::string, std::string>& files) {
  int err = 0;
  zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : files) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it when the archive
    // is closed. The strings in `files` must therefore stay alive and unchanged until zip_close
    // returns.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  // The archive is written to disk here, so the file can be read back only after this call.
  zip_close(z);
  return testing::read_file(where);
}

// The job's services with every GPU part scripted; the calls are recorded.
struct ScriptedGpu {
  // Guards the recorded calls, the hold flag and the thread settings, which the job's thread and
  // the test both touch. `libraries` and `options` are read without it, so the tests change them
  // only while no job runs.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool libraries = true;
  bool hold = false;  // the weights phase waits until released
  int threads = 0;
  bool thread_fails = false;
  // Read each time a job asks for its install options, so a test may set it before or after
  // services() was called. Left empty, the options come from the rtmw section of the settings.
  std::optional<InstallOptions> options;  // the real installer with these options

  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  // The flag changes under the mutex, so a job between testing it and falling asleep cannot miss
  // the wake-up. It stays false afterwards, and a later job passes straight through.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    cv.notify_all();
  }
  std::vector<std::string> calls_copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // The lambdas keep a bare `this`, so this object must outlive every job that can still call
  // them.
  RtmwJobServices services() {
    RtmwJobServices s;
    s.activate = [this] {
      record("activate");
      return false;
    };
    // False sends the job through install, true lets it go straight on to the weights.
    s.libraries_present = [this] {
      record("libraries_present");
      return libraries;
    };
    s.install_options = [this](const ojson& rtmw) {
      return options ? *options : InstallOptions::from_section(rtmw);
    };
    // Runs the real installer with its progress callback wrapped: a step is first recorded, for
    // example as "progress alpha 1.0 1/2", and then handed to the job's own callback, which feeds
    // the status record. Capturing `progress` by reference works because install calls it before
    // returning.
    s.install = [this](const fs::path& target, const InstallProgress& progress,
                       const InstallOptions& o) {
      record("install");
      edge::install(
          target,
          [this, &progress](const std::string& step, int i, int n) {
            record("progress " + step + " " + std::to_string(i) + "/" + std::to_string(n));
            progress(step, i, n);
          },
          o);
    };
    s.load_wrapper = [this] { record("load_wrapper"); };
    s.setup_cuda_dlls = [this] { record("setup_cuda_dlls"); };
    s.build_wrapper = [this](const WholeBodyOptions& o, const ojson&) {
      std::unique_lock<std::mutex> lock(mutex);
      // Pushes directly instead of through record(), which would lock the same non-recursive mutex
      // again and hang. The call is listed before the wait, so it can be seen while the job is
      // held.
      calls.push_back("wrapper " + o.mode + " " + o.backend + " " + o.device + " pose=" + o.pose);
      // The wait gives the mutex up while it sleeps, so release() and calls_copy() can get in.
      // With `hold` false it returns at once.
      cv.wait(lock, [this] { return !hold; });
    };
    s.ensure_matte = [this](const ojson& matte, const fs::path& dir) {
      // Only the folder's last name is recorded, because the full path differs from run to run.
      record("matte " + matte.at("model").get<std::string>() + " in " + dir.filename().string());
    };
    s.start_thread = [this](std::function<void()> body) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (thread_fails) {
          // The same exception type std::thread throws when the system has no thread to give. It
          // leaves before the counter moves, so `threads` counts only the starts that passed this
          // point.
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        ++threads;
      }
      return std::thread(std::move(body));
    };
    return s;
  }
};

class RtmwTest : public ::testing::Test {
 protected:
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  std::shared_ptr<ScriptedGpu> gpu = std::make_shared<ScriptedGpu>();

  // The scripted services have to be in place before the server starts, otherwise a request could
  // reach the real GPU parts.
  void start() {
    rig.api.rtmw = gpu->services();
    rig.start();
  }
  ojson status() { return json_of(rig.get("/api/models/rtmw/status")); }
  // Also true before the first job and after a failed one. The tests therefore ask it only after a
  // download request was answered, and check `done` or `error` separately.
  bool ended() { return status()["running"] == false; }
};

TEST_F(RtmwTest, AJobWithTheLibrariesInPlaceFetchesOnlyTheWeights) {
  start();
  EXPECT_EQ(
      rig.get("/api/models/rtmw/status").body,
      R"({"running": false, "done": false, "error": null, "step": "", "index": 0, "total": 0})");
  // Set before the request, so the job is sure to stop in the weights phase. Without it the job
  // could finish before the second request, which would then start a new one instead of answering
  // "already".
  gpu->hold = true;
  testing::LogCapture log("edge.server", {": "});
  EXPECT_EQ(rig.post("/api/models/rtmw/download").body, R"({"ok": true, "started": true})");
  EXPECT_EQ(rig.post("/api/models/rtmw/download").body, R"({"ok": true, "already": true})");
  ASSERT_TRUE(eventually([&] { return status()["step"] == "model weights"; }));
  EXPECT_EQ(status()["running"], true);
  gpu->release();
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(
      rig.get("/api/models/rtmw/status").body,
      R"({"running": false, "done": true, "error": null, "step": "done", "index": 0, "total": 0})");
  // No "install" and no second "activate" appear, because the libraries were reported present.
  EXPECT_EQ(gpu->calls_copy(),
            (std::vector<std::string>{"activate", "libraries_present", "load_wrapper",
                                      "setup_cuda_dlls", "wrapper balanced onnxruntime cuda pose=",
                                      "matte rvm_mobilenetv3_fp32.onnx in models"}));
  EXPECT_EQ(gpu->threads, 1);
  EXPECT_TRUE(testing::has_line(log.lines(), "INFO: RTMW models downloaded"));
  // A finished job's second run starts anew.
  rig.ctx->cfg->update([](ojson& raw) { raw["rtmw"]["accel"]["pose_model"] = "rtmw-x"; });
  EXPECT_EQ(rig.post("/api/models/rtmw/download").body, R"({"ok": true, "started": true})");
  ASSERT_TRUE(eventually([&] { return ended(); }));
  // The first job left six calls, at 0 to 5. The second adds activate at 6, libraries_present at
  // 7, load_wrapper at 8 and setup_cuda_dlls at 9, so its wrapper call is at 10.
  EXPECT_EQ(gpu->calls_copy()[10], "wrapper balanced onnxruntime cuda pose=rtmw-x");
}

TEST_F(RtmwTest, TheInstallerFetchesFromTheIndexAndResumes) {
  testing::HttpServer index;
  const std::vector<std::pair<std::string, std::string>> packages = {{"alpha", "1.0"},
                                                                     {"beta", "2.1"}};
  std::vector<PinnedPackage> pins;
  for (const auto& [name, version] : packages) {
    const std::string file = name + "-" + version + "-py3-none-any.whl";
    const std::string bytes =
        zip_bytes(rig.dir.path() / file, {{name + "/lib.txt", "LIB " + name}});
    index.page("/files/" + file, bytes, "application/octet-stream");
    // The index answer for one release, cut down to a single wheel entry. Its address leads back
    // to this same server, so nothing is fetched from outside.
    ojson answer = {{"urls",
                     {{{"packagetype", "bdist_wheel"},
                       {"filename", file},
                       {"url", index.url("/files/" + file)},
                       {"size", bytes.size()}}}}};
    index.page("/pypi/" + name + "/" + version + "/json", answer.dump(), "application/json");
    // The pinned hash is taken from the very file whose bytes are served, so the download matches
    // its pin.
    pins.push_back({name, version, file_sha256(rig.dir.path() / file)});
  }
  InstallOptions o;
  o.index_url = index.url("");
  o.packages = pins;
  gpu->options = o;
  gpu->libraries = false;
  start();
  ASSERT_EQ(rig.post("/api/models/rtmw/download").status, 200);
  ASSERT_TRUE(eventually([&] { return ended(); }, 20.0));
  EXPECT_EQ(status()["done"], true) << status().dump();
  const fs::path target = rig.paths.rtmw_packages;
  EXPECT_EQ(testing::read_file(target / "alpha" / "lib.txt"), "LIB alpha");
  EXPECT_EQ(testing::read_file(target / "beta" / "lib.txt"), "LIB beta");
  std::vector<std::string> calls = gpu->calls_copy();
  // Only the first six calls are compared, up to the second "activate" that follows an install.
  // The weights phase after them is covered by the test above.
  EXPECT_EQ(
      std::vector<std::string>(calls.begin(), calls.begin() + 6),
      (std::vector<std::string>{"activate", "libraries_present", "install",
                                "progress alpha 1.0 1/2", "progress beta 2.1 2/2", "activate"}));
  // Run again: every package is already unpacked.
  ASSERT_EQ(rig.post("/api/models/rtmw/download").status, 200);
  ASSERT_TRUE(eventually([&] { return ended(); }, 20.0));
  calls = gpu->calls_copy();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "progress alpha (already downloaded) 1/2"),
            calls.end());
}

TEST_F(RtmwTest, AnUnreachableIndexEndsTheJobWithItsText) {
  InstallOptions o;
  o.index_url = "http://127.0.0.1:" + std::to_string(testing::dead_port());
  // A hash of the right length that is never compared, since no file arrives.
  o.packages = {{"alpha", "1.0", std::string(64, 'a')}};
  o.index_timeout = std::chrono::seconds(2);
  gpu->options = o;
  gpu->libraries = false;
  start();
  testing::LogCapture log("edge.server", {": "});
  ASSERT_EQ(rig.post("/api/models/rtmw/download").status, 200);
  ASSERT_TRUE(eventually([&] { return ended(); }, 20.0));
  const ojson s = status();
  EXPECT_EQ(s["done"], false);
  // The failure comes before the installer reports its first package, so the step never moves on
  // from its initial text.
  EXPECT_EQ(s["step"], "starting");
  const std::string error = s["error"].get<std::string>();
  EXPECT_EQ(error.rfind("could not reach 127.0.0.1 to download the RTMW libraries (", 0), 0u)
      << error;
  // The reason between the parentheses comes from the network layer and may vary, so only the head
  // and the tail of the message are compared.
  const std::string tail =
      "). Check the machine's internet connection, then press Download RTMW again.";
  EXPECT_EQ(error.substr(error.size() - tail.size()), tail);
  EXPECT_EQ(testing::count_prefix(log.lines(), "ERROR: RTMW download failed: could not reach"), 1);
  // A new request clears the error and runs again.
  gpu->libraries = true;
  ASSERT_EQ(rig.post("/api/models/rtmw/download").body, R"({"ok": true, "started": true})");
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(status()["error"], nullptr);
  EXPECT_EQ(status()["done"], true);
}

TEST_F(RtmwTest, ASettingThatIsMissingFailsTheJob) {
  start();
  // The request itself is still answered with 200. The missing key is noticed on the job's thread
  // and shows up only in the status, with the step at which the job stopped.
  rig.ctx->cfg->update([](ojson& raw) { raw["rtmw"].erase("mode"); });
  ASSERT_EQ(rig.post("/api/models/rtmw/download").status, 200);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(status()["error"], "rtmw.mode is missing");
  EXPECT_EQ(status()["step"], "model weights");
}

TEST_F(RtmwTest, AThreadThatCannotStartLeavesNoJobRunning) {
  gpu->thread_fails = true;
  start();
  const auto r = rig.post("/api/models/rtmw/download");
  EXPECT_EQ(r.status, 500);
  const std::string error = json_of(r)["error"].get<std::string>();
  EXPECT_EQ(error.rfind("could not start the download thread: ", 0), 0u) << error;
  // Had the record stayed on running, the later request would be answered with "already" and no
  // download could ever start.
  EXPECT_EQ(status()["running"], false);
  EXPECT_EQ(status()["error"], error);
  {
    // start_thread reads the flag under this mutex on a server thread, so the test changes it
    // under the same lock.
    std::lock_guard<std::mutex> lock(gpu->mutex);
    gpu->thread_fails = false;
  }
  EXPECT_EQ(rig.post("/api/models/rtmw/download").body, R"({"ok": true, "started": true})");
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(status()["done"], true);
}

}  // namespace
}  // namespace edge
