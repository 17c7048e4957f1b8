// The updater's system calls on Windows: the running check through
// OpenProcess and GetExitCodeProcess, the installer through CreateProcessW,
// the restart with CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW (process_win32.cpp).
#include <windows.h>

#include <ctime>

#include "edge/ops/updater.h"

namespace edge {

namespace fs = std::filesystem;

UpdaterSystem platform_updater_system() {
  UpdaterSystem sys;
  sys.process_is_running = [](long pid) { return process_is_running(pid); };
  sys.sleep_one_second = [] { ::Sleep(1000); };
  sys.make_runnable = [](const fs::path&) {};
  sys.run = [](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return run_process(argv, limit);
  };
  sys.start_app = [](const fs::path& app) { spawn_detached({utf8_path(app)}, app.parent_path()); };
  sys.now = [] { return std::chrono::system_clock::now(); };
  sys.local_stamp = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_s(&local, &tt);
    char buffer[32];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
  };
  return sys;
}

}  // namespace edge
