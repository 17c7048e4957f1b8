/*
 * Handles the POST that changes the pages' sound settings. The body is checked and limited in
 * full, written into the shared EdgeConfig in one update and saved; the settings are then read
 * back to build the message that is broadcast. The reply follows the broadcast, so an exception at
 * one step leaves the later ones undone.
 */
#include "edge/ops/audio.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/text.h"
#include "edge/ops/json_body.h"
#include "edge/ops/json_reply.h"
#include "edge/ops/route_support.h"

namespace edge {

namespace {

// Returns a reference into `raw`, so the caller must keep that object alive while it uses the
// result.
const ojson& live_key(const ojson& raw, const char* key) {
  auto it = raw.find(key);
  if (it == raw.end()) throw KeyError(py_repr(key));
  return *it;
}

// A volume as a floating-point number: numbers and booleans as they are,
// text that reads as a decimal number (blanks around it allowed).
double volume_of(const ojson& v) {
  if (v.is_number() || v.is_boolean()) return v.get<double>();
  if (!v.is_string()) {
    throw BadRequest("audio_volume must be a number or text that reads as one, got " +
                     dump_wire(v));
  }
  const std::string& text = v.get_ref<const std::string&>();
  // Blanks are trimmed by hand because strtod skips leading ones but stops at trailing ones, which
  // would fail the full-length check below.
  auto a = text.find_first_not_of(" \t\r\n");
  auto b = text.find_last_not_of(" \t\r\n");
  std::string s = a == std::string::npos ? "" : text.substr(a, b - a + 1);
  std::size_t digits_at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // strtod also reads hexadecimal, so "0x10" would pass as 16; the prefix is looked for after an
  // optional sign.
  bool hex = s.size() > digits_at + 1 && s[digits_at] == '0' &&
             (s[digits_at + 1] == 'x' || s[digits_at + 1] == 'X');
  char* end = nullptr;
  double value = s.empty() || hex ? 0.0 : std::strtod(s.c_str(), &end);
  // The parse must use up the whole text: "0.5x" stops after three of four characters and is
  // refused. The error quotes the text untrimmed.
  if (s.empty() || hex || end != s.c_str() + s.size()) {
    throw BadRequest("could not convert string to float: " + py_repr(text));
  }
  return value;
}

std::int64_t system_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ojson get_audio_config(const EdgeConfig& cfg) {
  auto raw = cfg.raw();
  return ojson{{"audio_enabled", live_key(*raw, "audio_enabled")},
               {"audio_volume", live_key(*raw, "audio_volume")}};
}

void apply_audio_settings(EdgeConfig& cfg, const ojson& body) {
  if (!body.is_object()) throw BadRequest("request body must be a JSON object");
  // Every value is read before anything is written: a refused body changes
  // nothing.
  std::optional<bool> on;
  // An empty optional means the key was absent, and that setting then keeps its stored value.
  std::optional<double> volume;
  if (body.contains("audio_enabled")) on = truthy(body["audio_enabled"]);
  if (body.contains("audio_volume")) {
    double v = volume_of(body["audio_volume"]);
    // The upper bound first: NaN compares false and becomes 1.0.
    if (!(v <= 1.0)) v = 1.0;
    // With both limits, 1.7 is stored as 1.0 and -0.2 as 0.0.
    if (v < 0.0) v = 0.0;
    volume = v;
  }
  cfg.update([&](ojson& raw) {
    if (on) raw["audio_enabled"] = *on;
    if (volume) raw["audio_volume"] = *volume;
  });
  cfg.save();
}

ojson audio_settings_message(const EdgeConfig& cfg, std::int64_t wall_ms) {
  return ojson{{"type", "audio_settings"}, {"ts", wall_ms}, {"payload", get_audio_config(cfg)}};
}

web::Routes audio_routes(std::shared_ptr<EdgeConfig> cfg, Broadcast broadcast,
                         std::function<std::int64_t()> wall_ms) {
  // Calling an empty std::function throws, so the default is put in before the handler copies it.
  if (!wall_ms) wall_ms = system_wall_ms;
  web::Routes routes;
  routes.add({"POST", "/api/audio/settings"},
             [cfg, broadcast, wall_ms](web::Request& request) -> web::Task<web::Response> {
               ojson body = co_await read_json_object(request);
               apply_audio_settings(*cfg, body);
               // Built after the update, so pages receive the limited volume and not the number
               // that was posted.
               ojson message = audio_settings_message(*cfg, wall_ms());
               co_await broadcast(std::move(message));
               JsonReply ok{200, ojson{{"ok", true}}};
               co_return ops_routes::json_answer(ok);
             });
  return routes;
}

}  // namespace edge
