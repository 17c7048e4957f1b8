// A whole server on a temporary install: the shipped settings, small pages,
// a scripted pipeline, a manual clock for the gate, and the factory's shared
// objects at hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "edge/core/config.h"
#include "edge/core/secure_json.h"
#include "edge/server/app_factory.h"
#include "tests/testing/loop_call.h"
#include "tests/testing/temp_folder.h"
#include "tests/testing/web_client.h"

namespace edge::testing {

namespace fs = std::filesystem;

// Records what the server does with its pipeline and lets a test play the
// pipeline's threads.
class FakePipeline : public ServerPipeline {
 public:
  // Keeps the server's callbacks, which a test then calls in the place of the pipeline's threads.
  explicit FakePipeline(PipelineCallbacks cb) : callbacks(std::move(cb)) {}
  // The four setters store the sinks and predicates without calling them, so a test decides when a
  // picture is delivered and can ask whether anybody wants one.
  void set_diag_callbacks(PictureSink s, ConsumersPredicate p) override {
    diag = std::move(s);
    diag_consumers = std::move(p);
  }
  void set_setup_callbacks(PictureSink s, ConsumersPredicate p) override {
    setup = std::move(s);
    setup_consumers = std::move(p);
  }
  void set_camera_callbacks(PictureSink s, ConsumersPredicate p, int w, int q) override {
    camera = std::move(s);
    camera_consumers = std::move(p);
    stream_width = w;
    quality = q;
  }
  void set_mask_callbacks(PictureSink s, ConsumersPredicate p,
                          std::function<std::string()> m) override {
    mask = std::move(s);
    mask_consumers = std::move(p);
    mask_mode = std::move(m);
  }
  void start() override { ++starts; }
  void stop() override { ++stops; }
  // The health report gives the pipeline's id as frames_processed, so an answer shows which of
  // several pipelines it came from.
  ojson get_health() const override {
    return ojson{{"threads", {{"capture", {{"age_ms", 12.5}, {"alive", true}}}}},
                 {"frames_processed", id},
                 {"measured_fps", 30.0},
                 {"camera_ok", false}};
  }
  void request_home() override { ++homes; }

  PipelineCallbacks callbacks;
  PictureSink diag, setup, camera, mask;
  ConsumersPredicate diag_consumers, setup_consumers, camera_consumers, mask_consumers;
  std::function<std::string()> mask_mode;
  int stream_width = 0, quality = 0;
  std::atomic<int> starts{0}, stops{0}, homes{0};
  // The factory sets this before the pipeline joins the list, so it equals the index in the list,
  // starting at 0.
  int id = 0;
};

// A window controller that only records what it is asked.
class FakeWindow : public WindowController {
 public:
  boost::asio::awaitable<void> start(StartArgs) override {
    running = true;
    co_return;
  }
  boost::asio::awaitable<void> stop() override {
    running = false;
    // The log is shared by the windows and each entry begins with the window's name, so a test can
    // check the order across both. The factory must set name and order before the first recorded
    // call.
    order->push_back(name + " stop");
    co_return;
  }
  boost::asio::awaitable<bool> navigate(std::string) override { co_return true; }
  boost::asio::awaitable<void> click(double x, double y) override {
    // to_string writes six decimals, so a click at 0.5 and 2 on the dashboard is logged as
    // "dashboard click 0.500000,2.000000".
    order->push_back(name + " click " + std::to_string(x) + "," + std::to_string(y));
    co_return;
  }
  boost::asio::awaitable<void> move_cursor(double, double) override {
    order->push_back(name + " move");
    co_return;
  }
  boost::asio::awaitable<void> execute_gesture_action(std::string action) override {
    order->push_back(name + " gesture " + action);
    co_return;
  }
  boost::asio::awaitable<bool> minimize_os_window() override { co_return false; }
  boost::asio::awaitable<bool> restore_os_window() override { co_return false; }
  boost::asio::awaitable<std::optional<std::string>> window_monitor() override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<ojson>> window_bounds() override { co_return std::nullopt; }
  boost::asio::awaitable<void> minimize() override { co_return; }
  boost::asio::awaitable<void> fullscreen() override { co_return; }
  boost::asio::awaitable<void> apply_zoom() override { co_return; }
  boost::asio::awaitable<double> zoom_in() override { co_return 1.0; }
  boost::asio::awaitable<double> zoom_out() override { co_return 1.0; }
  boost::asio::awaitable<void> bring_to_front() override { co_return; }
  // Health follows the running flag, so a test can fake a dead window by clearing it.
  boost::asio::awaitable<bool> is_healthy() override { co_return running.load(); }
  void set_user_close_handler(std::function<void()> cb) override { close_handler = std::move(cb); }
  bool is_running() const override { return running.load(); }
  bool is_kiosk() const override { return false; }
  std::pair<int, int> viewport() const override { return {1920, 1080}; }

