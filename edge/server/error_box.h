// A modal error message box where the platform has one (Windows); elsewhere
// nothing is shown. Failures to show it are ignored.
#pragma once

#include <string>

namespace edge {

void show_error_box(const std::string& title, const std::string& text);

}  // namespace edge
