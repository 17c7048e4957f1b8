/*
 * Gives the tick rate of the processor counters from sysconf.
 */
#include <unistd.h>

#include <string>

#include "edge/ops/system_metrics.h"

namespace edge {

long clock_ticks_per_second() { return ::sysconf(_SC_CLK_TCK); }

}  // namespace edge