  std::string name;
  std::atomic<bool> running{false};
  std::function<void()> close_handler;
  std::shared_ptr<std::vector<std::string>> order;
};

// Writes an install under `root`: the shipped settings with `change`
// applied to the defaults, and small pages.
inline InstallPaths make_install(const fs::path& root,
                                 const std::function<void(ojson&)>& change = {},
                                 const std::function<void(ojson&)>& change_tuning = {}) {
  ::unsetenv(secure_json::kKeyPathEnv);
  InstallPaths p = compute_paths(root, false, true, false, root / "home");
  // The folder has to exist before the copy, which doesn't create it and would throw.
  fs::create_directories(p.code_config.parent_path());
  fs::copy_file(fs::path(QM_SOURCE_DIR) / "edge/config/version.json",
                p.code_config.parent_path() / "version.json");
  ojson tuning = ojson::parse(read_file(fs::path(QM_SOURCE_DIR) / "edge/config/tuning.json"));
  // The changes are made on the parsed shipped files before they are written, so the server reads
  // them like any installed settings. An empty function is skipped, as calling it would throw.
  if (change_tuning) change_tuning(tuning);
  write_file(p.tuning_config, dump_file_text(tuning) + "\n");
  ojson defaults =
      ojson::parse(read_file(fs::path(QM_SOURCE_DIR) / "edge/config/edge_settings.json"));
  if (change) change(defaults);
  write_file(p.code_config, dump_file_text(defaults) + "\n");
  fs::create_directories(root / "ui" / "css");
  fs::create_directories(root / "data");
  fs::create_directories(root / "edge");
  write_file(root / "ui" / "kiosk.html",
             "<html>\r\n<head>\r\n<title>K</title></head><body><head>x</head></body></html>\n");
  write_file(root / "ui" / "css" / "kiosk.css", "body{}");
  write_file(root / "edge" / "public.html", "<html><head></head><body>public</body></html>");
  write_file(root / "data" / "note.txt", "data");
  return p;
}

// The callbacks set up in the constructor hold a pointer to this object, so it must stay where it
// was built and outlive the server. The temporary folder is the first member and the server the
// last, so the folder is removed only after the rest is gone.
struct ServerUnderTest {
  TempFolder dir;
  InstallPaths paths;
  ServerDeps deps;
  std::shared_ptr<std::vector<std::string>> window_log =
      std::make_shared<std::vector<std::string>>();
  std::shared_ptr<FakeWindow> dashboard, content;
  // Guards the list of pipelines, which the factory fills while the test's thread reads it.
  std::mutex mutex;
  std::vector<std::shared_ptr<FakePipeline>> pipelines;
  std::shared_ptr<AppContext> ctx;
  // Time for the gate stands still until a test changes this value.
  std::atomic<double> clock{1000.0};
  std::optional<std::string> lan = "192.168.7.20";
  // Stays at -1 until the server asks to exit; the request is only recorded, so the test process
  // keeps running.
  std::atomic<int> exit_status{-1};
  std::unique_ptr<web::testing::TestServer> server;

