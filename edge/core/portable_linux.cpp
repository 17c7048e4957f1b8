/*
 * Answers the portability calls through POSIX, passing argument bytes on unconverted.
 */
#include "edge/core/portable.h"

#include <unistd.h>

namespace edge {

std::tm local_calendar_time(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

long current_process_id() { return static_cast<long>(::getpid()); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // With argc 0 both ends are `argv`, giving an empty list.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace edge
