/*
 * Runs the whole-body model download as one background job and reports its progress over two
 * routes. The POST handler claims the shared record with begin() and starts a detached thread. The
 * thread works through the service functions in a fixed order, writing each stage into the record,
 * while the GET handler only copies that record out. Every path that claimed the record must
 * finish with end(), because begin() refuses new jobs until then.
 */
#include "edge/api/rtmw_download.h"

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/named_thread.h"
#include "edge/core/settings_reader.h"
#include "edge/gpu/http_fetch.h"
#include "edge/gpu/rtmw_runtime.h"
#include "edge/gpu/rvm_matte.h"
#include "edge/gpu/wholebody3d.h"
#include "edge/server/app_context.h"
#include "edge/server/json_route.h"
#include "edge/server/route_groups.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

}  // namespace

RtmwJobServices RtmwJobServices::product() {
  RtmwJobServices s;
  // The edge:: prefix matters: inside this member function a bare activate would name the
  // std::function field of the struct, not the free function. The same holds for
  // libraries_present, install and setup_cuda_dlls.
  s.activate = [] { return edge::activate(); };
  s.libraries_present = [] { return edge::libraries_present(gpu_runtime()); };
  s.install_options = [](const ojson& rtmw) { return InstallOptions::from_section(rtmw); };
  s.install = [](const fs::path& target, const InstallProgress& progress,
                 const InstallOptions& options) { edge::install(target, progress, options); };
  s.load_wrapper = [] { gpu_runtime().load_wrapper(); };
  s.setup_cuda_dlls = [] { edge::setup_cuda_dlls(); };
  // Constructing the model is the whole purpose; the local object is destroyed on return. A
  // section without "weights" passes an empty object, so the at() call cannot throw for a missing
  // key.
  s.build_wrapper = [](const WholeBodyOptions& options, const ojson& rtmw) {
    const ojson weights = rtmw.contains("weights") ? rtmw.at("weights") : ojson::object();
    Wholebody3d model(gpu_runtime(), options, weights, paths().downloaded_models / "rtmw");
  };
  s.ensure_matte = [](const ojson& matte, const fs::path& models_dir) {
    RvmMatte rvm(matte, models_dir);
    rvm.ensure_file();
  };
  s.start_thread = [](std::function<void()> body) {
    return start_named_thread("RtmwDownload", std::move(body), "edge.server");
  };
  return s;
}

ojson RtmwState::snapshot() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return ojson{
      {"running", _running}, {"done", _done},   {"error", _error ? ojson(*_error) : ojson(nullptr)},
      {"step", _step},       {"index", _index}, {"total", _total}};
}

// The test and the reset happen under one lock, so of two simultaneous requests only one gets
// true. The refused one returns before touching any field and leaves the running job's progress
// intact.
bool RtmwState::begin() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_running) return false;
  _running = true;
  _error.reset();
  _done = false;
  _step = "starting";
  _index = 0;
  _total = 0;
  return true;
}

void RtmwState::progress(const std::string& step, int index, int total) {
  std::lock_guard<std::mutex> lock(_mutex);
  _step = step;
  _index = index;
  _total = total;
}

// Leaves _running set, so a poll may briefly see done and running both true until end() is called.
void RtmwState::finish_ok() {
  std::lock_guard<std::mutex> lock(_mutex);
  _done = true;
  _step = "done";
}

// Step, index and total keep their last values, so the status still shows where the job stopped: a
// failed weight download reports "model weights" beside the error.
void RtmwState::finish_failed(const std::string& error) {
  std::lock_guard<std::mutex> lock(_mutex);
  _error = error;
}

// From here begin() can hand the record to a new job, so the old one must not write to it
// afterwards; a late progress() call would show up in the new job's status.
void RtmwState::end() {
  std::lock_guard<std::mutex> lock(_mutex);
  _running = false;
}

