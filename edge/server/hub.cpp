#include "edge/server/hub.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "edge/core/logging.h"
#include "edge/server/json_route.h"
#include "web/websocket.h"

namespace edge {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

std::int64_t system_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct WebSocketHub::Client {
  std::shared_ptr<web::WebSocket> ws;
};

WebSocketHub::WebSocketHub(std::shared_ptr<EdgeConfig> cfg, std::function<std::int64_t()> wall_ms)
    : _cfg(std::move(cfg)), _wall_ms(wall_ms ? std::move(wall_ms) : system_wall_ms) {}

ojson WebSocketHub::status_greeting() const {
  ojson runtime = ojson::object();
  runtime["camera_ok"] = false;
  runtime["lighting_ok"] = false;
  runtime["ptz_connected"] = false;
  runtime["vision_fps"] = 0.0;
  runtime["pointer_engaged"] = false;
  runtime["pointer_visible"] = false;
  runtime["last_gesture"] = "None";
  runtime["last_conf"] = 0.0;
  runtime["last_hand"] = "None";
  auto raw = _cfg->raw();
  ojson kiosk = ojson::object();
  kiosk["content_url"] = setting(*raw, "kiosk_content_url");
  kiosk["visual_theme"] = setting(*raw, "kiosk_visual_theme");
  ojson audio = get_audio_config(*_cfg);
  for (auto& [k, v] : audio.items()) kiosk[k] = v;
  kiosk["intro_animation_enabled"] = setting(*raw, "intro_animation_enabled");
  ojson msg = ojson::object();
  msg["type"] = "status";
  msg["ts"] = _wall_ms();
  msg["payload"] = ojson{{"runtime", std::move(runtime)}, {"kiosk", std::move(kiosk)}};
  return msg;
}

ojson WebSocketHub::timing_greeting() const {
  ojson payload = ojson::object();
  payload["tracking_degraded_threshold_ms"] = 300;
  payload["hand_dropout_tolerance_ms"] = 1000;
  payload["ui_stale_threshold_ms"] = 500;
  payload["ui_freeze_threshold_ms"] = 120;
  payload["ui_teleport_threshold_ms"] = 800;
  payload["ui_render_stabilization_ms"] = 200;
  payload["log_level"] = _cfg->section("diagnostics").at("log_level");
  ojson msg = ojson::object();
  msg["type"] = "timing_config";
  msg["ts"] = _wall_ms();
  msg["payload"] = std::move(payload);
  return msg;
}

void WebSocketHub::remove(const std::shared_ptr<Client>& client) {
  std::erase(_clients, client);
  std::erase(_diag_clients, client);
  publish_diag_count();
}

web::Task<web::Response> WebSocketHub::handle(web::Request& request) {
  auto ws = co_await web::WebSocket::accept(request);
  auto client = std::make_shared<Client>();
  client->ws = ws;
  co_await ws->send_text(std::make_shared<const std::string>(dump_wire(status_greeting())));
  co_await ws->send_text(std::make_shared<const std::string>(dump_wire(timing_greeting())));
  _clients.push_back(client);
  log()->info("WebSocket client connected ({} total)", _clients.size());

  // The clean-up runs however the handler ends, a torn-down loop included.
  struct Cleanup {
    WebSocketHub* hub;
    std::shared_ptr<Client> client;
    ~Cleanup() {
      hub->remove(client);
      log()->info("WebSocket client disconnected ({} remaining, {} diagnostics)",
                  hub->_clients.size(), hub->_diag_clients.size());
    }
  } cleanup{this, client};

  for (;;) {
    auto message = co_await ws->receive();
    if (!message) break;
    if (!message->text) continue;
    ojson parsed = ojson::parse(message->data, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      log()->warn("WebSocket: unparseable client message ignored");
      continue;
    }
    if (!parsed.is_object()) continue;
    auto type = parsed.find("type");
    if (type == parsed.end() || !type->is_string() || *type != "subscribe") continue;
    auto value = parsed.find("diagnostics");
    if (value != parsed.end() && json_truth(*value)) {
      if (std::find(_diag_clients.begin(), _diag_clients.end(), client) == _diag_clients.end()) {
        _diag_clients.push_back(client);
      }
      publish_diag_count();
      log()->info("WebSocket client subscribed to diagnostics ({} subscriber(s))",
                  _diag_clients.size());
    } else {
      std::erase(_diag_clients, client);
      publish_diag_count();
      log()->info("WebSocket client unsubscribed from diagnostics ({} remaining)",
                  _diag_clients.size());
    }
  }
  web::Response closed(101);
  closed.mark_upgraded();
  co_return closed;
}

web::Task<void> WebSocketHub::broadcast(ojson message) {
  if (_clients.empty()) co_return;
  auto text = std::make_shared<const std::string>(dump_wire(message));
  auto snapshot = _clients;
  std::vector<std::shared_ptr<Client>> dead;
  for (const auto& client : snapshot) {
    try {
      co_await client->ws->send_text(text);
    } catch (const boost::system::system_error&) {
      dead.push_back(client);
    }
    // A cancellation of the broadcast itself goes on.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
  for (const auto& client : dead) remove(client);
}

}  // namespace edge
