// The Output page: GET /api/output/status (the output settings, the attached
// monitors, the transmitter's and the Spout output's counters, the two body
// switches) and POST /api/output/config (any subset of the fifteen output
// and public-display settings, strictly checked; saved, then published; the
// Spout output re-applied when a Spout key was sent).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "edge/api/api_state.h"

namespace edge {

// The fifteen accepted keys, in ascending code-point order.
const std::vector<std::string>& output_config_keys();

// Digits, a lower-case x and digits, nothing else, within 320x240 and
// 7680x4320 (leading zeros allowed).
bool is_size_text(const ojson& value);

web::Routes output_routes(const std::shared_ptr<AppContext>& ctx,
                          const std::shared_ptr<ApiState>& state);

}  // namespace edge
