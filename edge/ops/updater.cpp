/*
 * Carries an update from the command line to the restarted app, in a process apart from the app.
 * The arguments become either options or a text with an exit status, and with options run_update
 * takes the steps in order. Waiting and installing report failure by throwing to one handler in
 * run_update, whereas the log, the report and the restart keep their failures to themselves, so
 * they can be called from that handler too. The steps share no state but the UpdaterSystem passed
 * along and the log file, which is reopened for every line.
 */
#include "edge/ops/updater.h"

#include <cctype>
#include <ctime>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>

#include "edge/core/atomic_file.h"
#include "edge/core/json_io.h"
#include "edge/core/portable.h"
#include "edge/core/utf8_path.h"
#include "edge/ops/iso_time.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "QuillmoteUpdater";

constexpr const char* kUsage =
    "usage: QuillmoteUpdater [-h] --installer INSTALLER --wait-for PID --app APP --data-dir "
    "DATA_DIR\n"
    "                        [--from-version FROM_VERSION] [--to-version TO_VERSION]\n";

constexpr const char* kDescription =
    "Quillmote Desktop updater.\n"
    "\n"
    "A separate program from the app, compiled to its own QuillmoteUpdater.exe. The app hands it\n"
    "a downloaded installer and exits; the updater waits for the app to go, runs the installer\n"
    "and starts the app again. The app never replaces its own files: every update is a complete\n"
    "reinstall by the installer, which replaces the whole installation and leaves the customer's\n"
    "data alone, so nothing has to be replaceable while the app runs and no update is ever half\n"
    "applied. The updater uses nothing but the operating system's own facilities, so that it\n"
    "keeps working when the app does not.\n";

constexpr const char* kOptionHelp =
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --installer INSTALLER\n"
    "                        the signed installer to run\n"
    "  --wait-for PID        process id of the app to wait for\n"
    "  --app APP             the app to start once the install is done\n"
    "  --data-dir DATA_DIR   where the log and the report go\n"
    "  --from-version FROM_VERSION\n"
    "  --to-version TO_VERSION\n";

// Leaves `options` empty, which is what makes updater_main print the text and quit with status 2
// instead of updating.
UpdaterCommandLine usage_error(const std::string& message) {
  UpdaterCommandLine r;
  r.exit_code = 2;
  r.err = std::string(kUsage) + kProgram + ": error: " + message + "\n";
  return r;
}

// A whole decimal number with an optional sign and blanks around it.
std::optional<long> parse_pid(const std::string& text) {
  // Trims blanks first: " 42 " gives a = 1 and b = 2, so two characters are kept. A text of blanks
  // alone has no first character to find and is refused.
  std::size_t a = text.find_first_not_of(" \t");
  std::size_t b = text.find_last_not_of(" \t");
  if (a == std::string::npos) return std::nullopt;
  std::string s = text.substr(a, b - a + 1);
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A sign without digits is refused here, as is anything longer than 18 digits, before std::stol
  // sees it.
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  }
  return std::stol(s);
}

// Lines split at any line end; an empty text has none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // "\r\n" counts as one end, while a lone "\r" or "\n" ends a line too. So "a\r\n\nb" gives
    // "a", an empty line and "b".
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // Keeps a last line that has no line end; a text that ends with one gets no extra empty line.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

