// The whole server with the operator API on a temporary install: the shipped
// settings, the real frame pipeline on a scripted camera (or the video-file
// source) with scripted models, scriptable windows and monitors, a recording
// Spout output and desktop, and HTTP clients on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "edge/api/operator_api.h"
#include "edge/camera/capture_device_fake.h"
#include "edge/core/errors.h"
#include "edge/core/secure_json.h"
#include "edge/server/app_factory.h"
#include "edge/server/edge_pipeline_port.h"
#include "tests/testing/camera_fixtures.h"
#include "tests/testing/loop_call.h"
#include "tests/testing/temp_folder.h"
#include "tests/testing/web_client.h"
#include "vision/tasks/fake_landmarkers.h"

namespace edge::testing {

namespace fs = std::filesystem;

// Writes an install under `root`: the shipped settings (with `change`
// applied to the operator defaults and `change_tuning` to the tuning), and
// the small pages the server's trees need.
inline InstallPaths make_install(const fs::path& root, const std::function<void(ojson&)>& change,
                                 const std::function<void(ojson&)>& change_tuning) {
  ::unsetenv(secure_json::kKeyPathEnv);
  InstallPaths p = compute_paths(root, false, true, false, root / "home");
  fs::create_directories(p.code_config.parent_path());
  fs::copy_file(fs::path(QM_SOURCE_DIR) / "edge/config/version.json",
                p.code_config.parent_path() / "version.json");
  ojson tuning = ojson::parse(read_file(fs::path(QM_SOURCE_DIR) / "edge/config/tuning.json"));
  // An empty function tests as false, so a rig made without changes runs on the shipped values.
  // The change is applied before the file is written, which lets the server read it as if it had
  // been shipped that way.
  if (change_tuning) change_tuning(tuning);
  write_file(p.tuning_config, dump_file_text(tuning) + "\n");
  ojson defaults =
      ojson::parse(read_file(fs::path(QM_SOURCE_DIR) / "edge/config/edge_settings.json"));
  if (change) change(defaults);
  write_file(p.code_config, dump_file_text(defaults) + "\n");
  // Two stub pages are enough for a plain start. The extra page of the Main set is written by
  // ApiRig::start when `main_app` is set.
  write_file(root / "ui" / "kiosk.html", "<html><head></head><body></body></html>");
  write_file(root / "edge" / "public.html", "<html><head></head><body>public</body></html>");
  fs::create_directories(root / "data");
  return p;
}

// Scripted pose, hand and face models (no model file is read).
struct FakeModels {
  // The scripts are held by shared pointer and handed to the factories that way. Every environment
  // filled by `into` refers to the same three scripts, so a pipeline rebuilt after a mode switch
  // gets the ones the test holds.
  std::shared_ptr<vision::tasks::PoseLandmarkerScript> pose =
      std::make_shared<vision::tasks::PoseLandmarkerScript>();
  std::shared_ptr<vision::tasks::HandLandmarkerScript> hand =
      std::make_shared<vision::tasks::HandLandmarkerScript>();
  std::shared_ptr<vision::tasks::FaceLandmarkerScript> face =
      std::make_shared<vision::tasks::FaceLandmarkerScript>();

  void into(PipelineEnv& env) const {
    env.pose_factory = vision::tasks::fake_pose_landmarker_factory(pose);
    env.hand_factory = vision::tasks::fake_hand_landmarker_factory(hand);
    env.face_factory = vision::tasks::fake_face_landmarker_factory(face);
  }
};

// The cameras the system lists and what each open of one gives: a fake
// device that delivers black frames at a camera's pace.
struct ScriptedCamera {
  // Guards the fields below once the server runs, since the server lists and opens cameras from
  // its own threads. A test that changes `rows` or `enumerate_throws` after start takes this lock
  // first.
  std::mutex mutex;
  std::vector<CameraRow> rows{CameraRow{"046d", "085c", "Test Cam", 0, std::nullopt}};
  bool enumerate_throws = false;
  // Chooses the script for an open; when it is empty the default script is used. `open_number`
  // counts from 0. It is called with `mutex` held, so it must not lock that mutex again or the
  // open would deadlock.
  std::function<FakeCaptureScript(int open_number, int index)> script_for;
  int opens = 0;

