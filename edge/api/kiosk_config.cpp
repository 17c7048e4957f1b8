#include "edge/api/kiosk_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "edge/api/literal.h"
#include "edge/api/safe_files.h"
#include "edge/api/themes.h"
#include "edge/api/window_routes.h"
#include "edge/core/logging.h"
#include "edge/core/text.h"
#include "edge/ops/json_body.h"
#include "edge/pipeline/broadcaster.h"
#include "edge/server/json_route.h"

namespace edge {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

// What a key of the table holds, checked before anything is written.
enum class Kind {
  startup_mode,
  content_url,
  theme,
  boolean,
  number,
  intro_video,
  cursor_scale,
  backend
};

// One key of the table with what it may hold: numbers lie in [min, max]
// (both ends included); texts are at most `longest` bytes.
struct KeyRow {
  const char* body_key;
  const char* settings_key;
  Kind kind;
  double min = 0.0;
  double max = 0.0;
  std::size_t longest = 0;
};

// An address longer than any browser takes in its address bar is no address.
constexpr std::size_t kLongestAddress = 2048;
// One file name on every file system the program runs on.
constexpr std::size_t kLongestFileName = 255;

const std::vector<KeyRow>& key_table() {
  static const std::vector<KeyRow> rows = {
      {"startup_mode", "startup_mode", Kind::startup_mode},
      {"content_url", "kiosk_content_url", Kind::content_url, 0, 0, kLongestAddress},
      {"kiosk_content_url", "kiosk_content_url", Kind::content_url, 0, 0, kLongestAddress},
      {"kiosk_visual_theme", "kiosk_visual_theme", Kind::theme},
      {"intro_animation_enabled", "intro_animation_enabled", Kind::boolean},
      // Up to a day without a visitor before the attract loop; 0 starts it
      // at once.
      {"idle_timeout_seconds", "idle_timeout_seconds", Kind::number, 0.0, 86400.0},
      {"intro_video_file", "intro_video_file", Kind::intro_video, 0, 0, kLongestFileName},
      {"gesture_cursor_enabled", "gesture_cursor_enabled", Kind::boolean},
      {"gesture_click_enabled", "gesture_click_enabled", Kind::boolean},
      {"gesture_wave_enabled", "gesture_wave_enabled", Kind::boolean},
      {"gesture_rotate_enabled", "gesture_rotate_enabled", Kind::boolean},
      {"cursor_scale", "cursor_scale", Kind::cursor_scale},
      {"body_landmarks_enabled", "body_landmarks_enabled", Kind::boolean},
      {"body_3d_enabled", "body_3d_enabled", Kind::boolean},
      {"body_hand_landmarks_enabled", "body_hand_landmarks_enabled", Kind::boolean},
      {"body_face_landmarks_enabled", "body_face_landmarks_enabled", Kind::boolean},
      {"ptz_follow_enabled", "ptz_follow_enabled", Kind::boolean},
      // The camera's own zoom units: a 16-bit value in the video-class
      // control.
      {"ptz_default_zoom", "ptz_default_zoom", Kind::number, 0.0, 65535.0},
      {"ptz_auto_framing", "ptz_auto_framing", Kind::boolean},
      // Fractions of the frame height: a shoulder width that fits the
      // picture, an aim point inside it.
      {"ptz_framing_size", "ptz_framing_size", Kind::number, 0.05, 1.0},
      {"ptz_vertical_position", "ptz_vertical_position", Kind::number, 0.0, 1.0},
      {"body_backend", "body_backend", Kind::backend},
  };
  return rows;
}

const char* const kControlKeys[] = {"gesture_cursor_enabled",
                                    "gesture_click_enabled",
                                    "gesture_wave_enabled",
                                    "gesture_rotate_enabled",
                                    "cursor_scale",
                                    "body_landmarks_enabled",
                                    "body_3d_enabled",
                                    "body_hand_landmarks_enabled",
                                    "body_face_landmarks_enabled"};

bool is_number(const ojson& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// An address the content window can show: http(s), a page of the customer
// content tree, or nothing at all.
bool is_content_address(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (url.empty()) return true;
  auto starts = [&](const char* prefix) { return url.rfind(prefix, 0) == 0; };
  if (starts("http://") || starts("https://")) return true;
  if (!starts("/user/")) return false;
  const std::string path = url.substr(0, url.find_first_of("?#"));
  return path.find("/../") == std::string::npos && path.find("\\") == std::string::npos &&
         (path.size() < 3 || path.substr(path.size() - 3) != "/..");
}

// A name the intro video list would show: one .webm file directly in the
// intro videos folder, or nothing for no video.
bool is_intro_video_name(const std::string& name) {
  if (name.empty()) return true;
  if (name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) return false;
  if (unsafe_name_reason(name)) return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string suffix = name.substr(dot);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return suffix == ".webm";
}

// A bound as the texts show it: 0, 86400, 0.05.
std::string bound_text(double x) {
  if (x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
  return py_float(x);
}

std::optional<std::string> too_long(const KeyRow& row, const std::string& text) {
  if (text.size() <= row.longest) return std::nullopt;
  return std::string(row.body_key) + " must be at most " + std::to_string(row.longest) +
         " bytes long, got " + std::to_string(text.size());
}

// The refusal of a value this route does not take, or none.
std::optional<std::string> value_refusal(const KeyRow& row, const ojson& v) {
  const std::string key = row.body_key;
  switch (row.kind) {
    case Kind::startup_mode:
      if (v == "public" || v == "kiosk") return std::nullopt;
      return key + " must be 'public' or 'kiosk', got " + py_literal(v);
    case Kind::content_url:
      if (v.is_string()) {
        if (auto refusal = too_long(row, v.get<std::string>())) return refusal;
        if (is_content_address(v.get<std::string>())) return std::nullopt;
      }
      return key + " must be an http:// or https:// address or a /user/... page, got " +
             py_literal(v);
    case Kind::boolean:
      if (v.is_boolean()) return std::nullopt;
      return key + " must be true or false, got " + py_literal(v);
    case Kind::number:
      if (!is_number(v)) return key + " must be a number, got " + py_literal(v);
      if (v.get<double>() >= row.min && v.get<double>() <= row.max) return std::nullopt;
      return key + " must be between " + bound_text(row.min) + " and " + bound_text(row.max) +
             ", got " + py_literal(v);
    case Kind::intro_video:
      if (!v.is_string()) return key + " must be text, got " + py_literal(v);
      if (auto refusal = too_long(row, v.get<std::string>())) return refusal;
      if (is_intro_video_name(v.get<std::string>())) return std::nullopt;
      return key + " must be empty or the name of a .webm file in the intro videos folder, got " +
             py_literal(v);
    default:
      return std::nullopt;
  }
}

}  // namespace

const std::vector<std::string>& kiosk_config_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const KeyRow& row : key_table()) k.push_back(row.body_key);
    std::sort(k.begin(), k.end());
    return k;
  }();
  return keys;
}

