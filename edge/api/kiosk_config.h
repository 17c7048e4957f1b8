// POST /api/kiosk/config: the Kiosk Manager's one write path for the kiosk
// settings. The whole body is checked first (theme package, unknown keys,
// cursor scale, body backend, then the kind and the range, length or name
// rule of every other value, which the key table holds beside each key); an
// accepted body is applied to a copy of the settings, saved, and only then
// published, followed by the Spout re-apply and the "controls_changed" and
// "theme_changed" messages. A refusal names the key and why, and changes
// nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "edge/api/api_state.h"
#include "web/http.h"

namespace edge {

inline constexpr double kCursorScaleMin = 0.25;
inline constexpr double kCursorScaleMax = 4.0;

// The 22 body keys of the key table, in ascending code-point order.
const std::vector<std::string>& kiosk_config_keys();

web::Handler kiosk_config_post_handler(std::shared_ptr<AppContext> ctx,
                                       std::shared_ptr<ApiState> state);

}  // namespace edge
