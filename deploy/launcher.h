// The launcher of the program Quillmote: finds the install root and works
// there, checks that the body model bundle is installed, then either writes
// the self-test report (--selftest) or runs the server entry point in this
// process. Start-up failures it finds itself are reported by `fatal` on
// standard error, in data/logs/startup_error.log and in a message box.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "edge/server/app_context.h"

namespace edge {

// True in the built product, false when running from a source checkout.
bool is_compiled();
// The folder of the executable in the built product; the source checkout
// otherwise.
std::filesystem::path install_root();

// Reports `message` and returns 1.
int fatal(const std::string& message, const std::filesystem::path& root);

// The self-test report of the install at `root` (rows joined by line feeds),
// also written to data/logs/selftest.log. Throws when the version record or
// the log cannot be read or written.
std::string selftest(const std::filesystem::path& root);

// The server's deps in the program a person runs: the settings, the real
// frame pipeline (EdgePipelinePort), the window controllers, the operator API
// and, for the Main feature set, the Recording Studio's route group.
ServerDeps program_server_deps();

struct LauncherOptions {
  // Default: install_root().
  std::filesystem::path root;
  // Default: the server entry point with the program's parts.
  std::function<void()> run_server;
};

// The start-up sequence; the result is the exit status. An error passed on
// by the server entry point (already reported there) escapes.
int launcher_main(int argc, char** argv, LauncherOptions options = {});

}  // namespace edge
