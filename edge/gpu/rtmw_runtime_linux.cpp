// The library-path shim and the process runner on Linux.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "edge/gpu/rtmw_runtime_internal.h"

extern char** environ;

namespace edge {

namespace fs = std::filesystem;

namespace {

// Linux has no DLL directories: the libraries are loaded by full path from
// the shim's search folders.
class LinuxLibraryShim : public ProcessLibraryShim {
 public:
  void add_dll_directory(const fs::path&) override {}
};

class LinuxProcessRunner : public ProcessRunner {
 public:
  ProcessOutcome run(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout) override {
    ProcessOutcome out;
    if (argv.empty()) return out;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
      ::close(pipe_fds[0]);
      return out;
    }
    out.started = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        out.timed_out = true;
        break;
      }
      pollfd pfd{pipe_fds[0], POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.stdout_text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (out.timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }
};

}  // namespace

void set_process_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::shared_ptr<LibraryShim> platform_library_shim() {
  static const auto shim = std::make_shared<LinuxLibraryShim>();
  return shim;
}

std::shared_ptr<ProcessRunner> platform_process_runner() {
  return std::make_shared<LinuxProcessRunner>();
}

const char* path_list_separator() { return ":"; }

}  // namespace edge
