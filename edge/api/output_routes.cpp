/*
 * Serves the Output page with a status route and a route that changes the settings. The settings
 * live in two places: the OSC, VMC and Spout keys in the "output" section, the public display keys
 * at the top level. The status route merges both into one flat object, and the config route
 * accepts that flat form and splits it again. A change passes every check before anything is
 * stored, is then saved in one update, and re-applies the Spout output only when a Spout key was
 * sent.
 */
#include "edge/api/output_routes.h"

#include <algorithm>
#include <cctype>

#include "edge/browser/window_ops.h"
#include "edge/core/errors.h"
#include "edge/core/text.h"
#include "edge/ops/json_body.h"
#include "edge/server/json_route.h"
#include "edge/server/route_groups.h"

namespace edge {

namespace {

const std::vector<std::string> kBoolKeys = {"osc_enabled", "osc_send_2d", "osc_send_3d",
                                            "vmc_enabled", "spout_enabled"};
const std::vector<std::string> kHostKeys = {"osc_host", "vmc_host"};
const std::vector<std::string> kPortKeys = {"osc_port", "vmc_port"};
// Any of these in a body triggers the Spout re-apply. spout_enabled is also in kBoolKeys, which
// checks its type.
const std::vector<std::string> kSpoutKeys = {"spout_enabled", "spout_size", "spout_fps"};
// These are stored at the top level of the settings, the keys of the lists above inside "output".
// A new key has to join the list that matches its place.
const std::vector<std::string> kDisplayKeys = {"public_display_monitor",
                                               "public_display_resolution", "public_display_mode",
                                               "public_display_window_size"};

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string trimmed(const std::string& s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto first = std::find_if_not(s.begin(), s.end(), space);
  // Searching from the back and converting with base() gives the position just after the last
  // non-space character. For " a b " the result is "a b". For a text of spaces alone, first ends
  // up behind last, and the test below returns an empty string.
  auto last = std::find_if_not(s.rbegin(), s.rend(), space).base();
  return first < last ? std::string(first, last) : std::string();
}

bool integer_in(const ojson& v, long long lo, long long hi) {
  // Unsigned values are compared as unsigned, because one above the long long range would turn
  // negative in a cast and could slip past the upper bound. A negative lo is skipped for the same
  // reason, as it would become huge. The upper bound must not be negative.
  if (v.is_number_unsigned()) {
    const unsigned long long n = v.get<unsigned long long>();
    return n <= static_cast<unsigned long long>(hi) &&
           (lo <= 0 || n >= static_cast<unsigned long long>(lo));
  }
  // Refuses fractions and texts: 8000.0 and "8000" are no integers here, even though their value
  // would fit.
  if (!v.is_number_integer()) return false;
  const long long n = v.get<long long>();
  return n >= lo && n <= hi;
}

web::Response bad_value(const std::string& text) { return refusal(400, text); }

}  // namespace

const std::vector<std::string>& output_config_keys() {
  // Built and sorted once, on first use; the config route's binary_search depends on the order. A
  // key missing from this list is refused as unknown, whatever the other lists say.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"osc_enabled",   "osc_host",    "osc_port", "osc_send_2d",
                                  "osc_send_3d",   "vmc_enabled", "vmc_host", "vmc_port",
                                  "spout_enabled", "spout_size",  "spout_fps"};
    k.insert(k.end(), kDisplayKeys.begin(), kDisplayKeys.end());
    std::sort(k.begin(), k.end());
    return k;
  }();
  return keys;
}

bool is_size_text(const ojson& value) {
  if (!value.is_string()) return false;
  const std::string s = value.get<std::string>();
  const std::size_t x = s.find('x');
  // Neither side may be empty, since the digit test below is true for an empty text. "x720" and
  // "1280x" end here.
  if (x == std::string::npos || x == 0 || x + 1 == s.size()) return false;
  const std::string w = s.substr(0, x), h = s.substr(x + 1);
  auto digits = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // With only digits on both sides, signs, spaces and a second x are refused: "1280x720x2" splits
  // into 1280 and "720x2", which fails. It also makes sure that stoll gets nothing it cannot
  // parse.
  if (!digits(w) || !digits(h)) return false;
  auto number = [](const std::string& t) {
    // Leading zeros are dropped before the length is judged, so "0001280" counts as 1280. More
    // than six remaining digits become 1000000, which is above both limits and keeps stoll from
    // throwing on a number too long for it.
    const std::size_t nz = t.find_first_not_of('0');
    const std::string significant = nz == std::string::npos ? "0" : t.substr(nz);
    return significant.size() > 6 ? 1000000LL : std::stoll(significant);
  };
  const long long width = number(w), height = number(h);
  return width >= 320 && width <= 7680 && height >= 240 && height <= 4320;
}