  // A camera that reports 1280x720 at 30 fps in MJPG. Each read sleeps 20 ms, so it can deliver at
  // most 50 frames a second: the measured rate need not equal the reported 30, and tests should
  // not expect it to.
  static FakeCaptureScript default_script() {
    FakeCaptureScript s;
    s.props[cv::CAP_PROP_FRAME_WIDTH] = 1280;
    s.props[cv::CAP_PROP_FRAME_HEIGHT] = 720;
    s.props[cv::CAP_PROP_FPS] = 30;
    s.props[cv::CAP_PROP_FOURCC] = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    s.on_read = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    return s;
  }
  std::vector<CameraRow> enumerate() {
    std::lock_guard<std::mutex> lock(mutex);
    // This text is what the routes pass on in their error replies and log lines, so the camera
    // tests compare against it word for word.
    if (enumerate_throws) throw RuntimeError("enumeration exploded");
    return rows;
  }
  // The closures keep a pointer to this object, so it must outlive each pipeline built from `env`.
  // The opener ignores its second argument.
  void into(PipelineEnv& env) {
    env.enumerate = [this] { return enumerate(); };
    env.open = [this](int index, int) -> std::unique_ptr<CaptureDevice> {
      FakeCaptureScript script;
      {
        // The lock covers the choice of script and the count together, so two opens at the same
        // time get different numbers. It is released before the device is built.
        std::lock_guard<std::mutex> lock(mutex);
        script = script_for ? script_for(opens, index) : default_script();
        ++opens;
      }
      return std::make_unique<FakeCaptureDevice>(std::move(script));
    };
    // The camera test opens its devices through the same function, so those opens are scripted and
    // counted in `opens` as well. `env.open` has to be assigned first, because this line copies
    // it.
    env.probe.open = env.open;
  }
};

// Waits (real time) until `done` holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& done, double seconds = 5.0) {
  // Polls every 5 ms. The extra check after the loop catches a condition that came true during the
  // last sleep, and it makes `done` run once even when `seconds` is 0.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Compares whole entries, not parts of them. An entry that spans two lines has to be given
// complete, with its line break, as in "ERROR: camera_detect failed\nenumeration exploded".
inline bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// rfind with position 0 can match only at the very start, so this counts the lines that begin with
// `prefix`. It serves for messages whose tail varies, such as a parser's own error text.
inline int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// A window controller whose answers a test sets and whose calls it reads.
class ScriptWindow : public WindowController {
 public:
  explicit ScriptWindow(std::string n) : name(std::move(n)) {}

  // The call is noted before the scripted failure, so a refused start appears in `calls` but not
  // in `starts`. `args` is moved last because its URL and kiosk flag are read first. The
  // coroutines here hold the lock without any co_await; adding one under the lock would keep the
  // mutex held across a suspension.
  boost::asio::awaitable<void> start(StartArgs args) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("start " + args.content_url);
    if (start_error) throw RuntimeError(*start_error);
    running = true;
    kiosk = args.kiosk_mode;
    starts.push_back(std::move(args));
    co_return;
  }
  boost::asio::awaitable<void> stop() override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("stop");
    // Only `running` is cleared. `kiosk` keeps the value of the last start, so is_kiosk() can
    // still be true for a stopped window.
    running = false;
    co_return;
  }
  boost::asio::awaitable<bool> navigate(std::string url) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("navigate " + url);
    // A window that is not running answers false whatever `navigate_ok` says, yet the attempt is
    // still in `calls`.
    co_return running&& navigate_ok;
  }
  // Pointer moves, clicks and gestures are accepted and leave no line in `calls`, so a test cannot
  // observe them through this class. The zoom calls further down behave the same way.
  boost::asio::awaitable<void> click(double, double) override { co_return; }
  boost::asio::awaitable<void> move_cursor(double, double) override { co_return; }
  boost::asio::awaitable<void> execute_gesture_action(std::string) override { co_return; }
  boost::asio::awaitable<bool> minimize_os_window() override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("minimize_os_window");
    co_return running&& minimize_ok;
  }
  boost::asio::awaitable<bool> restore_os_window() override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("restore");
    co_return running;
  }
  boost::asio::awaitable<std::optional<std::string>> window_monitor() override {
    std::lock_guard<std::mutex> lock(mutex);
    // The scripted monitor is given only while the window runs. The question is not noted in
    // `calls`, so a test that compares the whole list is not disturbed by it.
    co_return running ? monitor : std::nullopt;
  }
  boost::asio::awaitable<std::optional<ojson>> window_bounds() override {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted in a number of its own and not in `calls`, also when the window is not running and
    // the answer is empty.
    ++bounds_asked;
    co_return running ? bounds : std::nullopt;
  }
  boost::asio::awaitable<void> minimize() override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("minimize");
    co_return;
  }
  boost::asio::awaitable<void> fullscreen() override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("fullscreen");
    co_return;
  }
  boost::asio::awaitable<void> apply_zoom() override { co_return; }
  boost::asio::awaitable<double> zoom_in() override { co_return 1.0; }
  boost::asio::awaitable<double> zoom_out() override { co_return 1.0; }
  boost::asio::awaitable<void> bring_to_front() override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("front");
    co_return;
  }
  boost::asio::awaitable<bool> is_healthy() override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("ping");
    // The check itself turns a running but unhealthy window into a stopped one, so is_running() is
    // false from then on. Setting `healthy` to false has no effect until this call is made.
    if (running && !healthy) running = false;
    co_return running;
  }
  // The handler is dropped, so this window cannot report that a user closed it.
  void set_user_close_handler(std::function<void()>) override {}
  bool is_running() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return running;
  }
  bool is_kiosk() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return kiosk;
  }
  std::pair<int, int> viewport() const override { return {1920, 1080}; }

  // Test side.
  void set_running(bool on, bool as_kiosk = false) {
    std::lock_guard<std::mutex> lock(mutex);
    running = on;
    kiosk = as_kiosk;
  }
  // Returns a copy made under the lock, because the server may append from its own thread while
  // the test is comparing.
  std::vector<std::string> calls_copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::vector<StartArgs> starts_copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return starts;
  }
  // Forgets the recorded calls only. The running state, the scripted answers and `bounds_asked`
  // stay as they are.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    starts.clear();
  }

  std::string name;
  // Mutable so that the const queries can lock it too.
  mutable std::mutex mutex;
  bool running = false, kiosk = false, healthy = true, navigate_ok = true, minimize_ok = true;
  std::optional<std::string> monitor;
  std::optional<ojson> bounds;
  // When set, start() throws this text and the window stays in the state it had.
  std::optional<std::string> start_error;
  int bounds_asked = 0;
  std::vector<std::string> calls;
  std::vector<StartArgs> starts;
};

