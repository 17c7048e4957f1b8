// Child processes started from an argument vector (never through a command
// interpreter), with the pipes the caller asks for, reaped as soon as they
// end. A ChildProcess that is destroyed while its process still runs kills
// and reaps it, so no process outlives its handle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/async.h"
#include "process/stream.h"

namespace process {

struct SpawnOptions {
  // argv[0] is the program's path; it is not looked up on PATH.
  std::vector<std::string> argv;
  // The working folder; empty keeps the caller's.
  std::string cwd;
  bool stdin_pipe = false;    // the child's standard input comes from us
  bool stdout_pipe = false;   // the child's standard output comes to us
  bool merge_stderr = false;  // standard error joins the standard output pipe
  // The DevTools pipe pair: the child reads commands on fd 3 and writes
  // replies on fd 4 (Linux only).
  bool devtools_pipe = false;
  // Without pipes of their own, standard output and error go to this file
  // (appended; "/dev/null" discards them); empty keeps the caller's.
  std::string output_file;
  // Windows: start a console program without a console window.
  bool no_window = false;
};

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
 public:
  // Throws std::system_error when the program cannot be started.
  static std::shared_ptr<ChildProcess> spawn(asio::any_io_executor ex, const SpawnOptions& options);
  virtual ~ChildProcess() = default;

  virtual int pid() const = 0;
  virtual bool running() const = 0;
  // The exit status once the process was reaped: the exit code, or minus the
  // signal number for a process that a signal ended.
  virtual std::optional<int> exit_code() const = 0;
  // Waits until the process has ended; none when `timeout` passed first.
  virtual asio::awaitable<std::optional<int>> wait(Clock::duration timeout = kForever) = 0;
  // Asks the process to end (SIGTERM); kill() ends it at once.
  virtual void terminate() = 0;
  virtual void kill() = 0;

  // The pipes asked for in SpawnOptions, or null.
  virtual std::shared_ptr<Stream> stdin_stream() const = 0;
  virtual std::shared_ptr<Stream> stdout_stream() const = 0;
  virtual std::shared_ptr<Stream> devtools_in() const = 0;   // we write commands
  virtual std::shared_ptr<Stream> devtools_out() const = 0;  // we read replies
};

}  // namespace process
