/*
 * Answers the settings POST in two phases. First the theme package is loaded, unknown keys are
 * refused and values are checked, all without the lock; then, with the lock held, the accepted
 * values are saved and announced. The operator settings table drives both phases: a row gives its
 * body keys, its kind and limits, the key it is stored under and what its change announces. The
 * checks work on the body itself, so a value they convert is saved in its converted form.
 */
#include "edge/api/kiosk_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>

#include "edge/api/safe_files.h"
#include "edge/api/themes.h"
#include "edge/browser/window_ops.h"
#include "edge/core/literal.h"
#include "edge/core/logging.h"
#include "edge/core/operator_settings.h"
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

// Booleans and numeric strings do not count as numbers, and neither do infinity and NaN, so the
// range check that follows compares finite values.
bool is_number(const ojson& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// An address the content window can show: http(s), a page of the customer
// content tree, or nothing at all.
bool is_content_address(const std::string& url) {
  // Read as unsigned char: with a signed char, the bytes of non-ASCII UTF-8 text would be negative
  // and be refused here as control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (url.empty()) return true;
  auto starts = [&](const char* prefix) { return url.rfind(prefix, 0) == 0; };
  if (starts("http://") || starts("https://")) return true;
  if (!starts("/user/")) return false;
  // The path rules look only at what precedes the first ? or #. So /user/a/index.html?back=/../
  // passes, while /user/a/../b is refused by the search for "/../", and /user/a/.. by the test of
  // the last three characters, which that search would miss.
  const std::string path = url.substr(0, url.find_first_of("?#"));
  return path.find("/../") == std::string::npos && path.find("\\") == std::string::npos &&
         (path.size() < 3 || path.substr(path.size() - 3) != "/..");
}

// A name the intro video list would show: one .webm file directly in the
// intro videos folder, or nothing for no video.
bool is_intro_video_name(const std::string& name) {
  if (name.empty()) return true;
  // The name must stay one plain file name: separators would lead into another folder, and a colon
  // could name a drive or a stream on Windows.
  if (name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) return false;
  if (unsafe_name_reason(name)) return false;
  // The last dot decides, so clip.webm.mp4 counts as .mp4 and is refused. A dot at position 0
  // leaves no name before the suffix, which refuses a bare ".webm".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // Only the suffix is lowered for the comparison, so Clip.WEBM passes and keeps its spelling.
  // Whether the file exists is not checked here.
  std::string suffix = name.substr(dot);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return suffix == ".webm";
}

// A bound as the texts show it: 0, 86400, 0.05.
std::string bound_text(double x) {
  // Whole values below 1e15 fit a long long exactly, so the cast loses nothing; larger or
  // fractional ones go through py_float.
  if (x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
  return py_float(x);
}

std::optional<std::string> too_long(const OperatorSetting& row, const std::string& body_key,
                                    const std::string& text) {
  // The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice. A
  // text of exactly the longest length is accepted.
  if (text.size() <= row.longest) return std::nullopt;
  return body_key + " must be at most " + std::to_string(row.longest) + " bytes long, got " +
         std::to_string(text.size());
}

// 'public' or 'kiosk'; 'a', 'b' or 'c'.
std::string choice_list(const std::vector<std::string>& choices) {
  std::string text;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i) text += i + 1 == choices.size() ? " or " : ", ";
    text += py_repr(choices[i]);
  }
  return text;
}

// The refusal of a value the row does not take under `body_key`, or none.
std::optional<std::string> value_refusal(const OperatorSetting& row, const std::string& body_key,
                                         const ojson& v) {
  // Gives each kind its own test and wording. A value of the wrong JSON type is refused with a
  // text, before any get that would throw on it.
  switch (row.kind) {
    case SettingKind::choice:
      if (v.is_string() && std::find(row.choices.begin(), row.choices.end(),
                                     v.get<std::string>()) != row.choices.end()) {
        return std::nullopt;
      }
      return body_key + " must be " + choice_list(row.choices) + ", got " + py_literal(v);
    case SettingKind::content_address:
      // Length comes before form, so an address that is both too long and malformed is refused for
      // its length. A value that is not a string falls through to the general text below.
      if (v.is_string()) {
        if (auto refusal = too_long(row, body_key, v.get<std::string>())) return refusal;
        if (is_content_address(v.get<std::string>())) return std::nullopt;
      }
      return body_key + " must be an http:// or https:// address or a /user/... page, got " +
             py_literal(v);
    case SettingKind::flag:
      if (v.is_boolean()) return std::nullopt;
      return body_key + " must be true or false, got " + py_literal(v);
    case SettingKind::number:
    case SettingKind::fraction: {
      if (!is_number(v)) return body_key + " must be a number, got " + py_literal(v);
      if (v.get<double>() >= row.min && v.get<double>() <= row.max) return std::nullopt;
      // A fractional number's bounds are written as fractional numbers too.
      auto bound = row.kind == SettingKind::fraction ? py_float : bound_text;
      return body_key + " must be between " + bound(row.min) + " and " + bound(row.max) + ", got " +
             py_literal(v);
    }
    case SettingKind::intro_video:
      if (!v.is_string()) return body_key + " must be text, got " + py_literal(v);
      if (auto refusal = too_long(row, body_key, v.get<std::string>())) return refusal;
      if (is_intro_video_name(v.get<std::string>())) return std::nullopt;
      return body_key +
             " must be empty or the name of a .webm file in the intro videos folder, got " +
             py_literal(v);
    // A theme value has no test here because the handler has already loaded its package by the
    // time these checks run.
    case SettingKind::theme:
    case SettingKind::factory:
      break;
  }
  return std::nullopt;
}