// A monitor list that a test can replace while the server is running. It is empty until set() is
// called, and enumerate() returns a copy taken under the same lock.
class ListedMonitors : public MonitorSource {
 public:
  std::vector<RawMonitor> enumerate() override {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
  void set(std::vector<RawMonitor> l) {
    std::lock_guard<std::mutex> lock(mutex);
    list = std::move(l);
  }
  std::mutex mutex;
  std::vector<RawMonitor> list;
};

class RecordingSpout : public SpoutPort {
 public:
  void apply(bool enabled, const std::string& url, const std::string& size, int fps) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The line is noted before the scripted failure, so a refused change is visible too. The parts
    // are joined by single spaces: "on URL 1280x720 30", and with an empty URL "off  1280x720 30"
    // with two spaces after "off".
    applies.push_back(std::string(enabled ? "on " : "off ") + url + " " + size + " " +
                      std::to_string(fps));
    if (fail) throw RuntimeError(*fail);
  }
  // Reports an output that is not available and not running. Only `spout_error` varies: null until
  // set_error gives a text, and null again once set_error is called with none.
  ojson stats() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return ojson{{"spout_available", false},
                 {"spout_running", false},
                 {"spout_fps", nullptr},
                 {"spout_error", error ? ojson(*error) : ojson(nullptr)}};
  }
  void set_error(std::optional<std::string> text) override {
    std::lock_guard<std::mutex> lock(mutex);
    error = std::move(text);
  }
  void stop() override {}
  std::vector<std::string> applies_copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return applies;
  }

  mutable std::mutex mutex;
  std::vector<std::string> applies;
  std::optional<std::string> fail;
  std::optional<std::string> error;
};

// Throws when the body is not JSON, which ends the test with the parser's message.
inline ojson json_of(const web::testing::Reply& r) { return ojson::parse(r.body); }

// The keys of an object in order.
inline std::vector<std::string> keys_of(const ojson& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

// The next message of `type` on the socket (others are passed over), or none
// when none came within `timeout`.
inline std::optional<ojson> next_of_type(
    web::testing::WsClient& ws, const std::string& type,
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  // One deadline is fixed for the whole search, so a steady stream of other messages cannot extend
  // the wait. Each read gets only the time that is left.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto text = ws.read(left);
    if (!text) return std::nullopt;
    ojson m = ojson::parse(*text);
    // A message without a `type` counts as the empty type and is passed over. Messages passed over
    // are consumed, so a later call cannot find them again.
    if (m.value("type", "") == type) return m;
  }
}

