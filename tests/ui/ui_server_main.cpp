// The program the browser tests run: Quillmote itself (the same launcher,
// settings, pipeline, routes and pages), listening on the port given by
// --port instead of 8080, so a test run never meets another Quillmote (a
// developer's own, or another checkout's test run) on the machine.
//
//   build/quillmote_ui_server --port 18080
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "deploy/launcher.h"
#include "edge/server/app_factory.h"
#include "edge/server/entry.h"

namespace {

int usage() {
  std::cerr << "usage: quillmote_ui_server --port <1-65535> [launcher arguments]" << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port == 0 || port > 65535) return usage();
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (port == 0) return usage();
  try {
    edge::LauncherOptions options;
    options.run_server = [port] {
      edge::ServerMainOptions server;
      server.deps = edge::program_server_deps();
      server.port = static_cast<unsigned short>(port);
      edge::server_main(std::move(server));
    };
    return edge::launcher_main(static_cast<int>(rest.size()), rest.data(), std::move(options));
  } catch (const std::exception& e) {
    std::cerr << edge::failure_report(e) << std::endl;
    return 1;
  }
}
