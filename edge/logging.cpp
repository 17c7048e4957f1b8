/*
 * Hands out spdlog loggers by name, creating each on first request at info level. The loggers made
 * here share one stderr sink, whose formatter prints the level names chosen by LevelNameFlag.
 */
#include "edge/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace edge {

namespace {

// Python-style level names in place of spdlog's own.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        name = "CRITICAL";
        break;
      default:
        break;
    }
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  // spdlog copies custom flags through this when it clones a formatter; the flag holds no state,
  // so a new one is equal.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::mutex g_mutex;

std::shared_ptr<spdlog::sinks::sink> console_sink() {
  // A function-local static is built once even when threads race to it.
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be added before the pattern is set, since set_pattern compiles the pattern
    // with the flags known by then.
    f->add_flag<LevelNameFlag>('L').set_pattern("%H:%M:%S [%n] %L: %v");
    s->set_formatter(std::move(f));
    return s;
  }();
  return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  // Held over both lookup and registration, because register_logger throws on a name that is
  // already taken.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, console_sink());
  logger->set_level(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace edge
