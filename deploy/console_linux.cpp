#include <iostream>

#include "deploy/console.h"

namespace edge {

// Standard output is the terminal the program was started from, if any.
void write_to_parent_console(const std::string& text) { std::cout << text << std::flush; }

}  // namespace edge
