/*
 * Waits for a process to end by polling a pidfd, which becomes readable at its exit, on a detached
 * thread that owns and closes the descriptor.
 */
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "shell/parent_watch.h"

namespace shell {

bool watch_parent_process(std::uint32_t pid, std::function<void()> on_exit) {
  int fd = -1;
#ifdef SYS_pidfd_open
  fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  // Lets the shared failure path below report a meaningful error number.
  errno = ENOSYS;
#endif
  if (fd < 0) {
    std::fprintf(stderr, "cannot open parent pid %lu (error %lu); not watching it\n",
                 static_cast<unsigned long>(pid), static_cast<unsigned long>(errno));
    return false;
  }
  std::thread([fd, pid, on_exit = std::move(on_exit)] {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    std::fprintf(stderr, "parent pid %lu exited; shutting down\n", static_cast<unsigned long>(pid));
    // Runs on the watching thread, so the callback must be callable from there.
    on_exit();
  }).detach();
  return true;
}

}  // namespace shell
