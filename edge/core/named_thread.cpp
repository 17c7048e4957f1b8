#include "edge/core/named_thread.h"

#include <cxxabi.h>
#ifdef __linux__
#include <pthread.h>
#endif

#include <cstdlib>
#include <memory>

#include "edge/core/logging.h"

namespace edge {

namespace {

thread_local std::string t_name = "?";

std::string demangled_current_type() {
  std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown error";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && name ? name.get() : type->name();
  const auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

}  // namespace

void set_current_thread_name(const std::string& name) {
  t_name = name;
#ifdef __linux__
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

const std::string& current_thread_name() { return t_name; }

std::string describe_exception(const std::exception_ptr& e) {
  if (!e) return "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return demangled_current_type() + ": " + ex.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string exception_message(const std::exception_ptr& e) {
  if (!e) return "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

void log_thread_death(const std::string& name, const std::exception_ptr& e,
                      const std::string& logger) {
  get_logger(logger)->error("THREAD DIED: {}\n{}", name, describe_exception(e));
}

std::thread start_named_thread(const std::string& name, std::function<void()> body,
                               const std::string& logger) {
  return std::thread([name, logger, body = std::move(body)] {
    set_current_thread_name(name);
    try {
      body();
    } catch (...) {
      log_thread_death(name, std::current_exception(), logger);
    }
  });
}

}  // namespace edge