  explicit ServerUnderTest(const std::function<void(ojson&)>& change = {}, bool windows = true,
                           const std::function<void(ojson&)>& change_tuning = {}) {
    paths = make_install(dir.path(), change, change_tuning);
    // The lambda owns a copy of the paths and reads the files anew at each call, so a reload sees
    // what has been written since.
    deps.load_config = [p = paths] { return std::make_unique<EdgeConfig>(p); };
    deps.pipeline_factory = [this](const EdgeConfig&, PipelineCallbacks cb) {
      auto p = std::make_shared<FakePipeline>(std::move(cb));
      std::lock_guard<std::mutex> lock(mutex);
      p->id = static_cast<int>(pipelines.size());
      pipelines.push_back(p);
      return p;
    };
    if (windows) {
      deps.window_factory = [this](boost::asio::any_io_executor, const EdgeConfig&,
                                   const std::string& profile) {
        auto w = std::make_shared<FakeWindow>();
        // Any profile other than "dashboard_profile" becomes the content window. A window built
        // later replaces the pointer kept here, while the log carries on.
        w->name = profile == "dashboard_profile" ? "dashboard" : "content";
        w->order = window_log;
        (profile == "dashboard_profile" ? dashboard : content) = w;
        return w;
      };
    }
    deps.exit_process = [this](int status) { exit_status = status; };
    deps.recording_present = [](const InstallPaths&) { return false; };
    deps.body_backend_probe = []() -> std::pair<bool, std::string> {
      return {false, "no CUDA execution provider in this onnxruntime build"};
    };
    deps.auth.now = [this] { return clock.load(); };
    deps.auth.lan_ip = [this] { return lan; };
    // A fixed time lets tests compare whole messages, timestamp included.
    deps.wall_ms = [] { return std::int64_t{1700000000123}; };
  }
  // Stops the server while the members its callbacks use still exist, also when a test returns
  // early from a failed assertion.
  ~ServerUnderTest() { stop(); }

  void start() {
    server = std::make_unique<web::testing::TestServer>(
        [this](web::Loop& loop) -> web::Task<std::shared_ptr<web::App>> {
          // The application is built on the server's loop. The context is empty until then, so
          // on_loop and run_task may be used only after start.
          BuiltApp built = build_app(deps, loop);
          ctx = built.context;
          co_return built.app;
        });
  }
  void stop() {
    // A fixture that was never started has no server to stop.
    if (server) server->stop();
  }
  unsigned short port() const { return server->port(); }
  std::shared_ptr<FakePipeline> pipeline(std::size_t i = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    // Throws when no pipeline with this index has been made yet.
    return pipelines.at(i);
  }
  // Runs `fn` on the server's loop and waits for its result.
  template <typename F>
  auto on_loop(F fn) {
    return call_on_loop(ctx->poster, std::move(fn));
  }
  template <typename T>
  T run_task(web::Task<T> task) {
    // The promise is shared so that it lives on until the completion handler has used it,
    // whichever thread finishes first.
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    // The task can only be moved. Keeping it behind a shared pointer lets the posted lambda be
    // copied, and the single run moves the task out.
    auto holder = std::make_shared<web::Task<T>>(std::move(task));
    ctx->poster.post([this, done, holder] {
      boost::asio::co_spawn(ctx->loop->executor(), std::move(*holder),
                            [done](std::exception_ptr e, T value) {
                              // An exception from the task is passed on, so get throws it again in
                              // the test's thread.
                              if (e) {
                                done->set_exception(e);
                              } else {
                                done->set_value(std::move(value));
                              }
                            });
    });
    // Blocks until the task is done, so it must not be called on the loop's own thread, which has
    // to run that task.
    return future.get();
  }
};

inline web::testing::Fields local_host(unsigned short port) {
  return {{"Host", "127.0.0.1:" + std::to_string(port)}};
}

}  // namespace edge::testing
