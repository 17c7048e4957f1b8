// The content page published to other software on the same machine as a
// Spout texture: one offscreen quillmote-shell process that loads the public
// page and hands every frame to a Spout sender. This object starts, restarts
// and stops that process to match the output settings, reads its output on a
// thread of its own ("spout-shell-log") to learn the frame rate and any
// problem, and reports both to the Output page.
//
// Spout is a Windows texture share; elsewhere the object reports itself
// unavailable and never starts anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "edge/core/json_io.h"

namespace edge {

// The Spout sender name handed to the shell.
inline constexpr const char* SENDER_NAME = "Quillmote";

// Where the shell is and how long a stop waits for it.
struct SpoutShell {
  std::optional<std::filesystem::path> exe;    // none: no shell on this system
  std::optional<std::filesystem::path> cache;  // the shell's root cache folder
  // Placed after the command line's own options (tests: "--shot" lets the
  // Linux shell render offscreen without a Spout sender).
  std::vector<std::string> extra_args;
  double stop_timeout_s = 5.0;
  // shell_exe and shell_cache of the installation.
  static SpoutShell from_install();
};

class SpoutOutput {
 public:
  // The installation's shell; starts nothing.
  SpoutOutput();
  explicit SpoutOutput(SpoutShell shell);
  // Stops the shell and waits for the reader threads.
  ~SpoutOutput();
  SpoutOutput(const SpoutOutput&) = delete;
  SpoutOutput& operator=(const SpoutOutput&) = delete;

  // True when this system has a shell to start (it is not checked to exist).
  bool available() const { return _shell.exe.has_value(); }
  // A shell was started and has not exited.
  bool running() const;
  // Makes the shell match the settings: stops it when disabled, leaves a
  // running shell with the same three values alone, restarts it otherwise
  // (also one that ended by itself). Every failure of `start` passes on.
  // Where Spout is not available nothing starts or stops; enabling it then
  // only records why in "spout_error".
  void apply(bool enabled, const std::string& url, const std::string& size, int fps);
  // Starts a shell; only `apply` calls it, after `stop`. FileError
  // "quillmote-shell not found at <path>. From source, run
  // tools\build_shell first."; ValueError for a size that is not
  // <width>x<height>; the system's error when the cache folder or the
  // process cannot be made.
  void start(const std::string& url, const std::string& size, int fps);
  // Ends the current shell: terminate, up to `stop_timeout_s` for it to end,
  // then kill without waiting again. Logs "Spout output stopped" when there
  // was a shell.
  void stop();
  // {"spout_available", "spout_running", "spout_fps", "spout_error"}.
  ojson stats() const;
  // Records a failure of `apply` seen by its caller (the factory's apply_spout).
  void set_error(const std::string& text);

  // The reader's step for one output line of the current shell (tests).
  void handle_line(const std::string& raw);
  // The current shell's process id, or -1 (tests).
  int pid() const;
  // "stats" events taken since the last start (tests).
  long long stats_events() const;

 private:
  struct ShellRun;
  using Args = std::tuple<std::string, std::string, int>;

  void pump(ShellRun* run);
  void ended(const ShellRun* run, int exit_code);
  void join_finished_runs(bool all);

  SpoutShell _shell;
  // Event-loop side only.
  std::shared_ptr<ShellRun> _proc;
  std::optional<Args> _args;
  std::uint64_t _next_run = 1;
  std::vector<std::shared_ptr<ShellRun>> _runs;  // reader threads not yet joined
  // Shared with the reader threads: which run is current (0: none) and what
  // the readers report.
  mutable std::mutex _mutex;
  std::uint64_t _current_run = 0;
  std::optional<long long> _fps;
  std::optional<std::string> _error;
  long long _stats_events = 0;
};

// The factory's apply step: reads spout_enabled, spout_size and spout_fps
// from the `output` section and applies them with `url`; a failure is
// recorded as the output's error and passed on unchanged.
void apply_spout_settings(SpoutOutput& spout, const ojson& output, const std::string& url);

}  // namespace edge
