// The process layer on Linux: posix_spawn with pipes for captured runs, a
// double fork for programs that outlive us, procfs for the running check.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "process/find.h"
#include "process/run.h"

extern char** environ;

namespace process {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string start_error_text(const std::string& program, int error_number) {
  return "Cannot start " + program + ": " + std::strerror(error_number);
}

fs::path resolve_or_throw(const std::string& program, const std::optional<std::string>& search) {
  auto found = find_executable(program, search);
  if (!found) throw ProcessStartError(start_error_text(program, ENOENT), ENOENT);
  return *found;
}

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : _fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return _fd; }
  void reset(int fd = -1) {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
  }

 private:
  int _fd = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

std::vector<char*> c_argv(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.push_back(const_cast<char*>(program.c_str()));
  for (std::size_t i = 1; i < argv.size(); ++i) out.push_back(const_cast<char*>(argv[i].c_str()));
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Spawn attributes: a process group of the child's own (so that a kill on
// time-out takes its children too), default signal dispositions and an empty
// signal mask whatever this process has set.
class SpawnAttr {
 public:
  explicit SpawnAttr(short flags) {
    ::posix_spawnattr_init(&_attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&_attr, &all);
    ::posix_spawnattr_setsigmask(&_attr, &none);
    ::posix_spawnattr_setpgroup(&_attr, 0);
    ::posix_spawnattr_setflags(
        &_attr, flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&_attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &_attr; }

 private:
  posix_spawnattr_t _attr;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&_actions); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&_actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &_actions; }

 private:
  posix_spawn_file_actions_t _actions;
};

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_process: no program");
  const std::string program = resolve_or_throw(argv[0], options.search_path).string();
  Fd out_r, out_w, err_r, err_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_w.get(), 2);
  SpawnAttr attr(0);
  auto args = c_argv(program, argv);
  pid_t pid = 0;
  const auto deadline = Clock::now() + limit;
  int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) throw ProcessStartError(start_error_text(argv[0], rc), rc);
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  char buffer[8192];
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill_group(pid);
      throw ProcessTimeout(timeout_message(argv, limit, options.secret_args), limit);
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) {
      int e = errno;
      kill_group(pid);
      throw std::runtime_error(std::string("poll: ") + std::strerror(e));
    }
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Both streams closed; the program may still run for a moment (or keep
  // running with its streams closed): wait within the same limit.
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exit_code = decode_status(status);
      return result;
    }
    if (done < 0 && errno != EINTR)
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    if (Clock::now() >= deadline) {
      kill_group(pid);
      throw ProcessTimeout(timeout_message(argv, limit, options.secret_args), limit);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

long spawn_detached(const std::vector<std::string>& argv, const fs::path& working_dir,
                    const std::optional<std::string>& search_path) {
  if (argv.empty()) throw std::invalid_argument("spawn_detached: no program");
  const std::string program = resolve_or_throw(argv[0], search_path).string();
  const std::string dir = working_dir.string();
  auto args = c_argv(program, argv);
  // The report pipe: the grandchild's id, then errno when its exec fails;
  // end of file after the id means the exec went through.
  const long fd_limit =
      std::min<long>(::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024, 65536);
  Fd report_r, report_w;
  make_pipe(report_r, report_w);
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild > 0 ? 0 : 1);
    int id = ::getpid();
    (void)!::write(report_w.get(), &id, sizeof id);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // Nothing else of ours passes to the program.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    int e = 0;
    if (::chdir(dir.c_str()) != 0) {
      e = errno;
    } else {
      ::execve(program.c_str(), args.data(), environ);
      e = errno;
    }
    (void)!::write(report_w.get(), &e, sizeof e);
    ::_exit(127);
  }
  report_w.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int values[2] = {0, 0};
  std::size_t have = 0;
  char* bytes = reinterpret_cast<char*>(values);
  while (have < sizeof values) {
    ssize_t got = ::read(report_r.get(), bytes + have, sizeof values - have);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  if (have < sizeof(int)) throw ProcessStartError(start_error_text(argv[0], ECHILD), ECHILD);
  if (have >= sizeof values)
    throw ProcessStartError(start_error_text(argv[0], values[1]), values[1]);
  return values[0];
}

bool process_is_running(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A process that has ended but was not yet reaped by its parent still
  // answers the signal check: its state in procfs tells.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return !text.empty();
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

std::string executable_name(const std::string& stem) { return stem; }

}  // namespace process
