/*
 * Runs a body on a named thread and logs an exception that escapes it, which would otherwise end
 * the whole process.
 */
#include "edge/media/media_thread.h"

#include <exception>
#include <utility>

#include "edge/core/logging.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace edge::media_internal {

std::thread start_named_thread(const std::string& name, const std::string& logger,
                               std::function<void()> body) {
  return std::thread([name, logger, body = std::move(body)] {
#ifndef _WIN32
    // Linux allows 16 bytes with the terminator and refuses longer names instead of shortening
    // them.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
    try {
      body();
    } catch (const std::exception& e) {
      get_logger(logger)->error("THREAD DIED: {}\n{}", name, e.what());
    } catch (...) {
      get_logger(logger)->error("THREAD DIED: {}\n{}", name, "unknown error");
    }
  });
}

}  // namespace edge::media_internal
