/*
 * Reads and changes the Wi-Fi connection by running nmcli as a child process and turning its terse
 * text into JSON. The public status, scan, connect and radio first ask available(); without nmcli,
 * status falls back to a check that needs no nmcli and the others answer with a fixed refusal.
 * With nmcli, each hands over to its nmcli_ step, which builds an argument list, runs it through
 * the nmcli member and reads the output with the line and field helpers. A step lets
 * ProcessTimeout through and the public method turns it into an answer, so code calling a step
 * directly has to handle it.
 */
#include "edge/ops/network.h"

#include <algorithm>
#include <thread>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/utf8_path.h"
#include "process/find.h"

namespace edge {

namespace {

using namespace std::chrono_literals;

// Shared by the connect and radio refusals, so both show the same text.
constexpr const char* kNotAvailable = "WiFi management not available on this device";

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.network");
  return logger;
}

// A text of blanks only has no first kept character and comes back empty. Otherwise both ends are
// included: in " ab" plus a line feed, a is 1 and b is 2, so two characters are kept.
std::string strip(const std::string& s) {
  auto a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return {};
  auto b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

// The whole output trimmed, then split at line feeds.
std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::string text = strip(out);
  if (text.empty()) return lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    // On the last line nl is npos, and npos - start still reaches past the end, so substr takes
    // the whole rest. Blank lines in the middle are kept as empty strings.
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A whole decimal number (blanks and a sign allowed), or none.
std::optional<long long> whole_number(const std::string& text) {
  std::string s = strip(text);
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // At most 18 digits are accepted, which fits a long long, so stoll below cannot overflow. An
  // empty text or a lone sign has no digit and gives none; "-70" has i = 1 and two digits.
  if (i >= s.size() || s.size() - i > 18) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  return std::stoll(s);
}

JsonReply ok(ojson body) { return {200, std::move(body)}; }

// An error text of nmcli with the key masked, should nmcli ever echo it.
std::string without_secret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t pos; (pos = text.find(secret)) != std::string::npos;) {
    text.replace(pos, secret.size(), "********");
  }
  return text;
}

// Valid JSON of another kind, such as a list or a number, is a TypeError, so callers can look up
// keys without checking again.
ojson parse_object(const std::string& body_text) {
  ojson body = parse_json(body_text, "The request");
  if (!body.is_object()) throw TypeError("The request must be a JSON object");
  return body;
}

// The connect body as parse_object reads it, but a syntax error does not
// carry the parser's excerpt of the text: the excerpt may hold the network
// key, and the server logs the error of a request it answers with 500.
ojson parse_connect_body(const std::string& body_text) {
  try {
    return parse_object(body_text);
  } catch (const ValueError&) {
    throw ValueError("The request is not valid JSON");
  }
}

// An absent key counts as empty text, while null or a number is a TypeError. Blanks around the
// value are dropped, so an SSID of spaces only ends up empty and connect refuses it.
std::string text_value(const ojson& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return "";
  if (!it->is_string()) throw TypeError(std::string(key) + " must be text");
  return strip(it->get<std::string>());
}

}  // namespace

// Off Linux both fields keep their defaults, so available() is false and the group takes its paths
// without nmcli.
NetworkEnvironment NetworkEnvironment::detect() {
  NetworkEnvironment env;
#ifdef __linux__
  env.is_linux = true;
  env.nmcli_path = process::find_executable("nmcli");
#endif
  return env;
}

