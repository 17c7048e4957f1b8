#include "edge/server/error_box.h"

namespace edge {

// No system message box here: the report is on standard error and in the
// start-up log.
void show_error_box(const std::string&, const std::string&) {}

}  // namespace edge