// A test changes the fields first and then calls start(), which builds the server from them. The
// server's callbacks point back into this object, so the rig must outlive the server. The scripts,
// camera and monitors are declared before `ctx` and `server` and are thus destroyed after them.
struct ApiRig {
  TempFolder dir;
  InstallPaths paths;
  ServerDeps deps;
  ApiDeps api;
  FakeModels models;
  ScriptedCamera camera;
  std::shared_ptr<ScriptWindow> dashboard = std::make_shared<ScriptWindow>("dashboard");
  std::shared_ptr<ScriptWindow> content = std::make_shared<ScriptWindow>("content");
  ListedMonitors monitors;
  std::shared_ptr<RecordingSpout> spout = std::make_shared<RecordingSpout>();
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  // Read through the rig at each call, so a test can change it while the server runs and the next
  // stamp follows.
  std::string stamp = "20250314_153012";
  // The pipeline's environment; default: the scripted camera and models.
  std::function<PipelineEnv()> pipeline_env;
  // Filled during start(); live(), pipeline(), on_loop() and greeted_client() need it and are not
  // usable before. It is kept after stop(), so the context lasts until the rig goes or starts
  // again.
  std::shared_ptr<AppContext> ctx;
  std::unique_ptr<web::testing::TestServer> server;
  bool main_app = false;

