#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdlib>
#include <system_error>

#include "process/child.h"

extern char** environ;

namespace process {

namespace {

std::system_error os_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

// A descriptor closed when the holder goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

std::pair<Fd, Fd> new_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, "pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

// A copy above the standard and DevTools descriptors, so that placing one
// descriptor into the child's fd 0..4 never overwrites another one first.
Fd lift(const Fd& f) {
  int high = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 10);
  if (high < 0) throw os_error(errno, "fcntl");
  return Fd(high);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

class PosixChild : public ChildProcess {
 public:
  PosixChild(asio::any_io_executor ex, pid_t pid, int pidfd)
      : _ex(ex), _pid(pid), _pidfd(ex), _exited(ex) {
    if (pidfd >= 0) _pidfd.assign(pidfd);
  }

  ~PosixChild() override {
    if (!_status) {
      ::kill(_pid, SIGKILL);
      int status = 0;
      while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    boost::system::error_code ec;
    _pidfd.close(ec);
  }

  void watch() {
    if (!_pidfd.is_open()) {
      poll_exit();
      return;
    }
    std::weak_ptr<ChildProcess> weak = weak_from_this();
    _pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                      [weak](const boost::system::error_code& ec) {
                        if (ec) return;
                        auto self = weak.lock();
                        if (self) static_cast<PosixChild*>(self.get())->reap();
                      });
  }

  int pid() const override { return _pid; }
  bool running() const override { return !_status.has_value(); }
  std::optional<int> exit_code() const override { return _status; }

  asio::awaitable<std::optional<int>> wait(Clock::duration timeout) override {
    auto self = shared_from_this();
    if (!_status) co_await _exited.wait(timeout);
    co_return _status;
  }

  void terminate() override {
    if (!_status) ::kill(_pid, SIGTERM);
  }
  void kill() override {
    if (!_status) ::kill(_pid, SIGKILL);
  }

  std::shared_ptr<Stream> stdin_stream() const override { return _stdin; }
  std::shared_ptr<Stream> stdout_stream() const override { return _stdout; }
  std::shared_ptr<Stream> devtools_in() const override { return _dt_in; }
  std::shared_ptr<Stream> devtools_out() const override { return _dt_out; }

  std::shared_ptr<Stream> _stdin, _stdout, _dt_in, _dt_out;

 private:
  void reap() {
    int status = 0;
    pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
      _status = decode_status(status);
      _exited.set();
      boost::system::error_code ec;
      _pidfd.close(ec);
    } else if (r < 0 && errno == ECHILD) {
      _status = -1;
      _exited.set();
    } else {
      watch();
    }
  }

  // Without pidfd (an old kernel) the exit is polled every 50 ms.
  void poll_exit() {
    auto timer = std::make_shared<asio::steady_timer>(_ex, std::chrono::milliseconds(50));
    std::weak_ptr<ChildProcess> weak = weak_from_this();
    timer->async_wait([weak, timer](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      auto* me = static_cast<PosixChild*>(self.get());
      int status = 0;
      pid_t r = ::waitpid(me->_pid, &status, WNOHANG);
      if (r == me->_pid || (r < 0 && errno == ECHILD)) {
        me->_status = r == me->_pid ? decode_status(status) : -1;
        me->_exited.set();
      } else {
        me->poll_exit();
      }
    });
  }

  asio::any_io_executor _ex;
  pid_t _pid;
  asio::posix::stream_descriptor _pidfd;
  Event _exited;
  std::optional<int> _status;
};

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(asio::any_io_executor ex,
                                                  const SpawnOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("spawn: empty argument vector");
  // Make sure SIGPIPE is ignored before any pipe to the child exists.
  make_pipe(ex);

  Fd in_r, in_w, out_r, out_w, dt_in_r, dt_in_w, dt_out_r, dt_out_w;
  if (options.stdin_pipe) std::tie(in_r, in_w) = new_pipe();
  if (options.stdout_pipe) std::tie(out_r, out_w) = new_pipe();
  if (options.devtools_pipe) {
    std::tie(dt_in_r, dt_in_w) = new_pipe();
    std::tie(dt_out_r, dt_out_w) = new_pipe();
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { ::posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};

  std::vector<Fd> lifted;
  auto place = [&](const Fd& from, int child_fd) {
    lifted.push_back(lift(from));
    ::posix_spawn_file_actions_adddup2(&actions, lifted.back().fd, child_fd);
  };
  if (options.stdin_pipe) place(in_r, 0);
  if (options.stdout_pipe) {
    place(out_w, 1);
    if (options.merge_stderr) place(out_w, 2);
  }
  if (options.devtools_pipe) {
    place(dt_in_r, 3);
    place(dt_out_w, 4);
  }
  if (!options.output_file.empty()) {
    if (!options.stdout_pipe) {
      ::posix_spawn_file_actions_addopen(&actions, 1, options.output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    if (!options.stdout_pipe || !options.merge_stderr) {
      ::posix_spawn_file_actions_addopen(&actions, 2, options.output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
  }
  if (!options.cwd.empty()) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    ::posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
#endif
  }

  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { ::posix_spawnattr_destroy(a); }
  } attr_guard{&attr};
  // The child starts with default signal handling (we ignore SIGPIPE) and an
  // empty signal mask.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  if (rc != 0) throw os_error(rc, "cannot start " + options.argv[0]);

#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  int pidfd = -1;
#endif
  auto child = std::make_shared<PosixChild>(ex, pid, pidfd);
  if (options.stdin_pipe) child->_stdin = stream_from_native(ex, in_w.release());
  if (options.stdout_pipe) child->_stdout = stream_from_native(ex, out_r.release());
  if (options.devtools_pipe) {
    child->_dt_in = stream_from_native(ex, dt_in_w.release());
    child->_dt_out = stream_from_native(ex, dt_out_r.release());
  }
  child->watch();
  return child;
}

}  // namespace process
