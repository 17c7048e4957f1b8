#include "edge/core/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "edge/core/errors.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLogMaxBytes = 5242880;
constexpr int kLogBackups = 3;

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
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelNameFlag>('L').set_pattern("%H:%M:%S [%n] %L: %v");
  return f;
}

std::string os_error_text(int err, const fs::path& path) {
  return "[Errno " + std::to_string(err) + "] " +
         std::error_code(err, std::generic_category()).message() + ": '" + path.string() + "'";
}

class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(fs::path path, std::size_t max_bytes, int backups)
      : _path(std::move(path)), _max_bytes(max_bytes), _backups(backups) {
    open();
  }
  ~RotatingFileSink() override {
    if (_file) std::fclose(_file);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (_max_bytes > 0 && _size + line.size() >= _max_bytes) rollover();
    if (!_file) return;
    std::fwrite(line.data(), 1, line.size(), _file);
    std::fflush(_file);
    _size += line.size();
  }
  void flush_() override {
    if (_file) std::fflush(_file);
  }

 private:
  fs::path backup(int n) const {
    fs::path p = _path;
    p += "." + std::to_string(n);
    return p;
  }

  void open() {
    _file = std::fopen(_path.string().c_str(), "ab");
    if (!_file) {
      int err = errno;
      throw FileError(os_error_text(err, _path), std::error_code(err, std::generic_category()),
                      _path.string());
    }
    std::fseek(_file, 0, SEEK_END);
    long pos = std::ftell(_file);
    _size = pos > 0 ? static_cast<std::size_t>(pos) : 0;
  }

  // Errors while renaming are ignored: the current file goes on growing
  // rather than losing lines.
  void rollover() {
    std::fclose(_file);
    _file = nullptr;
    std::error_code ec;
    if (_backups > 0) {
      for (int i = _backups - 1; i >= 1; --i) {
        if (fs::exists(backup(i), ec)) {
          fs::remove(backup(i + 1), ec);
          fs::rename(backup(i), backup(i + 1), ec);
        }
      }
      fs::remove(backup(1), ec);
      fs::rename(_path, backup(1), ec);
    } else {
      fs::resize_file(_path, 0, ec);
    }
    try {
      open();
    } catch (const FileError&) {
      _file = nullptr;
    }
  }

  fs::path _path;
  std::size_t _max_bytes;
  int _backups;
  std::FILE* _file = nullptr;
  std::size_t _size = 0;
};

struct LoggingState {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> root = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(line_formatter());
    dist->add_sink(console);
    return dist;
  }();
  std::shared_ptr<spdlog::sinks::sink> file;
  spdlog::level::level_enum level = spdlog::level::info;
};

LoggingState& state() {
  static LoggingState s;
  return s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  LoggingState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s.root);
  logger->set_level(s.level);
  spdlog::register_logger(logger);
  return logger;
}

spdlog::level::level_enum level_from_name(const std::string& name) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "DEBUG") return spdlog::level::debug;
  if (upper == "INFO") return spdlog::level::info;
  if (upper == "WARNING" || upper == "WARN") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  if (upper == "CRITICAL" || upper == "FATAL") return spdlog::level::critical;
  if (upper == "NOTSET") return spdlog::level::trace;
  return spdlog::level::info;
}

std::shared_ptr<spdlog::sinks::sink> rotating_file_sink(const fs::path& path, std::size_t max_bytes,
                                                        int backups) {
  auto sink = std::make_shared<RotatingFileSink>(path, max_bytes, backups);
  sink->set_formatter(line_formatter());
  return sink;
}

void configure_logging(const std::string& level_name, const fs::path& logs_folder) {
  spdlog::level::level_enum level = level_from_name(level_name);

  LoggingState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.level = level;
    spdlog::apply_all([level](std::shared_ptr<spdlog::logger> l) { l->set_level(level); });
  }
  auto root = get_logger("root");

  const fs::path& folder = logs_folder;
  fs::path file = folder / "edge_server.log";
  std::string error;
  try {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw FileError(os_error_text(ec.value(), folder), ec, folder.string());
    auto sink = rotating_file_sink(file, kLogMaxBytes, kLogBackups);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file) s.root->remove_sink(s.file);
    s.file = sink;
    s.root->add_sink(sink);
  } catch (const FileError& e) {
    error = e.what();
  }
  if (error.empty()) {
    root->info("Logging to {}", file.string());
  } else {
    root->error(
        "FILE LOGGING DISABLED - could not open {} ({}). Console logging is unaffected and on "
        "Linux journald still has everything. Fix: sudo chown -R quillmote:quillmote {}",
        file.string(), error, folder.string());
  }
}

}  // namespace edge
