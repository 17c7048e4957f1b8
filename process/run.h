// Programs run without an event loop: one run to its end with its output
// captured and a time limit, one started to outlive us, and the question
// whether a process id still runs. Programs are always started from an
// argument vector, never through a command interpreter.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace process {

struct ProcessResult {
  // The exit status; minus the signal number for a process a signal ended.
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The program could not be started: not found, or not executable.
class ProcessStartError : public std::runtime_error {
 public:
  ProcessStartError(const std::string& message, int error_number)
      : std::runtime_error(message), _error_number(error_number) {}
  int error_number() const { return _error_number; }

 private:
  int _error_number;
};

// The program outlived its limit and was killed.
class ProcessTimeout : public std::runtime_error {
 public:
  ProcessTimeout(const std::string& message, std::chrono::milliseconds limit)
      : std::runtime_error(message), _limit(limit) {}
  std::chrono::milliseconds limit() const { return _limit; }

 private:
  std::chrono::milliseconds _limit;
};

struct RunOptions {
  // Where a program named without a folder is looked for, in the form of
  // PATH; the process's own PATH when none.
  std::optional<std::string> search_path;
  // Indices into the argument vector of values that no error text may show
  // (a network key): they read "********" there.
  std::vector<std::size_t> secret_args;
};

// Runs `argv` (argv[0] the program) with standard input on the null device,
// its standard output and error captured, and waits at most `limit`. When the
// limit passes the program (and every process of its group) is killed and
// ProcessTimeout "Command '<args>' timed out after <n> seconds" is thrown.
// ProcessStartError when it cannot be started. On Windows the child opens no
// console window.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const RunOptions& options = {});

// Starts `argv` so that it outlives this process and this process keeps no
// hold on it: a process group (on Linux a session) of its own, the standard
// streams on the null device, no inherited handles, `working_dir` as its
// folder; on Windows with CREATE_NO_WINDOW and CREATE_NEW_PROCESS_GROUP.
// Returns its process id; ProcessStartError when it cannot be started.
long spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                    const std::optional<std::string>& search_path = std::nullopt);

// True while the process with that id has not ended (a process that cannot
// be asked about counts as ended).
bool process_is_running(long pid);

// "Command 'a b' timed out after 5 seconds", the secret arguments masked.
std::string timeout_message(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            const std::vector<std::size_t>& secret_args);

// The file name of an executable of this platform ("Quillmote" here,
// "Quillmote.exe" on Windows).
std::string executable_name(const std::string& stem);

}  // namespace process
