/*
 * Waits for another process to end on a detached thread and then runs a callback, so the caller is
 * not blocked.
 */
#include <windows.h>

#include <cstdio>
#include <thread>

#include "shell/parent_watch.h"

namespace shell {

bool watch_parent_process(std::uint32_t pid, std::function<void()> on_exit) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) {
    std::fprintf(stderr, "cannot open parent pid %lu (error %lu); not watching it\n",
                 static_cast<unsigned long>(pid), static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // The thread outlives this call, so it owns the handle and the callback; on_exit runs on this
  // thread, not the caller's.
  std::thread([process, pid, on_exit = std::move(on_exit)] {
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    std::fprintf(stderr, "parent pid %lu exited; shutting down\n", static_cast<unsigned long>(pid));
    on_exit();
  }).detach();
  return true;
}

}  // namespace shell
