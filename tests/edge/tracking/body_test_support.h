// Helpers shared by the body, face and 3-D solve tests: a capturing sink on a
// module's logger.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/core/logging.h"

namespace edge::body_test {

// Collects "LEVEL|message" lines of one logger while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name)
      : _logger(get_logger(logger_name)),
        _sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    _sink->set_pattern("%l|%v");
    _logger->sinks().push_back(_sink);
  }
  ~LogCapture() {
    auto& sinks = _logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> all = _sink->last_formatted();
    all.erase(all.begin(), all.begin() + static_cast<long>(std::min(_skip, all.size())));
    for (std::string& line : all) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return all;
  }
  void clear() { _skip = _sink->last_formatted().size(); }

 private:
  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink;
  std::size_t _skip = 0;
};

// A model bundle under the repo's models folder ("" when it is not there).
inline std::string model_file(const std::string& name) {
  const std::filesystem::path p = std::filesystem::path(QM_SOURCE_DIR) / "models" / name;
  return std::filesystem::exists(p) ? p.string() : std::string();
}

inline std::string models_dir() { return std::string(QM_SOURCE_DIR) + "/models"; }
inline std::string testdata_dir() { return std::string(QM_SHARED_DIR) + "/testdata"; }

inline ojson read_json_file(const std::string& path) {
  std::ifstream in(path);
  return in.good() ? ojson::parse(in) : ojson();
}

}  // namespace edge::body_test
