// Watching the process that started the shell: when it ends, the shell quits.
#pragma once

#include <cstdint>
#include <functional>

namespace shell {

// Starts a thread that waits for process `pid` to end, then writes
// "parent pid %lu exited; shutting down" to standard error and calls
// `on_exit`. When the process cannot be opened it writes "cannot open parent
// pid %lu (error %lu); not watching it" and returns false.
bool watch_parent_process(std::uint32_t pid, std::function<void()> on_exit);

}  // namespace shell
