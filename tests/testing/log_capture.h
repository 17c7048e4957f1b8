// Captures the lines of one named logger while in scope: "LEVEL message" at
// debug level by default, or as a format asks.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "edge/core/logging.h"

namespace edge::testing {

// Adds a sink of its own to a named logger for the life of the capture and keeps each record as
// one line of text. The constructor saves the logger's level and may change it; the destructor
// removes the sink and puts the level back. Tests read copies of the lines, so logging can go on
// while they compare.
struct LogFormat {
  const char* separator = " ";  // between the level name and the message
  bool debug = true;            // lower the logger to debug while capturing
};

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name, LogFormat format = {})
      : _logger(edge::get_logger(logger_name)) {
    _sink = std::make_shared<Sink>();
    // Set before the sink is attached, since records may arrive from then on.
    _sink->separator = format.separator;
    _old_level = _logger->level();
    if (format.debug) _logger->set_level(spdlog::level::debug);
    _logger->sinks().push_back(_sink);
  }
  ~LogCapture() {
    auto& sinks = _logger->sinks();
    // Removes just this capture's sink, by pointer, so other sinks stay attached.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
    _logger->set_level(_old_level);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(_sink->lines_mutex);
    return _sink->lines;
  }
  int count(const std::string& line) const {
    auto l = lines();
    // Compares whole lines, level name and separator included; part of a message does not match.
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }
  bool has(const std::string& line) const { return count(line) > 0; }
  void clear() {
    std::lock_guard<std::mutex> lock(_sink->lines_mutex);
    _sink->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // Indexed by spdlog's level number, with trace shown as DEBUG: a warning (3) with the text
      // "low" becomes "WARNING low" with the default separator.
      static const char* names[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", ""};
      std::lock_guard<std::mutex> lock(lines_mutex);
      lines.push_back(std::string(names[msg.level]) + separator +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::string separator;
  };
  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<Sink> _sink;
  spdlog::level::level_enum _old_level;
};

}  // namespace edge::testing
