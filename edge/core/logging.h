// Logging: one root set-up, one named logger per module. Lines read
// "HH:MM:SS [edge.module] LEVEL: message" with the level names DEBUG, INFO,
// WARNING, ERROR and CRITICAL.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace edge {

// The logger of one module, created on first use with the program's sinks.
// Loggers made before the root set-up follow it once it runs.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The process-wide set-up: the level named by `level_name` (a name that is not
// a level means INFO), the console on standard error and the rotating file
// `logs_folder`/edge_server.log (5,242,880 bytes, 3 backups), the folder made
// when missing. A log file that cannot be opened leaves the console alone with
// one ERROR line. (The settings record's own overload reads the level from
// diagnostics.log_level and the folder data/logs of the installation.)
void configure_logging(const std::string& level_name, const std::filesystem::path& logs_folder);

// The level of a level name in any case; INFO for a name that is not a level.
spdlog::level::level_enum level_from_name(const std::string& name);

// A file sink that appends to `path` and, before a line would take the file to
// `max_bytes` or beyond, renames it to <path>.1 (older backups move up to
// <path>.<backups>, the oldest beyond that is dropped) and starts a new one.
// Throws FileError with the OS error when the file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> rotating_file_sink(const std::filesystem::path& path,
                                                        std::size_t max_bytes, int backups);

}  // namespace edge
