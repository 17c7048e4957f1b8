#include "process/command_line.h"

namespace process {

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    const std::string& arg = argv[i];
    bool quote = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
    if (!quote) {
      line += arg;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled and the quote escaped; before
      // any other character they stand for themselves.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    // Backslashes before the closing quote are doubled so that it stays one.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace process
