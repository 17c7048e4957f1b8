#include "edge/browser/window_ops.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "edge/core/errors.h"
#include "edge/core/json_values.h"
#include "edge/core/literal.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "web/async.h"

namespace edge {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

const char* kNowhere =
    "Nowhere to show content: the content display is Off and the Spout video stream is off "
    "(both on the Output page). Set the display to Fullscreen or Windowed, or turn the Spout "
    "stream on.";

// A whole number field of a remembered record; 0 when absent or not a number.
int int_field(const ojson& record, const char* key) {
  if (!record.contains(key) || !record.at(key).is_number()) return 0;
  const double v = record.at(key).get<double>();
  if (!std::isfinite(v) || std::abs(v) > 1e9) return 0;
  return static_cast<int>(v);
}

std::optional<int> parse_decimal(std::string part) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  part.erase(part.begin(), std::find_if_not(part.begin(), part.end(), space));
  part.erase(std::find_if_not(part.rbegin(), part.rend(), space).base(), part.end());
  std::size_t start = (!part.empty() && (part[0] == '+' || part[0] == '-')) ? 1 : 0;
  if (start == part.size() || part.size() - start > 9) return std::nullopt;
  for (std::size_t i = start; i < part.size(); ++i) {
    if (part[i] < '0' || part[i] > '9') return std::nullopt;
  }
  return std::stoi(part);
}

}  // namespace

WindowController& need_window(const std::shared_ptr<WindowController>& ctrl) {
  if (!ctrl) throw RuntimeError("Browser window control is not part of this build");
  return *ctrl;
}

bool window_running(const std::shared_ptr<WindowController>& ctrl) {
  return ctrl && ctrl->is_running();
}

double render_scale(const std::string& resolution, int width, int height) {
  if (resolution == "native") return 1.0;
  const double short_side = static_cast<double>(std::min(width, height));
  return std::max(1.0, round_half_even(short_side / 1080.0, 4));
}

