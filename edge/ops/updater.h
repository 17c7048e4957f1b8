// The updater program QuillmoteUpdater: waits for the main program's process
// to end, runs the downloaded installer silently, removes it, writes its log
// and its outcome report, and starts the main program again, after a failure
// too. The operating-system calls come in through UpdaterSystem, so that the
// steps run the same against the real system and in tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/errors.h"
#include "process/run.h"

namespace edge {

inline constexpr const char* LOG_NAME = "update.log";
inline constexpr const char* REPORT_NAME = "last_update_report.json";
inline constexpr int WAIT_FOR_EXIT_SECONDS = 60;
inline constexpr int INSTALL_TIMEOUT_SECONDS = 600;

// Anything that stops an update; the main program is started again after it.
class UpdateFailed : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct UpdaterOptions {
  std::filesystem::path installer;
  long wait_for = 0;
  std::filesystem::path app;
  std::filesystem::path data_dir;
  std::string from_version = "unknown";
  std::string to_version = "unknown";
};

// The command line read: the options, or the exit status with the text for
// standard output (help, 0) or standard error (usage and error, 2).
struct UpdaterCommandLine {
  std::optional<UpdaterOptions> options;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// `args` without the program name.
UpdaterCommandLine parse_updater_command_line(const std::vector<std::string>& args);

struct UpdaterSystem {
  std::function<bool(long pid)> process_is_running;
  std::function<void()> sleep_one_second;
  // Makes the installer file runnable where the platform needs it.
  std::function<void(const std::filesystem::path& installer)> make_runnable;
  std::function<process::ProcessResult(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit)>
      run;
  // Starts the program detached in its own folder; throws with the system's
  // error text when it cannot.
  std::function<void(const std::filesystem::path& app)> start_app;
  std::function<std::chrono::system_clock::time_point()> now;
  // The local time as "%Y-%m-%d %H:%M:%S".
  std::function<std::string(std::chrono::system_clock::time_point)> local_stamp;
};

// The real operating system.
UpdaterSystem platform_updater_system();

// <data dir>/logs/update.log and <parent of data dir>/updates/last_update_report.json.
std::filesystem::path update_log_path(const std::filesystem::path& data_dir);
std::filesystem::path update_report_path(const std::filesystem::path& data_dir);

// One log line "<local stamp>  <message>\r\n"; file errors are ignored.
void update_log(UpdaterSystem& sys, const std::filesystem::path& log_path,
                const std::string& message);
// The outcome report; `failed_step` none for an update that completed. File
// errors are ignored.
void write_update_report(UpdaterSystem& sys, const std::filesystem::path& report_path,
                         const std::string& status, const std::optional<std::string>& failed_step,
                         const std::string& from_version, const std::string& to_version);

void wait_for_app_to_exit(UpdaterSystem& sys, long pid, const std::filesystem::path& log_path);
void run_installer(UpdaterSystem& sys, const std::filesystem::path& installer,
                   const std::filesystem::path& log_path);
void start_app(UpdaterSystem& sys, const std::filesystem::path& app,
               const std::filesystem::path& log_path);

// The steps after the command line; the exit status (0 done, 1 failed).
int run_update(const UpdaterOptions& options, UpdaterSystem& sys);

// The program: the command line, then the steps on the real system.
int updater_main(int argc, char** argv);

}  // namespace edge
