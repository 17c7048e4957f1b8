// How many of the machine's cores nobody used of late, and whether that is
// room enough for a pool's workers.
//
// A run on the pool ends only once every worker it woke has had a core: on a
// machine whose cores are all taken, one worker that waits a timeslice for
// its turn holds up the whole run, so a run on four threads takes longer
// than on the calling thread alone. The kernel's counters say how busy the
// cores are without trying the pool first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vision::tflite {

// The first line of /proc/stat ("cpu  user nice system idle iowait irq
// softirq steal ..."), in clock ticks: the idle ones (idle and iowait) and
// all of them. None when the line is not of that form.
struct CpuTicks {
  uint64_t idle = 0;
  uint64_t total = 0;
};
std::optional<CpuTicks> parse_cpu_ticks(std::string_view proc_stat);

// Cores idle between two readings of `cores` cores in all; none when the
// counters did not move forward.
std::optional<double> idle_cores_between(const CpuTicks& before, const CpuTicks& after,
                                         unsigned cores);

// Whether `threads` threads (the calling one and threads - 1 workers) fit
// beside what runs now: every worker finds an idle core, with half a core
// to spare against the readings' coarseness.
bool pool_fits(double idle_cores, size_t threads);

// The cores idle over the latest stretch of at least a tenth of a second,
// read from /proc/stat by whichever thread asks once that has passed (it
// never waits for another that reads); none where there are no counters
// (and before two readings). Any thread.
std::optional<double> recent_idle_cores();

}  // namespace vision::tflite