std::vector<std::string> nmcli_fields(const std::string& line) {
  // Begins with one empty field, so an empty line yields one field and n unescaped colons yield n
  // + 1.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // A backslash is an escape only before a colon or another backslash; elsewhere, also at the
    // end of the line, it stays as text. The line a\:b:70 gives the two fields a:b and 70.
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

ojson parse_wifi_list(const std::string& output) {
  ojson networks = ojson::array();
  std::vector<std::string> seen;
  for (const auto& line : output_lines(output)) {
    if (line.empty()) continue;
    auto f = nmcli_fields(line);
    // The indexes used here follow the field list nmcli_scan asks for,
    // IN-USE,SSID,SIGNAL,SECURITY; the two have to change together.
    if (f.size() < 4) continue;
    const std::string& ssid = f[1];
    if (ssid.empty() || std::find(seen.begin(), seen.end(), ssid) != seen.end()) continue;
    seen.push_back(ssid);
    networks.push_back({{"ssid", ssid},
                        {"signal", whole_number(f[2]).value_or(0)},
                        {"security", f[3]},
                        {"connected", strip(f[0]) == "*"}});
  }
  // Each signal is an integer by now, an unreadable one having been stored as 0, so the comparison
  // never meets a null.
  std::stable_sort(networks.begin(), networks.end(), [](const ojson& a, const ojson& b) {
    return a["signal"].get<long long>() > b["signal"].get<long long>();
  });
  return networks;
}

// Wires the steps to real child processes, real sleeping and the system's own address; the other
// constructor accepts substitutes for all three.
NetworkGroup::NetworkGroup(NetworkEnvironment env)
    : NetworkGroup(std::move(env),
                   Deps{[](const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                           const process::RunOptions& options) {
                          return process::run_process(argv, limit, options);
                        },
                        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                        [] { return get_local_ip(); }}) {}

NetworkGroup::NetworkGroup(NetworkEnvironment env, Deps deps)
    : _env(std::move(env)), _deps(std::move(deps)) {}

// Puts the program in front of args and runs it. The exit code is left to the caller to judge.
process::ProcessResult NetworkGroup::nmcli(std::vector<std::string> args,
                                           std::chrono::milliseconds limit,
                                           std::vector<std::size_t> secret_args) {
  args.insert(args.begin(), _env.nmcli_path ? utf8_path(*_env.nmcli_path) : "nmcli");
  process::RunOptions options;
  // Callers count secret positions within their own args, and the program name inserted above
  // moves each by one. In a connect with a key, the key is args[5] and becomes argv[6].
  for (auto& i : secret_args) ++i;
  options.secret_args = secret_args;
  return _deps.run(args, limit, options);
}

ojson NetworkGroup::scan_unavailable() {
  return ojson{{"available", false}, {"networks", ojson::array()}};
}

ojson NetworkGroup::connect_unavailable() {
  return ojson{{"available", false}, {"success", false}, {"error", kNotAvailable}};
}

ojson NetworkGroup::radio_unavailable() {
  return ojson{{"success", false}, {"error", kNotAvailable}};
}

std::optional<std::string> NetworkGroup::device_ip(const std::string& device) {
  process::ProcessResult r = nmcli({"-t", "-f", "IP4.ADDRESS", "device", "show", device}, 15s);
  for (const auto& line : output_lines(r.out)) {
    if (line.find("IP4.ADDRESS") == std::string::npos) continue;
    auto colon = line.find(':');
    std::string value = strip(colon == std::string::npos ? line : line.substr(colon + 1));
    // Cuts the prefix length; without a slash find returns npos and the value is kept whole.
    return value.substr(0, value.find('/'));
  }
  return std::nullopt;
}

// Combines up to five nmcli calls: the device list, an address for each kind of device, the active
// network and the radio switch. Each has its own 15 s limit, so the whole can take longer than one
// limit.
ojson NetworkGroup::nmcli_status() {
  std::optional<std::string> wifi_dev, eth_dev, eth_state;
  process::ProcessResult devices = nmcli({"-t", "-f", "DEVICE,TYPE,STATE", "device"}, 15s);
  for (const auto& line : output_lines(devices.out)) {
    auto f = nmcli_fields(line);
    if (f.size() < 3) continue;
    // The first device of each type is the one reported; later ones are ignored.
    if (f[1] == "wifi" && !wifi_dev) wifi_dev = f[0];
    if (f[1] == "ethernet" && !eth_dev) {
      eth_dev = f[0];
      eth_state = f[2];
    }
  }
  bool eth_connected = eth_dev && eth_state == "connected";
  // The wired address costs a child process, so it is asked for only when the state is exactly
  // "connected". The Wi-Fi address is asked for whenever there is a Wi-Fi device.
  std::optional<std::string> eth_ip = eth_connected ? device_ip(*eth_dev) : std::nullopt;
  std::optional<std::string> wifi_ip = wifi_dev ? device_ip(*wifi_dev) : std::nullopt;
  ojson ssid = nullptr, signal = nullptr;
  if (wifi_dev) {
    // "--rescan no" makes nmcli answer from the list it already holds, so asking for the status
    // does not start a scan.
    process::ProcessResult active = nmcli({"-t", "-f", "ACTIVE,SSID,SIGNAL", "device", "wifi",
                                           "list", "ifname", *wifi_dev, "--rescan", "no"},
                                          15s);
    for (const auto& line : output_lines(active.out)) {
      auto f = nmcli_fields(line);
      if (f.size() < 3 || strip(f[0]) != "yes") continue;
      ssid = f[1];
      // An unreadable signal stays null here although the SSID is set; parse_wifi_list stores 0
      // instead.
      if (auto n = whole_number(f[2])) signal = *n;
      break;
    }
  }
  // Wi-Fi counts as connected when an active network was found in the list, not by the state of
  // the device.
  bool wifi_connected = !ssid.is_null();
  // With both links up, Ethernet is the reported type and its address is preferred below; ssid and
  // signal still describe the Wi-Fi network.
  ojson type = eth_connected ? ojson("ethernet") : wifi_connected ? ojson("wifi") : ojson(nullptr);
  bool radio_on = strip(nmcli({"radio", "wifi"}, 15s).out) == "enabled";
  ojson ip = nullptr;
  if (eth_ip && !eth_ip->empty()) {
    ip = *eth_ip;
  } else if (wifi_ip) {
    ip = *wifi_ip;
  }
  return ojson{{"available", true},       {"connected", wifi_connected || eth_connected},
               {"connection_type", type}, {"ssid", ssid},
               {"signal", signal},        {"ip_address", ip},
               {"wifi_radio", radio_on}};
}

ojson NetworkGroup::nmcli_scan() {
  // The exit code of the rescan is dropped, so the list is still read when nmcli refuses to scan
  // again. A timeout here does end the whole scan. The pause after it gives new results time to
  // arrive.
  nmcli({"device", "wifi", "rescan"}, 10s);
  _deps.sleep(2s);
  process::ProcessResult r =
      nmcli({"-t", "-f", "IN-USE,SSID,SIGNAL,SECURITY", "device", "wifi", "list"}, 15s);
  if (r.exit_code != 0) {
    std::string err = strip(r.err);
    return ojson{{"available", true},
                 {"networks", ojson::array()},
                 {"error", err.empty() ? "Scan failed" : err}};
  }
  return ojson{{"available", true}, {"networks", parse_wifi_list(r.out)}};
}

ojson NetworkGroup::nmcli_connect(const std::string& ssid, const std::string& password) {
  std::vector<std::string> args = {"device", "wifi", "connect", ssid};
  std::vector<std::size_t> secret;
  if (!password.empty()) {
    args.push_back("password");
    args.push_back(password);
    // Taken right after the key is added, so it is the key's own position: six arguments give
    // index 5. Without a password neither the word nor an index is passed.
    secret.push_back(args.size() - 1);
  }
  process::ProcessResult r = nmcli(args, 30s, secret);
  if (r.exit_code == 0) return ojson{{"success", true}};
  std::string error = strip(r.err);
  // The reason is looked for in the error output, then in the normal output, and last comes a
  // fixed text, so the answer never has an empty error.
  if (error.empty()) error = strip(r.out);
  if (error.empty()) error = "Connection failed";
  // Two nmcli messages are recognised by a part of their text and replaced with shorter ones;
  // others are passed on with the key masked.
  if (error.find("Secrets were required") != std::string::npos) {
    error = "Password required for this network";
  } else if (error.find("No network with SSID") != std::string::npos) {
    error = "Network not found";
  }
  return ojson{{"success", false}, {"error", without_secret(error, password)}};
}

// On success "enabled" repeats the requested value; the switch is not read back.
ojson NetworkGroup::nmcli_radio(bool enabled) {
  process::ProcessResult r = nmcli({"radio", "wifi", enabled ? "on" : "off"}, 10s);
  if (r.exit_code == 0) return ojson{{"success", true}, {"enabled", enabled}};
  std::string err = strip(r.err);
  return ojson{{"success", false}, {"error", err.empty() ? "radio command failed" : err}};
}

// Gives the same keys as nmcli_status, with null for what cannot be known without nmcli. Any
// connection is reported as "ethernet", since nothing here tells the kinds apart.
ojson NetworkGroup::fallback_status() {
  bool connected = false;
  if (_env.is_linux) {
    // A missing or hanging ip command counts as not connected instead of failing the status. A
    // success with empty output means there is no default route.
    try {
      process::ProcessResult r =
          _deps.run({"ip", "route", "show", "default"}, 3s, process::RunOptions{});
      connected = r.exit_code == 0 && !strip(r.out).empty();
    } catch (const process::ProcessStartError&) {
    } catch (const process::ProcessTimeout&) {
    }
  } else {
    connected = _deps.local_ip().has_value();
  }
  auto ip = _deps.local_ip();
  return ojson{{"available", false},
               {"connected", connected},
               {"connection_type", connected ? ojson("ethernet") : ojson(nullptr)},
               {"ssid", nullptr},
               {"signal", nullptr},
               {"ip_address", ip ? ojson(*ip) : ojson(nullptr)},
               {"wifi_radio", nullptr}};
}

ojson NetworkGroup::status() {
  if (!available()) return fallback_status();
  try {
    return nmcli_status();
  } catch (const process::ProcessTimeout&) {
    log()->warn("nmcli status timed out");
    return ojson{{"available", true}, {"connected", false}, {"error", "nmcli timeout"}};
  }
}

ojson NetworkGroup::scan() {
  if (!available()) return scan_unavailable();
  try {
    return nmcli_scan();
  } catch (const process::ProcessTimeout&) {
    return ojson{{"available", true}, {"networks", ojson::array()}, {"error", "Scan timed out"}};
  }
}

// Availability is decided before the body is parsed, so without nmcli even a malformed body gets
// the "not available" answer. A failed or timed-out connection is still status 200 with "success"
// false; 400 is kept for a missing SSID.
JsonReply NetworkGroup::connect(const std::string& body_text) {
  if (!available()) return ok(connect_unavailable());
  ojson body = parse_connect_body(body_text);
  std::string ssid = text_value(body, "ssid");
  std::string password = text_value(body, "password");
  if (ssid.empty()) return {400, ojson{{"success", false}, {"error", "SSID required"}}};
  try {
    return ok(nmcli_connect(ssid, password));
  } catch (const process::ProcessTimeout&) {
    return ok(ojson{{"success", false}, {"error", "Connection timed out"}});
  }
}

JsonReply NetworkGroup::radio(const std::string& body_text) {
  if (!available()) return ok(radio_unavailable());
  ojson body = parse_object(body_text);
  auto it = body.find("enabled");
  // Only a JSON boolean is accepted: 1 or "true" is answered 400 and does not reach nmcli.
  if (it == body.end() || !it->is_boolean()) {
    return {400, ojson{{"success", false}, {"error", "enabled must be true or false"}}};
  }
  try {
    return ok(nmcli_radio(it->get<bool>()));
  } catch (const process::ProcessTimeout&) {
    return ok(ojson{{"success", false}, {"error", "Radio command timed out"}});
  }
}

}  // namespace edge
