// The Wi-Fi route group's work: NetworkManager's `nmcli` (and the `ip`
// command's default route on the fallback path), one child process per step,
// each from an argument vector. Every function here blocks; the routes run
// them off the event loop, one job at a time. The network key goes only to
// the `nmcli` child: no log line, error text or answer carries it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/config.h"
#include "edge/ops/json_reply.h"
#include "process/run.h"
#include "web/app.h"

namespace edge {

// Decided once per process.
struct NetworkEnvironment {
  bool is_linux = false;
  // Where nmcli was found on the search path (looked for on Linux only).
  std::optional<std::filesystem::path> nmcli_path;
  bool available() const { return nmcli_path.has_value(); }
  static NetworkEnvironment detect();
};

using StepRunner = std::function<process::ProcessResult(const std::vector<std::string>& argv,
                                                        std::chrono::milliseconds limit,
                                                        const process::RunOptions&)>;

// The fields of one line of nmcli's terse output: split at the colons that
// nmcli does not escape, "\:" and "\\" read back as ":" and "\".
std::vector<std::string> nmcli_fields(const std::string& line);

// The network entries of a Wi-Fi list: the first line of each SSID, hidden
// networks and short lines left out, strongest signal first (stable).
ojson parse_wifi_list(const std::string& output);

// The device's outbound IPv4 address (the one a datagram to a public address
// would leave from), or none (network_linux.cpp, network_win32.cpp).
std::optional<std::string> get_local_ip();

class NetworkGroup {
 public:
  struct Deps {
    StepRunner run;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::optional<std::string>()> local_ip;
  };
  explicit NetworkGroup(NetworkEnvironment env);
  NetworkGroup(NetworkEnvironment env, Deps deps);

  bool available() const { return _env.available(); }

  // The answers given at once, without running anything, when nmcli is not there.
  static ojson scan_unavailable();
  static ojson connect_unavailable();
  static ojson radio_unavailable();

  // GET /api/network/status: from nmcli, or the fallback status. A step that
  // outlives its limit gives {"available": true, "connected": false,
  // "error": "nmcli timeout"} after the warning "nmcli status timed out".
  ojson status();
  ojson scan();
  // The body of POST /api/network/connect: 400 "SSID required" for an empty
  // SSID, else the connect result. TypeError for a body that is not an
  // object or values that are not text.
  JsonReply connect(const std::string& body_text);
  // The body of POST /api/network/wifi_radio.
  JsonReply radio(const std::string& body_text);

  // The steps, for the route handlers and the tests.
  ojson nmcli_status();
  ojson nmcli_scan();
  ojson nmcli_connect(const std::string& ssid, const std::string& password);
  ojson nmcli_radio(bool enabled);
  ojson fallback_status();
  std::optional<std::string> device_ip(const std::string& device);

 private:
  process::ProcessResult nmcli(std::vector<std::string> args, std::chrono::milliseconds limit,
                               std::vector<std::size_t> secret_args = {});

  NetworkEnvironment _env;
  Deps _deps;
};

// GET /api/network/status and POST /api/network/scan, /api/network/connect,
// /api/network/wifi_radio. Every job runs on the group's own two "nmcli"
// threads, one job at a time across all requests. No feature set calls this.
// `cfg` is not read. Logs "Network routes registered (nmcli available)" or
// "(nmcli NOT available)".
web::Routes network_routes(const EdgeConfig& cfg);
web::Routes network_routes(std::shared_ptr<NetworkGroup> group);

}  // namespace edge