web::Handler kiosk_config_post_handler(std::shared_ptr<AppContext> ctx,
                                       std::shared_ptr<ApiState> state) {
  return [ctx, state](web::Request& request) -> web::Task<web::Response> {
    ojson body = co_await read_json_object(request);

    std::optional<LoadedTheme> theme;
    if (body.contains("kiosk_visual_theme")) {
      try {
        theme = load_theme_package(body.at("kiosk_visual_theme"), theme_options(*ctx));
      } catch (const ThemeNotFound& e) {
        co_return json_refusal(400, e.what());
      } catch (const ThemeInvalid& e) {
        co_return json_refusal(422, std::string("theme schema invalid: ") + e.what());
      }
    }

    std::vector<std::string> unknown;
    for (const auto& item : body.items()) {
      const auto& keys = kiosk_config_keys();
      if (!std::binary_search(keys.begin(), keys.end(), item.key())) unknown.push_back(item.key());
    }
    if (!unknown.empty()) {
      std::sort(unknown.begin(), unknown.end());
      std::string joined;
      for (std::size_t i = 0; i < unknown.size(); ++i) joined += (i ? ", " : "") + unknown[i];
      co_return json_response(ojson{{"ok", false},
                                    {"error", "Unknown config key(s): " + joined},
                                    {"accepted_keys", kiosk_config_keys()}},
                              400);
    }

    if (body.contains("cursor_scale")) {
      const ojson& v = body.at("cursor_scale");
      if (!is_number(v)) {
        co_return json_refusal(400, "cursor_scale must be a number, got " + py_literal(v));
      }
      const double scale = v.get<double>();
      if (scale < kCursorScaleMin || scale > kCursorScaleMax) {
        co_return json_refusal(400, "cursor_scale must be between " + py_float(kCursorScaleMin) +
                                        " and " + py_float(kCursorScaleMax) + ", got " +
                                        py_literal(v));
      }
      body["cursor_scale"] = scale;
    }

    if (body.contains("body_backend")) {
      const ojson& v = body.at("body_backend");
      if (v != "mediapipe" && v != "rtmw") {
        co_return json_refusal(400,
                               "body_backend must be 'mediapipe' or 'rtmw', got " + py_literal(v));
      }
      if (v == "rtmw") {
        const auto [available, reason] = ctx->deps.body_backend_probe();
        if (!available) {
          co_return json_refusal(400, "the GPU backend is not available here: " + reason);
        }
      }
    }

    for (const KeyRow& row : key_table()) {
      if (!body.contains(row.body_key)) continue;
      if (auto text = value_refusal(row, body.at(row.body_key))) co_return json_refusal(400, *text);
    }

    auto guard = co_await ctx->kiosk_config_lock->lock();
    std::vector<std::string> written;
    for (const KeyRow& row : key_table()) {
      if (body.contains(row.body_key)) written.push_back(row.settings_key);
    }
    if (!written.empty()) {
      // Saved first, published after: a save that fails leaves the running
      // system on the values it had.
      ctx->cfg->update_and_save([&body](ojson& raw) {
        for (const KeyRow& row : key_table()) {
          if (body.contains(row.body_key)) raw[row.settings_key] = body.at(row.body_key);
        }
      });
    }
    auto was_written = [&](const std::string& key) {
      return std::find(written.begin(), written.end(), key) != written.end();
    };
    if (was_written("kiosk_content_url")) {
      try {
        state->windows->apply_spout();
      } catch (const std::exception& e) {
        log()->error("Spout output after content change: {}", e.what());
      }
    }
    const bool controls = std::any_of(written.begin(), written.end(), [](const std::string& k) {
      return k.rfind("gesture_", 0) == 0 || k.rfind("body_", 0) == 0 || k == "cursor_scale";
    });
    const RawSnapshot raw = ctx->cfg->raw();
    if (controls) {
      ojson payload = ojson::object();
      for (const char* key : kControlKeys) payload[key] = setting(*raw, key);
      ojson message{{"type", "controls_changed"},
                    {"ts", state->deps.wall_ms()},
                    {"payload", std::move(payload)}};
      co_await ctx->hub->broadcast(std::move(message));
    }
    ojson reply{{"ok", true}};
    if (was_written("kiosk_visual_theme") && theme) {
      const ojson stored = setting(*raw, "kiosk_visual_theme");
      ojson message = build_theme_changed(plain_text(stored), theme->package, theme->tokens,
                                          theme->assets, state->deps.wall_ms());
      reply["theme"] = message.at("payload");
      co_await ctx->hub->broadcast(std::move(message));
    }
    co_return json_response(reply);
  };
}

}  // namespace edge
