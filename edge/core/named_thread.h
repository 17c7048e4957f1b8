// Named threads whose body is wrapped once: an exception that escapes it is
// logged as "THREAD DIED: <name>\n<kind>: <text>" on the owner's logger and
// ends that thread only.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace edge {

// Starts `body` on a new thread named `name` (the OS name cut to 15 bytes);
// a death is logged under `logger`.
std::thread start_named_thread(const std::string& name, std::function<void()> body,
                               const std::string& logger = "edge.pipeline");

// Names the calling thread (for logs and the OS).
void set_current_thread_name(const std::string& name);
// The name given to the calling thread, "?" for one never named.
const std::string& current_thread_name();

// "RuntimeError: text" for the exception `e` (the error kind without its
// namespace, then its message); "unknown error" for something not derived
// from std::exception.
std::string describe_exception(const std::exception_ptr& e);

// The exception's own message (what()), "unknown error" otherwise.
std::string exception_message(const std::exception_ptr& e);

// Logs "THREAD DIED: <name>\n<description>" at error level under `logger`.
void log_thread_death(const std::string& name, const std::exception_ptr& e,
                      const std::string& logger = "edge.pipeline");

}  // namespace edge