// Reads the arguments from left to right, then checks in a fixed order: missing options, unknown
// arguments, the process id. Only the first problem found is reported. An option given twice keeps
// its last value.
UpdaterCommandLine parse_updater_command_line(const std::vector<std::string>& args) {
  struct Option {
    const char* name;
    std::optional<std::string> value;
  };
  // The order matters: the first four are the required ones, and the code below fetches each value
  // by its index.
  Option options[] = {{"--installer", {}}, {"--wait-for", {}},     {"--app", {}},
                      {"--data-dir", {}},  {"--from-version", {}}, {"--to-version", {}}};
  std::vector<std::string> stray;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help ends the reading at once, so required options may be missing. It is not recognised
    // where an option's value is due: "--app -h" is a usage error.
    if (arg == "-h" || arg == "--help") {
      UpdaterCommandLine r;
      r.out = std::string(kUsage) + "\n" + kDescription + "\n" + kOptionHelp;
      return r;
    }
    std::string name = arg, value;
    bool inline_value = false;
    // Splits at the first "=", so a value may contain more of them: "--app=a=b" gives the value
    // "a=b". An empty value after "=" still counts as given.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      name = arg.substr(0, arg.find('='));
      value = arg.substr(arg.find('=') + 1);
      inline_value = true;
    }
    Option* match = nullptr;
    for (auto& o : options) {
      if (name == o.name) match = &o;
    }
    if (!match) {
      stray.push_back(arg);
      continue;
    }
    if (!inline_value) {
      // A following argument that starts with a dash is taken for an option, not a value, unless a
      // digit comes next or the dash stands alone. So "-5" is accepted as a value and "--app" is
      // not; the "=" form skips this test.
      if (i + 1 >= args.size() || (args[i + 1].rfind("-", 0) == 0 && args[i + 1].size() > 1 &&
                                   !std::isdigit(static_cast<unsigned char>(args[i + 1][1])))) {
        return usage_error("argument " + std::string(match->name) + ": expected one argument");
      }
      value = args[++i];
    }
    match->value = value;
  }
  std::string missing;
  for (int k = 0; k < 4; ++k) {
    if (!options[k].value) missing += (missing.empty() ? "" : ", ") + std::string(options[k].name);
  }
  if (!missing.empty()) return usage_error("the following arguments are required: " + missing);
  if (!stray.empty()) {
    std::string joined;
    for (const auto& s : stray) joined += (joined.empty() ? "" : " ") + s;
    return usage_error("unrecognized arguments: " + joined);
  }
  // Safe to dereference, since the required options have been checked above.
  auto pid = parse_pid(*options[1].value);
  if (!pid)
    return usage_error("argument --wait-for: invalid int value: '" + *options[1].value + "'");
  UpdaterOptions o;
  o.installer = path_from_utf8(*options[0].value);
  o.wait_for = *pid;
  o.app = path_from_utf8(*options[2].value);
  o.data_dir = path_from_utf8(*options[3].value);
  // Without these options the defaults of UpdaterOptions, "unknown", stay in place for the log and
  // the report.
  if (options[4].value) o.from_version = *options[4].value;
  if (options[5].value) o.to_version = *options[5].value;
  UpdaterCommandLine r;
  r.options = o;
  return r;
}

UpdaterSystem platform_updater_system() {
  UpdaterSystem sys;
  sys.process_is_running = [](long pid) { return process::process_is_running(pid); };
  sys.sleep_one_second = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  // A downloaded file carries no execute bit where the system asks for one
  // (Windows runs a program by its extension; the call changes nothing there); the
  // installer has been verified by the main program before the hand-over.
  sys.make_runnable = [](const fs::path& installer) {
    // `add` keeps the permissions the file already has; the default, replace, would leave the
    // owner with execute alone. A failure throws and so ends the install step.
    fs::permissions(installer, fs::perms::owner_exec, fs::perm_options::add);
  };
  sys.run = [](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return process::run_process(argv, limit);
  };
  sys.start_app = [](const fs::path& app) {
    process::spawn_detached({utf8_path(app)}, app.parent_path());
  };
  sys.now = [] { return std::chrono::system_clock::now(); };
  sys.local_stamp = [](std::chrono::system_clock::time_point t) {
    std::tm local = local_calendar_time(std::chrono::system_clock::to_time_t(t));
    char buffer[32];
    // The stamp takes 19 characters, well within the buffer, and the returned length leaves out
    // the terminating null.
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
  };
  return sys;
}

fs::path update_log_path(const fs::path& data_dir) { return data_dir / "logs" / LOG_NAME; }

fs::path update_report_path(const fs::path& data_dir) {
  return data_dir.parent_path() / "updates" / REPORT_NAME;
}

void update_log(UpdaterSystem& sys, const fs::path& log_path, const std::string& message) {
  // The line carries its own "\r\n" and the file is opened in binary mode, so that Windows does
  // not turn the "\n" into a second "\r\n".
  std::string line = sys.local_stamp(sys.now()) + "  " + message + "\r\n";
  std::error_code ec;
  fs::create_directories(log_path.parent_path(), ec);
  // Opened by the path itself: on Windows its text in the system's code page
  // could not name every folder.
  std::ofstream out(log_path, std::ios::binary | std::ios::app);
  // If the folder or file could not be opened, the stream is in a failed state and this writes
  // nothing, without throwing.
  out << line;
}

void write_update_report(UpdaterSystem& sys, const fs::path& report_path, const std::string& status,
                         const std::optional<std::string>& failed_step,
                         const std::string& from_version, const std::string& to_version) {
  ojson report{{"delivered", false},
               {"status", status},
               {"failed_step", failed_step ? ojson(*failed_step) : ojson(nullptr)},
               {"from_version", from_version},
               {"to_version", to_version},
               {"finished_at",
                utc_stamp(std::chrono::time_point_cast<std::chrono::microseconds>(sys.now()))}};
  std::string text;
  // Gives the report the same "\r\n" line ends as the log, by putting "\r" before each "\n".
  for (char c : dump_file_text(report) + "\n") {
    if (c == '\n') text += '\r';
    text += c;
  }
  try {
    std::error_code ec;
    fs::create_directories(report_path.parent_path(), ec);
    write_bytes_atomic(report_path, text);
  } catch (const std::exception&) {
    // A report that cannot be written is left out; the update goes on.
  }
}

