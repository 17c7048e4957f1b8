// The console of the program's parent: where the self-test report is shown
// when the program was started from a command prompt. The program has no
// console window of its own on Windows.
#pragma once

#include <string>

namespace edge {

// Writes `text` to the console of the process that started this one, when
// there is one; nothing happens otherwise, and write errors are ignored.
void write_to_parent_console(const std::string& text);

}  // namespace edge
