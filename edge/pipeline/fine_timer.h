// The 1 ms scheduler period the pipeline holds while it runs. Windows sleeps
// in steps of its default 15.6 ms tick, which stretches the body thread's
// paced waits (a 30 Hz cadence becomes about 26 Hz); other systems sleep
// finely already and are asked nothing.
#pragma once

#include <spdlog/spdlog.h>

namespace edge {

// True only when the period was granted (logged either way on Windows).
bool request_fine_timer(spdlog::logger& log);
// Gives a granted period back; a failure is logged as a warning.
void release_fine_timer(spdlog::logger& log);

}  // namespace edge
