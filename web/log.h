// Where the framework's own log lines go. The framework depends on no logging
// library: the program installs one function that routes each line to its
// own named loggers; until it does, lines go to standard error.
#pragma once

#include <functional>
#include <string>

namespace web {

enum class LogLevel { debug, info, warning, error };

// `logger` names the source ("web.access", "web.server").
using LogFunction =
    std::function<void(LogLevel level, const std::string& logger, const std::string& message)>;

// Process-wide; call before any server runs.
void set_log_function(LogFunction fn);

void log(LogLevel level, const std::string& logger, const std::string& message);

}  // namespace web