std::optional<std::pair<int, int>> parse_window_size(const ojson& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find('x', from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  if (parts.size() != 2) return std::nullopt;
  const auto w = parse_decimal(parts[0]);
  const auto h = parse_decimal(parts[1]);
  if (!w || !h) return std::nullopt;
  return std::make_pair(*w, *h);
}

WindowOps::WindowOps(WindowOpsInputs inputs) : _in(std::move(inputs)) {}

web::Task<void> WindowOps::launch_dashboard() {
  auto self = shared_from_this();
  WindowController& dashboard = need_window(_in.dashboard);
  if (dashboard.is_running()) {
    if (co_await dashboard.is_healthy()) co_return;
    co_await dashboard.stop();
  }
  const RawSnapshot raw = _in.cfg->raw();
  const ojson remembered =
      raw->contains("dashboard_window") ? raw->at("dashboard_window") : ojson();
  StartArgs args;
  args.content_url = kKioskManagerUrl;
  args.kiosk_mode = false;
  args.zoom_level = _in.content_zoom;
  const SettingsReader top(raw, "");
  args.window_size = std::make_pair(top.integer("kiosk_manager_design_width_px"),
                                    top.integer("kiosk_manager_design_height_px"));
  if (remembered.is_object() && int_field(remembered, "width") >= 400 &&
      int_field(remembered, "height") >= 300) {
    args.placement =
        std::array<int, 4>{int_field(remembered, "x"), int_field(remembered, "y"),
                           int_field(remembered, "width"), int_field(remembered, "height")};
    if (remembered.contains("state") && remembered.at("state").is_string()) {
      const std::string wanted = remembered.at("state").get<std::string>();
      if (wanted == "maximized" || wanted == "fullscreen") args.window_state = wanted;
    }
  }
  co_await dashboard.start(std::move(args));
}

web::Task<void> WindowOps::remember_dashboard_window() {
  auto self = shared_from_this();
  ojson last = [&] {
    const RawSnapshot raw = _in.cfg->raw();
    return raw->contains("dashboard_window") ? raw->at("dashboard_window") : ojson(nullptr);
  }();
  bool failing = false;
  while (true) {
    co_await web::sleep(_in.placement_period);
    try {
      if (!window_running(_in.dashboard)) continue;
      const std::optional<ojson> bounds = co_await _in.dashboard->window_bounds();
      if (!bounds || !bounds->is_object()) continue;
      std::string window_state = "normal";
      if (bounds->contains("windowState") && bounds->at("windowState").is_string()) {
        window_state = bounds->at("windowState").get<std::string>();
      }
      if (window_state == "minimized") continue;
      ojson record = ojson::object();
      record["x"] = int_field(*bounds, "left");
      record["y"] = int_field(*bounds, "top");
      record["width"] = int_field(*bounds, "width");
      record["height"] = int_field(*bounds, "height");
      record["state"] = window_state;
      if (record == last || record["width"] == 0) continue;
      _in.cfg->update_and_save([&record](ojson& raw) { raw["dashboard_window"] = record; });
      last = std::move(record);
      failing = false;
    } catch (const std::exception& e) {
      // One line per spell of failures; the watcher keeps its place and tries again.
      if (!failing) log()->error("Could not remember the dashboard window's place: {}", e.what());
      failing = true;
    }
  }
}

web::Task<void> WindowOps::launch_content(std::string url) {
  auto self = shared_from_this();
  const RawSnapshot raw = _in.cfg->raw();
  const ojson mode_value = setting(*raw, "public_display_mode");
  const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : std::string();
  if (!mode_value.is_string() || (mode != "fullscreen" && mode != "windowed" && mode != "off")) {
    throw RuntimeError("public_display_mode must be 'fullscreen', 'windowed' or 'off', got " +
                       py_literal(mode_value));
  }
  if (mode == "off") {
    if (window_running(_in.content)) co_await _in.content->stop();
    if (!json_truth(_in.cfg->section("output").at("spout_enabled"))) throw RuntimeError(kNowhere);
    log()->info("Content display is off (Output page); the Spout stream carries the content");
    co_return;
  }
  WindowController& content = need_window(_in.content);
  std::optional<std::pair<int, int>> position, size;
  std::optional<double> scale;
  const ojson selection_value = setting(*raw, "public_display_monitor");
  const bool automatic = !json_truth(selection_value);
  std::optional<std::string> selection;
  if (!automatic) selection = plain_text(selection_value);
  std::optional<std::string> dashboard_screen;
  if (automatic && _in.dashboard) {
    dashboard_screen = co_await _in.dashboard->window_monitor();
  }
  MonitorSource& monitors = _in.monitors ? *_in.monitors : system_monitors();
  const std::optional<ojson> chosen =
      choose_screen(selection, dashboard_screen, std::nullopt, monitors);
  if (chosen) {
    position = std::make_pair(chosen->at("x").get<int>(), chosen->at("y").get<int>());
    log()->info("Content display screen: {} ({})", chosen->at("device").get<std::string>(),
                automatic ? "Automatic, the dashboard's screen" : "selected on the Output page");
    size = std::make_pair(chosen->at("width").get<int>(), chosen->at("height").get<int>());
    const ojson resolution = setting(*raw, "public_display_resolution");
    if (!resolution.is_string() || (resolution != "hd" && resolution != "native")) {
      throw RuntimeError("public_display_resolution must be 'hd' or 'native', got " +
                         py_literal(resolution));
    }
    scale = render_scale(resolution.get<std::string>(), size->first, size->second);
  }
  if (mode == "windowed") {
    const ojson size_value = setting(*raw, "public_display_window_size");
    size = parse_window_size(size_value);
    if (!size) {
      throw RuntimeError("public_display_window_size must look like 1280x720, got " +
                         py_literal(size_value));
    }
    scale = 1.0;
  }
  const bool kiosk = mode == "fullscreen";
  if (content.is_running()) {
    if (content.is_kiosk() == kiosk && co_await content.navigate(url)) {
      co_await content.bring_to_front();
      co_return;
    }
    co_await content.stop();
  }
  StartArgs args;
  args.content_url = url;
  args.kiosk_mode = kiosk;
  args.screen_position = position;
  args.zoom_level = _in.content_zoom;
  args.window_size = size;
  args.device_scale = scale;
  co_await content.start(std::move(args));
  co_await content.bring_to_front();
  if (kiosk && chosen && _in.dashboard) {
    if (!dashboard_screen) dashboard_screen = co_await _in.dashboard->window_monitor();
    const std::string device = chosen->at("device").get<std::string>();
    if (dashboard_screen && *dashboard_screen == device) {
      if (co_await _in.dashboard->minimize_os_window()) {
        log()->info("Dashboard minimised: the show is fullscreen on its screen ({})", device);
      } else {
        log()->warn("Could not minimise the dashboard; the show may be behind it");
      }
    }
  }
}

std::string WindowOps::content_public_url() const {
  const ojson value = setting(*_in.cfg->raw(), "kiosk_content_url");
  if (!value.is_string()) {
    throw RuntimeError("kiosk_content_url must be text, got " + py_literal(value));
  }
  return std::string(kPublicPageUrl) + percent_encode(value.get<std::string>());
}

std::string WindowOps::test_page_url() const {
  const ojson value = setting(*_in.cfg->raw(), "kiosk_content_url");
  if (!value.is_string()) {
    throw RuntimeError("kiosk_content_url must be text, got " + py_literal(value));
  }
  return std::string(kTestPageUrl) + percent_encode(value.get<std::string>());
}

void WindowOps::apply_spout() {
  const ojson output = _in.cfg->section("output").get();
  try {
    const SettingsReader r(output, "output");
    const bool enabled = r.boolean("spout_enabled");
    const std::string url = content_public_url();
    _in.apply_spout(enabled, url, r.text("spout_size"), r.integer("spout_fps"));
  } catch (const std::exception& e) {
    _in.spout_failed(std::string(e.what()));
    throw;
  }
}

}  // namespace edge
