// Bench command line: probes one camera's real capture modes through OpenCV,
// without the web server, and prints them. Stores nothing.
#include <spdlog/sinks/stdout_sinks.h>

#include <exception>
#include <iostream>
#include <string>

#include "edge/camera/camera_formats.h"
#include "edge/core/logging.h"

namespace {

const char* kUsageLine = "usage: camera_probe [-h] [--index INDEX] [--backend {dshow,msmf,v4l2}]\n";
const char* kHelp =
    "\n"
    "Probe a camera's real capture modes through OpenCV.\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --index INDEX         camera index\n"
    "  --backend {dshow,msmf,v4l2}\n"
    "                        OpenCV backend\n";

// Returns the exit status for main to pass on: 2 for bad arguments, as opposed to 1 for a failed
// probe and 0 for success or help.
int usage_error(const std::string& message) {
  std::cerr << kUsageLine << "camera_probe: error: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int index = 0;
  std::string backend = "dshow";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsageLine << kHelp;
      return 0;
    }
    // Checked before either branch advances i, so argv[++i] below stays within the arguments. A
    // trailing "--index" ends here.
    if ((arg == "--index" || arg == "--backend") && i + 1 >= argc) {
      return usage_error("argument " + arg + ": expected one argument");
    }
    if (arg == "--index") {
      std::string v = argv[++i];
      try {
        std::size_t used = 0;
        index = std::stoi(v, &used);
        // stoi stops at the first character it can't use: "12abc" yields 12 with used = 3 of 5,
        // which must be refused. The throw lands in the same handler as stoi's own errors for
        // empty, non-numeric or out-of-range text.
        if (used != v.size()) throw std::invalid_argument(v);
      } catch (const std::exception&) {
        return usage_error("argument --index: invalid int value: '" + v + "'");
      }
    } else if (arg == "--backend") {
      backend = argv[++i];
      if (!edge::backend_api(backend)) {
        return usage_error("argument --backend: invalid choice: '" + backend +
                           "' (choose from 'dshow', 'msmf', 'v4l2')");
      }
    } else {
      return usage_error("unrecognized arguments: " + arg);
    }
  }

  // Progress reports show as their bare "format probe: " lines.
  auto log = edge::get_logger("edge.camera_formats");
  auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  console->set_pattern("%v");
  // Replaces whatever sinks the logger had, and must happen before probing starts. Progress goes
  // to stderr, so stdout carries just the report and can be redirected by itself.
  log->sinks() = {console};
  log->set_level(spdlog::level::info);

  std::vector<edge::CaptureMode> modes;
  try {
    modes = edge::probe_formats(index, backend);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cout << edge::_bench_report(modes, index, backend);
  return 0;
}
