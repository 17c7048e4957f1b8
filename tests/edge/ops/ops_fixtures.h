// Fixtures of the operations tests: small shell scripts standing in for the
// outside programs, and waits for files other processes write.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "edge/core/logging.h"
#include "tests/testing/temp_folder.h"

namespace edge::testing {

// An executable /bin/sh script with `body` after the first line.
inline std::filesystem::path write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all |
                                      std::filesystem::perms::group_read |
                                      std::filesystem::perms::group_exec);
  return p;
}

inline bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(p);
}

// The lines of a text, without their line ends ("\n" or "\r\n").
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The messages one module's logger writes while it lives, as "LEVEL: text".
class OpsLogCapture {
 public:
  explicit OpsLogCapture(const std::string& logger_name)
      : _logger(get_logger(logger_name)), _sink(std::make_shared<Sink>()) {
    _logger->sinks().push_back(_sink);
  }
  ~OpsLogCapture() { std::erase(_logger->sinks(), _sink); }
  OpsLogCapture(const OpsLogCapture&) = delete;
  OpsLogCapture& operator=(const OpsLogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(_sink->mu);
    return _sink->lines;
  }
  std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex mu;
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
};

}  // namespace edge::testing
