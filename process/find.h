// Finding a program the way the system's program search does, for code that
// starts programs from an argument vector (never through a command
// interpreter).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace process {

// The program `name` on the search path (PATH's form; the process's PATH when
// none): the first folder that holds an executable file of that name (on
// Windows also with the extensions of PATHEXT). A name with a folder is taken
// as it is when it names an executable file. Empty entries of the search path
// are skipped; with no PATH at all, Linux looks in /usr/local/bin, /usr/bin
// and /bin.
std::optional<std::filesystem::path> find_executable(
    const std::string& name, const std::optional<std::string>& search_path = std::nullopt);

}  // namespace process