  explicit ApiRig(const std::function<void(ojson&)>& change = {},
                  const std::function<void(ojson&)>& change_tuning = {}) {
    paths = make_install(dir.path(), change, change_tuning);
    // The paths are copied into the closure, and each call builds a new EdgeConfig from the files
    // on disk.
    deps.load_config = [p = paths] { return std::make_unique<EdgeConfig>(p); };
    deps.window_factory = [this](boost::asio::any_io_executor, const EdgeConfig&,
                                 const std::string& profile) -> std::shared_ptr<WindowController> {
      // Every profile other than "dashboard_profile" gets the content window. The same two objects
      // are handed out each time, so their recorded calls span repeated window starts.
      return profile == "dashboard_profile" ? dashboard : content;
    };
    deps.exit_process = [](int) {};
    // Answers for the Recording Studio's presence, because the install written above contains no
    // studio page and a Main start would be refused.
    deps.recording_present = [](const InstallPaths&) { return true; };
    // The clock stands still at 1000 seconds, so nothing that depends on its passing happens
    // unless a test replaces it.
    deps.auth.now = [] { return 1000.0; };
    deps.auth.lan_ip = [] { return std::optional<std::string>("192.168.7.20"); };
    // This clock ends in 123 and the operator API's clock below ends in 456, so a timestamp in a
    // reply shows which of the two it came from.
    deps.wall_ms = [] { return std::int64_t{1700000000123}; };
    // Runs once for each pipeline built. The environment is new each time but refers to the same
    // models and camera, so `camera.opens` keeps counting across rebuilds.
    pipeline_env = [this] {
      PipelineEnv env;
      models.into(env);
      camera.into(env);
      return env;
    };
    api.spout = spout;
    api.enumerate_cameras = [this] { return camera.enumerate(); };
    api.usb_link = [](const std::string&, const std::string&, const std::optional<std::string>&) {
      return ojson{{"link", "USB 2.0"}, {"capable", "USB 2.0"}, {"limited", false}};
    };
    // A plain pointer to a member, valid as long as the rig is.
    api.monitors = &monitors;
    api.open_url = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(opened_mutex);
      // Links and folders go into one list with different prefixes, so their order relative to
      // each other is kept.
      opened.push_back("url " + url);
    };
    api.folder_explorer_available = [] { return false; };
    api.open_folder = [this](const fs::path& folder) {
      std::lock_guard<std::mutex> lock(opened_mutex);
      opened.push_back("folder " + folder.string());
    };
    api.wall_ms = [] { return std::int64_t{1700000000456}; };
    api.local_stamp = [this] { return stamp; };
    api.placement_period = std::chrono::milliseconds(20);
  }
  ~ApiRig() {
    // Stopping comes first: the server's threads call into the members of this rig, which are
    // destroyed right after this body. The variable is cleared afterwards so that the next test in
    // the process does not start as Main.
    stop();
    ::unsetenv("QUILLMOTE_MAIN");
  }

  void start() {
    // The variable belongs to the whole process, so each start either sets or clears it and does
    // not inherit what an earlier rig left. `main_app` therefore has to be set before this call.
    if (main_app) {
      ::setenv("QUILLMOTE_MAIN", "1", 1);
      write_file(paths.project_root / "edge" / "test.html", "<html><head></head></html>");
    } else {
      ::unsetenv("QUILLMOTE_MAIN");
    }
    // Has to run before build_app below takes `deps`. The pipeline factory and the body probe are
    // assigned after it, so the rig's versions are the ones in effect.
    install_operator_api(deps, api);
    // `pipeline_env` is copied here, so replacing it after start() has no effect. The copy is
    // called for the first pipeline and again for each rebuild, which lets a test count builds by
    // wrapping it.
    deps.pipeline_factory = [env = pipeline_env](const EdgeConfig& cfg, PipelineCallbacks cb) {
      return std::make_shared<EdgePipelinePort>(cfg, std::move(cb), env());
    };
    // A fixed answer, so the result is the same on machines with and without a GPU.
    deps.body_backend_probe = [] {
      return std::make_pair(false, std::string("no CUDA execution provider in this onnxruntime "
                                               "build (a CPU fallback would run ~20x slower)"));
    };
    server = std::make_unique<web::testing::TestServer>(
        [this](web::Loop& loop) -> web::Task<std::shared_ptr<web::App>> {
          BuiltApp built = build_app(deps, loop);
          ctx = built.context;
          co_return built.app;
        });
  }
  void stop() {
    // Does nothing when no server is running, so a test may stop the server itself and the
    // destructor can still call this.
    if (server) server->stop();
    server.reset();
  }
  unsigned short port() const { return server->port(); }
  web::testing::Reply get(const std::string& target) {
    // Each request has a client of its own and shares no connection, so a test can send requests
    // from several threads at once.
    web::testing::HttpClient c(port());
    return c.get(target);
  }
  web::testing::Reply post(const std::string& target, const std::string& body = "") {
    web::testing::HttpClient c(port());
    return c.post(target, body);
  }
  // The live settings as the running server holds them.
  ojson live() const { return *ctx->cfg->raw(); }
  // The operator file as the next start would read it.
  ojson saved() const { return *EdgeConfig(paths).raw(); }
  // The caller gets its own reference. Holding it across a mode switch keeps the old pipeline
  // alive, so a different pointer afterwards proves a new object and not a reused address.
  std::shared_ptr<ServerPipeline> pipeline() const { return ctx->pipeline; }
  // Runs `fn` on the server's loop and waits for its result.
  template <typename F>
  auto on_loop(F fn) {
    return call_on_loop(ctx->poster, std::move(fn));
  }
  // A /ws client past its greetings and registered with the hub, so every
  // later message it reads is a broadcast.
  std::unique_ptr<web::testing::WsClient> greeted_client() {
    // The count is taken before connecting; taken later, it might already include this client and
    // the wait below would run out.
    const std::size_t before = on_loop([this] { return ctx->hub->client_count(); });
    auto ws = std::make_unique<web::testing::WsClient>(port());
    // Reads up to and including the timing message, which takes the greetings off the socket. The
    // registration is then awaited separately, because a greeting may arrive before the hub counts
    // the client.
    EXPECT_TRUE(next_of_type(*ws, "timing_config"));
    EXPECT_TRUE(
        eventually([&] { return on_loop([this] { return ctx->hub->client_count(); }) > before; }));
    return ws;
  }
  // The text of the failure a request ended with (answered with the
  // server's bare 500 and logged), or what it answered when it did not fail.
  std::string failure_of(const std::string& method, const std::string& target,
                         const std::string& body = "") {
    // The capture starts before the request so that the failure line falls within it.
    LogCapture log("web.server", {": "});
    web::testing::HttpClient c(port());
    const auto r = method == "GET" ? c.get(target) : c.post(target, body);
    // An unexpected answer is returned as text too, for instance "(404) " and the body, so that a
    // comparison which fails shows what came instead.
    if (r.status != 500) return "(" + std::to_string(r.status) + ") " + r.body;
    const std::string prefix = "ERROR: Error handling request: ";
    for (const std::string& line : log.lines()) {
      // Cuts the server's wording off: "ERROR: Error handling request: boom" gives "boom".
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return "(500 without a logged failure)";
  }
  std::vector<std::string> opened_copy() {
    std::lock_guard<std::mutex> lock(opened_mutex);
    return opened;
  }
};

}  // namespace edge::testing
