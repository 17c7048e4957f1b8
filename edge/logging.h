// Logging: one root set-up, one named logger per module. Lines read
// "HH:MM:SS [edge.module] LEVEL: message" with the level names DEBUG, INFO,
// WARNING, ERROR and CRITICAL.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace edge {

// The logger of one module, created on first use with the program's sinks.
// Loggers made before the root set-up follow it once it runs.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

}  // namespace edge
