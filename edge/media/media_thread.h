// The threads of the media outputs: named as the logs and the system's
// thread list show them, with one wrapper around each body so that an
// escaping error is logged and ends only that thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace edge::media_internal {

// Starts `body` on a new thread called `name` (the OS name is cut to 15
// bytes). An exception that escapes `body` is logged at error level under
// `logger` as "THREAD DIED: <name>\n<what>".
std::thread start_named_thread(const std::string& name, const std::string& logger,
                               std::function<void()> body);

}  // namespace edge::media_internal
