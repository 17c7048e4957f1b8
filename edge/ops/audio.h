// The public pages' two audio settings: kept as operator settings, reported
// with the kiosk settings, and announced to every page when they change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "edge/core/config.h"
#include "web/app.h"

namespace edge {

// {"audio_enabled", "audio_volume"} as the live settings hold them; KeyError
// naming the key that is missing.
ojson get_audio_config(const EdgeConfig& cfg);

// Writes the body's settings into the live record and saves it: the truth of
// "audio_enabled"; "audio_volume" as a number (or text that reads as one)
// limited to 1.0 and then to 0.0 (NaN gives 1.0). A body that is not an
// object, or a volume of another kind or text that is no number, is a
// BadRequest (edge/ops/json_body.h) and writes nothing.
void apply_audio_settings(EdgeConfig& cfg, const ojson& body);

// The "audio_settings" message: {"type", "ts" (wall ms), "payload"}.
ojson audio_settings_message(const EdgeConfig& cfg, std::int64_t wall_ms);

// Sends one message to every connected page and returns once it is sent
// (WebSocketHub::broadcast).
using Broadcast = std::function<web::Task<void>(ojson message)>;

// POST /api/audio/settings. `wall_ms` stamps the message (the system clock
// when empty).
web::Routes audio_routes(std::shared_ptr<EdgeConfig> cfg, Broadcast broadcast,
                         std::function<std::int64_t()> wall_ms = {});

}  // namespace edge