// Expects that begin() has already returned true for this record. A std::exception from any step
// skips the remaining steps and becomes the record's error text.
void run_rtmw_job(RtmwState& state, const RtmwJobServices& services, const EdgeConfig& cfg) {
  try {
    services.activate();
    if (!services.libraries_present()) {
      // Read outside the inner try because the handler needs index_url to name the host in its
      // message.
      const InstallOptions options = services.install_options(cfg.section("rtmw").get());
      const InstallProgress progress = [&state](const std::string& step, int index, int total) {
        state.progress(step, index, total);
      };
      try {
        services.install(cfg.install_paths().rtmw_packages, progress, options);
      } catch (const FileError& e) {
        // Network and file failures alike: the operator's remedy is the connection.
        throw RuntimeError("could not reach " + url_host(options.index_url) +
                           " to download the RTMW libraries (" + e.what() +
                           "). Check the machine's internet connection, then press Download "
                           "RTMW again.");
      }
      // The first activate ran before the packages were installed, so it is repeated ahead of
      // load_wrapper.
      services.activate();
    }
    services.load_wrapper();
    // Zero of zero clears the counts left by the installer, so the last library's numbers are not
    // shown against the weights.
    state.progress("model weights", 0, 0);
    const ojson rtmw = cfg.section("rtmw").get();
    const SettingsReader section(rtmw, "rtmw");
    services.setup_cuda_dlls();
    std::string pose;
    if (section.contains("accel") && section.at("accel").is_object() &&
        section.at("accel").contains("pose_model")) {
      // A string is taken as it is, since dump() would add quotes. Other values become their JSON
      // text, so 3 gives "3"; null or a missing key leaves pose empty.
      const ojson& v = section.at("accel").at("pose_model");
      if (!v.is_null()) pose = v.is_string() ? v.get<std::string>() : v.dump();
    }
    services.build_wrapper(WholeBodyOptions{section.text("mode"), section.text("backend"),
                                            section.text("device"), pose},
                           rtmw);
    services.ensure_matte(section.at("matte"), cfg.install_paths().downloaded_models);
    state.finish_ok();
    log()->info("RTMW models downloaded");
  } catch (const std::exception& e) {
    // The error is stored before end(), so a poll that finds running false also finds the reason.
    state.finish_failed(e.what());
    log()->error("RTMW download failed: {}", e.what());
  }
  state.end();
}

web::Routes rtmw_routes(const std::shared_ptr<AppContext>& ctx, std::shared_ptr<RtmwState> state,
                        RtmwJobServices services) {
  web::Routes routes;
  // Shared ownership lets the detached thread go on using the services after the handler has
  // returned, and even after the routes are gone.
  auto shared = std::make_shared<RtmwJobServices>(std::move(services));
  routes.add(route::kRtmwDownload, [ctx, state, shared](web::Request&) -> web::Task<web::Response> {
    // Claimed before the thread exists, so a poll straight after the reply already shows the job
    // as running. A repeated press gets a success reply marked "already" and starts nothing.
    if (!state->begin()) {
      co_return json_response(ojson{{"ok", true}, {"already", true}});
    }
    auto cfg = ctx->cfg;
    try {
      shared->start_thread([state, shared, cfg] { run_rtmw_job(*state, *shared, *cfg); }).detach();
    } catch (const std::exception& e) {
      // No job runs: the record must not claim one.
      const std::string text = std::string("could not start the download thread: ") + e.what();
      state->finish_failed(text);
      // Without this the record would stay claimed and every later download request would be
      // answered with "already".
      state->end();
      log()->error("RTMW download failed: {}", text);
      co_return json_response(ojson{{"ok", false}, {"error", text}}, 500);
    }
    co_return json_response(ojson{{"ok", true}, {"started", true}});
  });
  routes.add(route::kRtmwStatus, [state](web::Request&) -> web::Task<web::Response> {
    co_return json_response(state->snapshot());
  });
  return routes;
}

}  // namespace edge
