// Windows has neither procfs nor sysfs: every start of the sampler fails with
// the missing-sensors message before these are used.
#include <string>

namespace edge {

void name_this_thread(const std::string&) {}

long clock_ticks_per_second() { return 100; }

}  // namespace edge
