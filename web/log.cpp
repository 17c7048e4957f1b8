/*
 * Passes each log line to the installed function, or to standard error while there is none. The
 * function sits in one process-wide state behind a mutex.
 */
#include "web/log.h"

#include <cstdio>
#include <mutex>

namespace web {

namespace {

struct LogState {
  std::mutex mutex;
  LogFunction fn;
};

LogState& state() {
  static LogState s;
  return s;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

void set_log_function(LogFunction fn) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().fn = std::move(fn);
}

void log(LogLevel level, const std::string& logger, const std::string& message) {
  LogFunction fn;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Copied under the lock and called after its release, so the function may itself log or
    // install another without a deadlock.
    fn = state().fn;
  }
  if (fn) {
    fn(level, logger, message);
    return;
  }
  std::fprintf(stderr, "[%s] %s: %s\n", logger.c_str(), level_name(level), message.c_str());
}

}  // namespace web
