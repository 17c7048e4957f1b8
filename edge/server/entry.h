// The server entry point: refuses a taken port (naming the holder), chooses
// the listen address once, and runs the application on port 8080 until
// serving ends. A start-up failure is reported on standard error, in
// data/logs/startup_error.log and in a message box, then passed on.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "edge/core/config.h"
#include "edge/server/app_factory.h"

namespace edge {

inline constexpr unsigned short kServerPort = 8080;

// Returns when nothing accepts on 127.0.0.1:`port`; otherwise RuntimeError
// "Quillmote cannot start: port 8080 is already in use by ..." naming the
// holder from its /api/version answer (3 s at most) when it gives one.
void check_port_free(unsigned short port = kServerPort);

// "0.0.0.0" when auth.remote_enabled of a freshly loaded settings record is
// true, else "127.0.0.1" (also when the record cannot be read, with a
// warning); logs "Listening on %s:8080 (Remote Access %s)".
std::string bind_host(const std::function<std::unique_ptr<EdgeConfig>()>& load);

// The text of a failure report: the error's type and its message.
std::string failure_report(const std::exception& error);
// Writes the report to standard error, appends it with a time-stamped header
// to data/logs/startup_error.log under `root` (errors ignored) and shows the
// last 1,500 characters in a message box.
void report_startup_failure(const std::filesystem::path& root, const std::string& report);

struct ServerMainOptions {
  ServerDeps deps;
  // Where start-up failures are logged (default: the install root).
  std::filesystem::path install_root;
  unsigned short port = kServerPort;
  bool handle_signals = true;
  // Told the bound port once the listener accepts (tests).
  std::function<void(unsigned short)> on_listening;
};

// The entry point. Returns when serving ends after an interrupt; rethrows a
// start-up failure after reporting it.
void server_main(ServerMainOptions options);
void server_main();

}  // namespace edge