void wait_for_app_to_exit(UpdaterSystem& sys, long pid, const fs::path& log_path) {
  // The check comes before the sleep, so an app already gone is logged as exited after 0 seconds.
  // After 60 checks, each followed by a second's sleep, the wait gives up by throwing, and the
  // installer is not run.
  for (int waited = 0; waited < WAIT_FOR_EXIT_SECONDS; ++waited) {
    if (!sys.process_is_running(pid)) {
      update_log(sys, log_path,
                 "app (process " + std::to_string(pid) + ") exited after " +
                     std::to_string(waited) + " seconds");
      return;
    }
    sys.sleep_one_second();
  }
  throw UpdateFailed("the application (process " + std::to_string(pid) +
                     ") is still running after " + std::to_string(WAIT_FOR_EXIT_SECONDS) +
                     " seconds");
}

void run_installer(UpdaterSystem& sys, const fs::path& installer, const fs::path& log_path) {
  std::error_code ec;
  if (!fs::is_regular_file(installer, ec)) {
    throw UpdateFailed("installer not found: " + fs::absolute(installer, ec).string());
  }
  update_log(sys, log_path, "running " + installer.filename().string());
  // Has to come before the run: where the system asks for an execute bit, the file could not be
  // started without it.
  sys.make_runnable(installer);
  process::ProcessResult r =
      sys.run({utf8_path(installer), "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCANCEL"},
              std::chrono::seconds(INSTALL_TIMEOUT_SECONDS));
  // The output is logged before the exit code is judged, so a failed installer's messages are in
  // the log as well. All of standard output comes first, then standard error, whatever order they
  // were written in.
  for (const std::string* stream : {&r.out, &r.err}) {
    for (const auto& line : split_lines(*stream)) update_log(sys, log_path, "  installer: " + line);
  }
  if (r.exit_code != 0) throw UpdateFailed("installer exited with " + std::to_string(r.exit_code));
  update_log(sys, log_path, "installed");
}

void start_app(UpdaterSystem& sys, const fs::path& app, const fs::path& log_path) {
  // Nothing derived from std::exception leaves here, so a failed restart changes neither the
  // report nor run_update's exit status.
  try {
    sys.start_app(app);
    update_log(sys, log_path, "restarted");
  } catch (const std::exception& e) {
    update_log(sys, log_path, std::string("could not restart the app: ") + e.what());
  }
}

int run_update(const UpdaterOptions& o, UpdaterSystem& sys) {
  const fs::path log_path = update_log_path(o.data_dir);
  const fs::path report_path = update_report_path(o.data_dir);
  update_log(sys, log_path, "=== update " + o.from_version + " -> " + o.to_version + " ===");
  // Names the step under way; the handler puts it in the log and in the report's `failed_step`, so
  // it must change before the next step begins.
  std::string step = "wait-for-exit";
  try {
    wait_for_app_to_exit(sys, o.wait_for, log_path);
    step = "install";
    run_installer(sys, o.installer, log_path);
  } catch (const std::exception& e) {
    // UpdateFailed, the installer's time-out, and any other failure of the
    // two steps (an installer that cannot be started) end the same way: the
    // main program must come back whatever happened.
    update_log(sys, log_path, "FAILED at " + step + ": " + e.what());
    // Written before the app is started, so that the outcome is already recorded when the app
    // comes up. The installer file is left in place after a failure.
    write_update_report(sys, report_path, "failed", step, o.from_version, o.to_version);
    start_app(sys, o.app, log_path);
    return 1;
  }
  std::error_code ec;
  fs::path signature = fs::path(o.installer.string() + ".sig");
  // fs::remove returns false without an error code when the file does not exist, so that case gets
  // the ENOENT text. For the signature the same result is accepted silently, and only a real error
  // is logged. Neither case turns the finished update into a failure.
  if (!fs::remove(o.installer, ec)) {
    update_log(
        sys, log_path,
        "could not remove the downloaded installer: " + (ec ? ec.message() : errno_text(ENOENT)));
  } else if (!fs::remove(signature, ec) && ec) {
    update_log(sys, log_path, "could not remove the downloaded installer: " + ec.message());
  }
  write_update_report(sys, report_path, "ok", std::nullopt, o.from_version, o.to_version);
  update_log(sys, log_path, "update complete");
  start_app(sys, o.app, log_path);
  return 0;
}

int updater_main(int argc, char** argv) {
  UpdaterCommandLine cl = parse_updater_command_line(utf8_arguments(argc, argv));
  // Both texts can be printed without asking which applies: help fills `out`, a usage error fills
  // `err`, and the other stays empty.
  if (!cl.options) {
    std::cout << cl.out << std::flush;
    std::cerr << cl.err << std::flush;
    return cl.exit_code;
  }
  UpdaterSystem sys = platform_updater_system();
  return run_update(*cl.options, sys);
}

}  // namespace edge
