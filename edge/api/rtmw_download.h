// The GPU-stack download: one background job "RtmwDownload" that fetches the
// whole-body backend's libraries (when they cannot be loaded yet) and its
// model weights, and the job record that the status route reports. The
// record is shared by the event loop and the job's thread under one short
// lock, so a poll never sees half an update.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/gpu/rtmw_install.h"
#include "edge/gpu/whole_body_model.h"
#include "web/app.h"

namespace edge {

struct AppContext;

// What the job uses of the GPU backend and the matting model.
struct RtmwJobServices {
  std::function<bool()> activate;
  std::function<bool()> libraries_present;
  // The installer's options for the live rtmw section (its package index).
  std::function<InstallOptions(const ojson& rtmw)> install_options;
  std::function<void(const std::filesystem::path& target, const InstallProgress& progress,
                     const InstallOptions& options)>
      install;
  std::function<void()> load_wrapper;
  std::function<void()> setup_cuda_dlls;
  // Builds (and drops) the whole-body wrapper, fetching its checkpoints.
  std::function<void(const WholeBodyOptions& options, const ojson& rtmw)> build_wrapper;
  // Makes sure the matting model file is in `models_dir`.
  std::function<void(const ojson& matte, const std::filesystem::path& models_dir)> ensure_matte;
  // Starts the job's thread; throws when no thread can be started.
  std::function<std::thread(std::function<void()> body)> start_thread;

  // The process's GPU runtime, installer and matting model.
  static RtmwJobServices product();
};

// The job record `rtmw_state`.
class RtmwState {
 public:
  // {"running", "done", "error", "step", "index", "total"}.
  ojson snapshot() const;
  // Checks `running` and, when it is false, resets the record for a new job
  // (running, step "starting"); false when a job is already running.
  bool begin();
  void progress(const std::string& step, int index, int total);
  void finish_ok();
  void finish_failed(const std::string& error);
  // The job's very last action.
  void end();

 private:
  mutable std::mutex _mutex;
  bool _running = false;
  bool _done = false;
  std::optional<std::string> _error;
  std::string _step;
  int _index = 0;
  int _total = 0;
};

// Runs one job to its end on the calling thread (the job's thread).
void run_rtmw_job(RtmwState& state, const RtmwJobServices& services, const EdgeConfig& cfg);

// POST /api/models/rtmw/download, GET /api/models/rtmw/status.
web::Routes rtmw_routes(const std::shared_ptr<AppContext>& ctx, std::shared_ptr<RtmwState> state,
                        RtmwJobServices services);

}  // namespace edge
