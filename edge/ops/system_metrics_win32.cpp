// Windows has neither procfs nor sysfs: every start of the sampler fails with
// the missing-sensors message before these are used.
#include <string>

#include "edge/ops/system_metrics.h"

namespace edge {

long clock_ticks_per_second() { return 100; }

}  // namespace edge
