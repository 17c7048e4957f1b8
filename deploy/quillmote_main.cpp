// Quillmote: the program a person runs.
#include <exception>
#include <iostream>

#include "deploy/launcher.h"
#include "edge/server/entry.h"

int main(int argc, char** argv) {
  try {
    return edge::launcher_main(argc, argv);
  } catch (const std::exception& e) {
    // An error that escaped the launcher (the server entry point has already
    // reported its own): its text on standard error, exit status 1.
    std::cerr << edge::failure_report(e) << std::endl;
    return 1;
  }
}
