// The command line of an argument vector for the Windows process start, which
// takes one line and leaves the splitting to the program.
#pragma once

#include <string>
#include <vector>

namespace process {

// The command line of `argv` as a Windows program splits it again (quotes
// and backslashes as the C runtime reads them).
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace process
