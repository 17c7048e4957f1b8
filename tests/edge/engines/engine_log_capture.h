// Records what one module's logger writes while a test runs.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "edge/core/logging.h"

namespace edge::testing {

// Attaches a private sink to one named logger for the life of the object, so a test can compare
// exactly what was written. The constructor saves the logger's level and lowers it to debug; the
// destructor takes the sink off and puts the level back. Each message passes through Sink into a
// list, which lines() copies and messages() filters by level.
class EngineLogCapture {
 public:
  explicit EngineLogCapture(const std::string& logger_name)
      : _logger(get_logger(logger_name)), _sink(std::make_shared<Sink>()) {
    _old_level = _logger->level();
    _logger->set_level(spdlog::level::debug);
    _logger->sinks().push_back(_sink);
  }
  ~EngineLogCapture() {
    auto& sinks = _logger->sinks();
    std::erase(sinks, _sink);
    _logger->set_level(_old_level);
  }
  EngineLogCapture(const EngineLogCapture&) = delete;
  EngineLogCapture& operator=(const EngineLogCapture&) = delete;

  // The messages, each as "LEVEL: text".
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(_sink->mu);
    return _sink->lines;
  }
  // The messages of one level ("INFO", "DEBUG", "WARNING"), text only.
  std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> out;
    const std::string prefix = level + ": ";
    for (const std::string& l : lines()) {
      // rfind from position 0 matches only at the start, so a level name inside the text does not
      // count.
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_sink->mu);
    _sink->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // The list is also read from outside base_sink, whose own mutex guards only the logging side,
    // so it needs a lock that both sides take.
    std::mutex mu;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const char* level = msg.level == spdlog::level::debug  ? "DEBUG"
                          : msg.level == spdlog::level::warn ? "WARNING"
                          : msg.level == spdlog::level::err  ? "ERROR"
                                                             : "INFO";
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(std::string(level) + ": " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<Sink> _sink;
  spdlog::level::level_enum _old_level;
};

}  // namespace edge::testing