// The refusal of the first value of `body` that a row checked first (or one
// checked after those) does not take, in table order, or none. A fractional
// number is stored as one; a value that needs the GPU backend asks `gpu`.
std::optional<std::string> first_refusal(ojson& body, bool checked_first,
                                         const std::function<std::pair<bool, std::string>()>& gpu) {
  for (const OperatorSetting& row : operator_settings()) {
    if (row.checked_first != checked_first) continue;
    for (const std::string& body_key : row.body_keys) {
      if (!body.contains(body_key)) continue;
      // A reference into the body, not a copy: the conversion below has to reach the value that
      // the handler saves later.
      ojson& v = body[body_key];
      if (auto text = value_refusal(row, body_key, v)) return text;
      // A body that sends 1 for a fraction is stored as 1.0, so the setting keeps one number type
      // whichever way the caller wrote it.
      if (row.kind == SettingKind::fraction) v = v.get<double>();
      // The probe runs only when the body asks for the very value that needs the backend; any
      // other choice is accepted without it.
      if (!row.needs_gpu_backend.empty() && v == row.needs_gpu_backend) {
        const auto [available, reason] = gpu();
        if (!available) return "the GPU backend is not available here: " + reason;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& kiosk_config_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const OperatorSetting& row : operator_settings()) {
      k.insert(k.end(), row.body_keys.begin(), row.body_keys.end());
    }
    // The order is a rule, not a nicety: the handler looks keys up with binary_search, which needs
    // sorted input.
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
    // The theme comes before the other checks, so a body with a bad theme and an unknown key is
    // answered for the theme. The loaded package is kept for the announcement at the end, which
    // then describes exactly what was checked here.
    for (const OperatorSetting& row : operator_settings()) {
      if (row.kind != SettingKind::theme) continue;
      for (const std::string& body_key : row.body_keys) {
        if (!body.contains(body_key)) continue;
        try {
          theme = load_theme_package(body.at(body_key), theme_options(*ctx));
        } catch (const ThemeNotFound& e) {
          co_return json_refusal(400, e.what());
        } catch (const ThemeInvalid& e) {
          co_return json_refusal(422, std::string("theme schema invalid: ") + e.what());
        }
      }
    }

    // All the unknown keys are gathered and sorted before answering, so one reply names them all
    // in a stable order. For a body with "zz" and "aa" the text ends in "aa, zz".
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

    // Two passes over the same table: the rows marked to be checked first win over the rest,
    // wherever they stand in the table.
    for (const bool checked_first : {true, false}) {
      if (auto text = first_refusal(body, checked_first, ctx->deps.body_backend_probe)) {
        co_return json_refusal(400, *text);
      }
    }

    // Held until the handler returns, broadcasts included, so two requests cannot mix their saves
    // and messages. The checks above need only the body and stay outside it.
    auto guard = co_await ctx->kiosk_config_lock->lock();
    std::vector<const OperatorSetting*> written;
    // Lists each row once, even when the body holds several of its keys, so nothing is announced
    // twice for one row.
    for (const OperatorSetting& row : operator_settings()) {
      for (const std::string& body_key : row.body_keys) {
        if (body.contains(body_key)) {
          written.push_back(&row);
          break;
        }
      }
    }
    if (!written.empty()) {
      // Saved first, published after: a save that fails leaves the running
      // system on the values it had.
      ctx->cfg->update_and_save([&body, &written](ojson& raw) {
        for (const OperatorSetting* row : written) {
          for (const std::string& body_key : row->body_keys) {
            // The value is stored under the row's own key, which may differ from the body key. If
            // the body holds two keys of one row, the later one in the row's list wins.
            if (body.contains(body_key)) raw[row->key] = body.at(body_key);
          }
        }
      });
    }
    unsigned announces = kAnnouncesNothing;
    // The flags are merged, so a body that changes five controls still causes one Spout re-apply
    // and one controls_changed message at most.
    for (const OperatorSetting* row : written) announces |= row->announces;
    if (announces & kSpoutOutput) {
      try {
        ctx->windows->apply_spout();
      } catch (const std::exception& e) {
        // Only logged, because the settings are already saved: the reply stays ok and the messages
        // below still go out.
        log()->error("Spout output after content change: {}", e.what());
      }
    }
    // Taken after the save, so the messages carry the stored values.
    const RawSnapshot raw = ctx->cfg->raw();
    if (announces & kControlsChanged) {
      ojson payload = ojson::object();
      // Carries every setting reported for this message, changed or not, so a receiver needs no
      // earlier state to use it.
      for (const OperatorSetting* row : reported_settings(kControlsPayload)) {
        payload[row->key] = setting(*raw, row->key);
      }
      ojson message{{"type", "controls_changed"},
                    {"ts", state->deps.wall_ms()},
                    {"payload", std::move(payload)}};
      co_await ctx->hub->broadcast(std::move(message));
    }
    ojson reply{{"ok", true}};
    for (const OperatorSetting* row : written) {
      if (!(row->announces & kThemeChanged) || !theme) continue;
      const ojson stored = setting(*raw, row->key);
      ojson message = build_theme_changed(plain_text(stored), theme->package, theme->tokens,
                                          theme->assets, state->deps.wall_ms());
      // Copied into the reply before the message is moved into the broadcast; the other way round
      // the payload would be gone.
      reply["theme"] = message.at("payload");
      co_await ctx->hub->broadcast(std::move(message));
    }
    co_return json_response(reply);
  };
}

}  // namespace edge
