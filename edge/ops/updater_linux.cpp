/*
 * Fills an UpdaterSystem with Linux versions of the updater's system calls, so that its caller
 * reaches processes, file permissions and clocks only through these callbacks.
 */
#include <ctime>
#include <thread>

#include "edge/ops/updater.h"

namespace edge {

namespace fs = std::filesystem;

UpdaterSystem platform_updater_system() {
  UpdaterSystem sys;
  sys.process_is_running = [](long pid) { return process_is_running(pid); };
  sys.sleep_one_second = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  // A downloaded file carries no execute bit; the installer has been
  // verified by the main program before the hand-over.
  sys.make_runnable = [](const fs::path& installer) {
    // `add` keeps the permission bits already set; a plain replace would leave owner-execute
    // alone. With no error_code passed, a failure throws.
    fs::permissions(installer, fs::perms::owner_exec, fs::perm_options::add);
  };
  sys.run = [](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return run_process(argv, limit);
  };
  sys.start_app = [](const fs::path& app) { spawn_detached({utf8_path(app)}, app.parent_path()); };
  sys.now = [] { return std::chrono::system_clock::now(); };
  sys.local_stamp = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&tt, &local);
    char buffer[32];
    // The format gives 19 characters for a four-digit year, well inside 32; n excludes the
    // terminator.
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
  };
  return sys;
}

}  // namespace edge
