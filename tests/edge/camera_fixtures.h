// Small fixtures shared by the camera-device tests: a temp folder per test
// and a capture of one module logger's records.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "edge/logging.h"

namespace edge::testing {

// A fresh folder, removed with everything in it when the test ends.
class TempDir {
 public:
  // The test's name makes a leftover folder easy to trace, and two random numbers keep repeated or
  // parallel runs apart. Outside a running test there is no test info, and the name falls back to
  // "test".
  TempDir() {
    std::random_device rd;
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("qm_") + (info ? info->name() : "test") + "_" +
                       std::to_string(rd()) + std::to_string(rd());
    _path = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(_path);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the whole test program.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::string& rel) const { return _path / rel; }

 private:
  std::filesystem::path _path;
};

// Makes missing parent folders and replaces earlier content. Binary mode keeps "\n" from becoming
// "\r\n" on Windows.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Returns the bytes unchanged; a file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects "LEVEL: message" lines of one logger while it lives.
class LogCapture {
 public:
  // The sink is added beside the logger's existing ones, which go on receiving records. Records
  // below the logger's level do not reach it.
  explicit LogCapture(const std::string& logger) : _logger(get_logger(logger)) {
    _sink = std::make_shared<Sink>();
    _logger->sinks().push_back(_sink);
  }
  // Takes out this capture's sink alone, found by pointer, so other captures on the same logger
  // stay attached.
  ~LogCapture() {
    auto& sinks = _logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads log.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(_sink->lines_mutex);
    return _sink->lines;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_sink->lines_mutex);
    _sink->lines.clear();
  }

 private:
  // The base class holds its own mutex while sink_it_ runs, but lines() and clear() do not take
  // that one. The second mutex is what protects the vector between them.
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const char* level = msg.level == spdlog::level::warn   ? "WARNING"
                          : msg.level == spdlog::level::err  ? "ERROR"
                          : msg.level == spdlog::level::info ? "INFO"
                                                             : "DEBUG";
      std::lock_guard<std::mutex> lock(lines_mutex);
      // The payload is a view without a closing NUL, so its length must be passed along.
      lines.push_back(std::string(level) + ": " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    // The base class requires this method; lines held in memory need no flushing.
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<Sink> _sink;
};

}  // namespace edge::testing
