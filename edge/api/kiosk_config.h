// POST /api/kiosk/config: the Kiosk Manager's one write path for the kiosk
// settings, by the rows of the operator settings table. The whole body is
// checked first (theme package, unknown keys, the rows checked first: cursor
// scale and body backend, then the kind and the range, length or name rule of
// every other value); an accepted body is applied to a copy of the settings,
// saved, and only then published, followed by what the written rows announce:
// the Spout re-apply and the "controls_changed" and "theme_changed" messages.
// A refusal names the key and why, and changes nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "edge/api/api_state.h"
#include "web/http.h"

namespace edge {

// The 22 body keys of the operator settings table, in ascending code-point
// order.
const std::vector<std::string>& kiosk_config_keys();

web::Handler kiosk_config_post_handler(std::shared_ptr<AppContext> ctx,
                                       std::shared_ptr<ApiState> state);

}  // namespace edge
