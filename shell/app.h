// The shell's process entry, one per system.
#pragma once

namespace shell {

// Runs the shell with the process's command line; returns the exit status.
int run_shell(int argc, char** argv);

}  // namespace shell