web::Routes output_routes(const std::shared_ptr<AppContext>& ctx,
                          const std::shared_ptr<ApiState>& state) {
  web::Routes routes;
  routes.add(route::kOutputStatus, [ctx, state](web::Request&) -> web::Task<web::Response> {
    const RawSnapshot raw = ctx->cfg->raw();
    ojson config = ctx->cfg->section("output").get();
    // Added to a local copy, so the stored "output" section does not gain these keys.
    for (const std::string& key : kDisplayKeys) config[key] = setting(*raw, key);
    MonitorSource& monitors = state->deps.monitors ? *state->deps.monitors : system_monitors();
    ojson stats = ctx->pipeline->get_output_stats();
    const ojson spout = state->deps.spout->stats();
    // Both sources share one flat object, and a Spout value replaces a pipeline value of the same
    // name.
    for (const auto& item : spout.items()) stats[item.key()] = item.value();
    co_return json_response(
        ojson{{"ok", true},
              {"config", std::move(config)},
              {"monitors", list_monitors(monitors)},
              {"stats", std::move(stats)},
              {"body_landmarks_enabled", setting(*raw, "body_landmarks_enabled")},
              {"body_3d_enabled", setting(*raw, "body_3d_enabled")}});
  });

  routes.add(route::kOutputConfig, [ctx, state](web::Request& request) -> web::Task<web::Response> {
    const ojson body = co_await read_json_object(request);
    const auto& accepted = output_config_keys();
    std::vector<std::string> unknown;
    for (const auto& item : body.items()) {
      // Checked first, so a misspelt key refuses the whole body instead of being dropped while the
      // rest is saved.
      if (!std::binary_search(accepted.begin(), accepted.end(), item.key()))
        unknown.push_back(item.key());
    }
    if (!unknown.empty()) {
      std::sort(unknown.begin(), unknown.end());
      std::string joined;
      for (std::size_t i = 0; i < unknown.size(); ++i) joined += (i ? ", " : "") + unknown[i];
      co_return json_response(ojson{{"ok", false},
                                    {"error", "Unknown config key(s): " + joined},
                                    {"accepted_keys", accepted}},
                              400);
    }
    for (const std::string& key : kBoolKeys) {
      if (body.contains(key) && !body.at(key).is_boolean())
        co_return bad_value(key + " must be a boolean");
    }
    for (const std::string& key : kHostKeys) {
      // A host of spaces alone counts as empty. The surrounding spaces of any other are accepted
      // here and removed when it is stored.
      if (body.contains(key) &&
          (!body.at(key).is_string() || trimmed(body.at(key).get<std::string>()).empty())) {
        co_return bad_value(key + " must be a non-empty host or IP");
      }
    }
    for (const std::string& key : kPortKeys) {
      if (body.contains(key) && !integer_in(body.at(key), 1, 65535)) {
        co_return bad_value(key + " must be an integer 1-65535");
      }
    }
    if (body.contains("public_display_mode")) {
      const ojson& v = body.at("public_display_mode");
      // Comparing the JSON value with a text is false for numbers, null and other types, so they
      // are refused without a type test of their own.
      if (v != "fullscreen" && v != "windowed" && v != "off") {
        co_return bad_value("public_display_mode must be 'fullscreen', 'windowed' or 'off'");
      }
    }
    if (body.contains("public_display_window_size") &&
        !is_size_text(body.at("public_display_window_size"))) {
      co_return bad_value(
          "public_display_window_size must look like 1280x720, within 320x240 and 7680x4320");
    }
    if (body.contains("spout_size") && !is_size_text(body.at("spout_size"))) {
      co_return bad_value("spout_size must look like 1920x1080, within 320x240 and 7680x4320");
    }
    if (body.contains("spout_fps") && !integer_in(body.at("spout_fps"), 1, 120)) {
      co_return bad_value("spout_fps must be an integer 1-120");
    }
    if (body.contains("public_display_monitor")) {
      const ojson& v = body.at("public_display_monitor");
      if (!v.is_string()) co_return bad_value("public_display_monitor must be a string");
      const std::string device = v.get<std::string>();
      MonitorSource& monitors = state->deps.monitors ? *state->deps.monitors : system_monitors();
      // An empty name skips the search and is accepted. Any other must belong to a monitor
      // attached now, and the refusal lists the attached devices so the caller can choose again.
      if (!device.empty() && !find_monitor(device, monitors)) {
        ojson attached = ojson::array();
        for (const ojson& m : list_monitors(monitors)) attached.push_back(m.at("device"));
        co_return json_response(ojson{{"ok", false},
                                      {"error", "monitor " + py_repr(device) + " is not attached"},
                                      {"attached", std::move(attached)}},
                                400);
      }
    }
    if (body.contains("public_display_resolution")) {
      const ojson& v = body.at("public_display_resolution");
      if (v != "hd" && v != "native") {
        co_return bad_value("public_display_resolution must be 'hd' or 'native'");
      }
    }
    // Everything has been checked by now, so the get on the host texts cannot meet another type.
    // Keys absent from the body keep their stored value.
    ctx->cfg->update_and_save([&body](ojson& raw) {
      ojson& output = raw["output"];
      for (const auto& group : {kBoolKeys, kHostKeys, kPortKeys, kSpoutKeys}) {
        for (const std::string& key : group) {
          if (!body.contains(key)) continue;
          output[key] = contains(kHostKeys, key) ? ojson(trimmed(body.at(key).get<std::string>()))
                                                 : body.at(key);
        }
      }
      for (const std::string& key : kDisplayKeys) {
        if (body.contains(key)) raw[key] = body.at(key);
      }
    });
    // Presence decides, not change: sending spout_fps with the value it already has still
    // re-applies the output.
    const bool spout = std::any_of(kSpoutKeys.begin(), kSpoutKeys.end(),
                                   [&](const std::string& k) { return body.contains(k); });
    if (spout) {
      std::string failure;
      try {
        ctx->windows->apply_spout();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        // The settings are already saved at this point, so a 500 here means that the output could
        // not be applied, not that the change was lost.
        co_return json_response(ojson{{"ok", false}, {"error", "Spout output: " + failure}}, 500);
      }
    }
    co_return json_response(ojson{{"ok", true}});
  });
  return routes;
}

}  // namespace edge
