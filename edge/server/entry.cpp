/*
 * Carries the server from process start to its running loop. The port is probed first, then the
 * application factory is made, the listening address is chosen from the settings, and both go to
 * the web server. An exception on that path is written to stderr, a log file and an error box, and
 * then thrown on to the caller.
 */
#include "edge/server/entry.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <typeinfo>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/portable.h"
#include "edge/server/error_box.h"
#include "edge/server/json_route.h"
#include "edge/server/platform.h"
#include "web/client.h"
#include "web/server.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

// Never throws for a missing key: it yields "?" instead. Strings come back without quotes and
// other values as their JSON text, so a version of 3 reads "3".
std::string field_text(const ojson& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end()) return "?";
  return it->is_string() ? it->get<std::string>() : dump_wire(*it);
}

// The expanded format must fit in 64 bytes with its terminator; the one used below takes 19
// characters.
std::string local_time(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm = local_calendar_time(now);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

// A port that does not accept a loopback connection counts as free. Otherwise the holder is asked
// for its version, and an answer with software_id "X" and version "1.2" is reported as "another
// Quillmote (X v1.2)".
void check_port_free(unsigned short port) {
  if (!loopback_accepts(port)) return;
  std::string holder = "another application";
  try {
    web::ClientResponse r =
        web::http_get("127.0.0.1", port, "/api/version", std::chrono::seconds(3));
    if (r.status >= 200 && r.status < 300) {
      ojson answer = parse_json(r.body, "/api/version answer");
      if (answer.is_object()) {
        holder = "another Quillmote (" + field_text(answer, "software_id") + " v" +
                 field_text(answer, "version") + ")";
      }
    }
  } catch (const std::exception&) {
    // Only names the holder: any failure leaves "another application".
  }
  // Thrown outside the try block above, whose handler would otherwise swallow it.
  throw RuntimeError("Quillmote cannot start: port 8080 is already in use by " + holder +
                     ".\n\nClose the other Quillmote window (or end its process) and start this "
                     "one again. Only one Quillmote app can run at a time.");
}

// Falls back to loopback whenever the setting is missing or cannot be read, so the network is
// opened only by a value that was read and counts as true.
std::string bind_host(const std::function<std::unique_ptr<EdgeConfig>()>& load) {
  bool remote = false;
  try {
    auto cfg = load();
    auto raw = cfg->raw();
    auto auth = raw->find("auth");
    if (auth != raw->end()) {
      // Caught by the handler below, so a malformed section ends in the same loopback fallback as
      // an unreadable file.
      if (!auth->is_object()) throw TypeError("auth is not a section");
      auto value = auth->find("remote_enabled");
      remote = value != auth->end() && json_truth(*value);
    }
  } catch (const std::exception&) {
    log()->warn("Could not read auth.remote_enabled; binding loopback");
    remote = false;
  }
  std::string host = remote ? "0.0.0.0" : "127.0.0.1";
  log()->info("Listening on {}:8080 (Remote Access {})", host, remote ? "ON" : "off");
  return host;
}

std::string failure_report(const std::exception& error) {
  int status = 0;
  const char* mangled = typeid(error).name();
  // With a null buffer the function allocates the result by malloc, hence the free below, which
  // also accepts the null left by a failure. The mangled name then stands in.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return "Quillmote Server start-up failed\n" + type + ": " + error.what();
}

// Each channel is tried on its own, so a failed log file does not prevent the error box, and
// neither hides the original error.
void report_startup_failure(const fs::path& root, const std::string& report) {
  std::cerr << report << std::endl;
  try {
    std::error_code ec;
    // The error_code form keeps a failed mkdir from throwing; the stream then simply fails to open
    // and the writes do nothing.
    fs::create_directories(root / "data" / "logs", ec);
    std::ofstream out(root / "data" / "logs" / "startup_error.log",
                      std::ios::app | std::ios::binary);
    out << "\n===== " << local_time("%Y-%m-%d %H:%M:%S") << " =====\n" << report << "\n";
  } catch (const std::exception&) {
  }
  // Keeps the end of a long report: of 2000 bytes, the box shows those from offset 500 on.
  std::string tail = report.size() > 1500 ? report.substr(report.size() - 1500) : report;
  try {
    show_error_box("Quillmote Server failed to start", tail);
  } catch (...) {
  }
}

void server_main(ServerMainOptions options) {
  // Before anything else: from here on a Ctrl+C or SIGTERM, however early,
  // stops the server through its shut-down road instead of killing the
  // process half-way through its start.
  if (options.handle_signals) web::hold_stop_signals();
  // The capture library's Media Foundation back end must not use hardware
  // transforms (the launcher sets it too).
  set_environment("OPENCV_VIDEOIO_MSMF_ENABLE_HW_TRANSFORMS", "0");
  std::string rule(60, '=');
  std::cout << rule << "\n"
            << "Ziza D5 \u2014 Quillmote Server\n"
            << rule << std::endl;
  // Settled before the try block because the handler needs it to place the log file.
  const fs::path root = options.install_root.empty() ? paths().project_root : options.install_root;
  try {
    check_port_free(options.port);
    // The dependencies are copied or borrowed here, not moved, because bind_host still needs
    // load_config on the next line.
    web::AppFactory factory = create_app(options.deps);
    std::string host = bind_host(options.deps.load_config);
    web::ServerOptions server;
    server.host = host;
    server.port = options.port;
    server.handle_signals = options.handle_signals;
    server.on_listening = options.on_listening;
    // The text goes in as an argument, so braces inside it are not taken for format fields.
    server.notice = [](const std::string& text) { log()->info("{}", text); };
    web::run_app(std::move(factory), std::move(server));
  } catch (const std::exception& e) {
    report_startup_failure(root, failure_report(e));
    throw;
  }
}

void server_main() {
  ServerMainOptions options;
  options.deps = default_server_deps();
  server_main(std::move(options));
}

}  // namespace edge
