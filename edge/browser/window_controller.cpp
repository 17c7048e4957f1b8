#include "edge/browser/window_controller.h"

#include <algorithm>

#include "edge/core/text.h"

namespace edge {

double zoom_step_in(double level) { return round_half_even(std::min(level + 0.1, 2.5), 2); }

double zoom_step_out(double level) { return round_half_even(std::max(level - 0.1, 0.5), 2); }

}  // namespace edge
