/*
 * Start-up runs as one straight sequence in launcher_main: root folder, working directory, capture
 * environment variable, model check, then the self-test or the server. The order matters, because
 * the environment variable has to be set before capture code runs and the model check guards both
 * branches. selftest collects padded text rows, loads both landmark models for real and returns
 * the same text it logs. fatal is the way out for a broken install, and it keeps going when one of
 * its outputs fails.
 */
#include "deploy/launcher.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <boost/version.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <opencv2/core/version.hpp>
#include <vector>

#include "deploy/console.h"
#include "edge/api/operator_api.h"
#include "edge/api/recording_routes.h"
#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "edge/core/text.h"
#include "edge/core/version.h"
#include "edge/server/entry.h"
#include "edge/server/error_box.h"
#include "edge/server/platform.h"
#include "vision/tasks/landmarkers.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

// Pads to 15 columns so the values line up: "install root" has 12 characters and gets three
// spaces. A name of 15 or more is returned as it is, with no gap before the value, so keep row
// names shorter.
std::string label(const std::string& name) {
  std::string out = name;
  if (out.size() < 15) out.resize(15, ' ');
  return out;
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holds for non-ASCII bytes on many platforms.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string boost_version() {
  // BOOST_VERSION packs the three parts into one number: 108300 gives 108300 / 100000 = 1, 1083 %
  // 1000 = 83 and 108300 % 100 = 0, so "1.83.0".
  return std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) +
         "." + std::to_string(BOOST_VERSION % 100);
}

void write_text(const fs::path& file, const std::string& text, std::ios::openmode mode) {
  // Binary mode keeps line feeds as they are on Windows; the caller's mode decides between
  // appending and starting afresh.
  std::ofstream out(file, mode | std::ios::binary);
  if (!out) throw FileError("cannot open " + file.string());
  out << text;
  if (!out) throw FileError("cannot write " + file.string());
}

template <typename Landmarker, typename Options>
void check_landmarker(const fs::path& bundle) {
  Options options;
  options.base_options.model_asset_path = bundle.string();
  options.running_mode = vision::tasks::RunningMode::VIDEO;
  // Creating the landmarker is the whole test: no frame is fed to it. An exception from here
  // travels up to the check lambda in selftest, which turns it into a FAILED row.
  auto landmarker = Landmarker::create_from_options(options);
  landmarker->close();
}

}  // namespace

bool is_compiled() { return paths().compiled; }

fs::path install_root() { return paths().project_root; }

int fatal(const std::string& message, const fs::path& root) {
  // Standard error comes first because it needs neither a writable folder nor a desktop. The two
  // outputs after it sit in separate try blocks, so a failed log write does not stop the message
  // box.
  std::cerr << message << std::endl;
  try {
    std::error_code ec;
    // The error_code overload does not throw when the folder cannot be made; write_text then fails
    // to open the file, and the handler below swallows that. Messages are appended, so earlier
    // failures stay in the log.
    fs::create_directories(root / "data" / "logs", ec);
    write_text(root / "data" / "logs" / "startup_error.log", message + "\n", std::ios::app);
  } catch (const std::exception&) {
  }
  try {
    show_error_box("Quillmote Desktop", message);
  } catch (...) {
  }
  return 1;
}

std::string selftest(const fs::path& root) {
  ojson version = get_version(root / "edge" / "config");
  // Strings are shown without JSON quotes and other values as their JSON text. A missing key makes
  // at() throw, which ends the self-test without a report.
  auto text = [&](const char* key) {
    const ojson& v = version.at(key);
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  std::vector<std::string> rows;
  rows.push_back(label("install root") + root.string());
  rows.push_back(label("product") + text("software_id") + " " + text("version") + " (" +
                 text("channel") + ")");
  // The built product carries the shell beside the program; a source
  // checkout builds it under build/.
  const std::string shell_name = std::string("quillmote-shell") + executable_suffix();
  fs::path shell =
      is_compiled() ? root / "shell" / shell_name : root / "build" / "shell" / shell_name;
  std::error_code ec;
  // A missing shell is shown in its row but is not added to failures, so it does not change the
  // verdict. A path that cannot be examined also reads as MISSING.
  rows.push_back(label("shell") + (fs::is_regular_file(shell, ec) ? "present" : "MISSING") + " (" +
                 shell.string() + ")");
  rows.push_back(label("opencv") + CV_VERSION);
  // Our own landmark runtime stands where the vision-tasks library would.
  rows.push_back(label("mediapipe") + "present");
  rows.push_back(label("xnnpack") + "present");
  rows.push_back(label("boost") + boost_version());
  rows.push_back(label("libsodium") + sodium_version_string());
  rows.push_back(label("cryptography") + OpenSSL_version(OPENSSL_VERSION_STRING));

  std::vector<fs::path> bundles;
  // With the error_code forms, a missing or unreadable models folder ends the loop instead of
  // throwing, and the report then has no model rows from it.
  for (fs::directory_iterator it(root / "models", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() >= 5 && lower(name.substr(name.size() - 5)) == ".task") {
      bundles.push_back(it->path());
    }
  }
  // Directory order is unspecified, so sorting keeps reports comparable between runs and machines.
  std::sort(bundles.begin(), bundles.end(), [](const fs::path& a, const fs::path& b) {
    return lower(a.filename().string()) < lower(b.filename().string());
  });
  for (const auto& b : bundles) {
    std::uintmax_t size = fs::file_size(b, ec);
    // On failure file_size returns the largest uintmax_t, which would print as an enormous size;
    // zero is shown instead.
    if (ec) size = 0;
    // Sizes are in decimal megabytes, rounded: 7,800,000 bytes is 7.8 and prints as "8 MB", while
    // 300,000 bytes prints as "0 MB".
    rows.push_back(label("model") + b.filename().string() + " (" +
                   std::to_string(round_half_even_int(static_cast<double>(size) / 1e6)) + " MB)");
  }

  std::vector<std::string> failures;
  // A model that loads adds its row at once. One that fails goes to the separate list, so one
  // failure does not keep the next model from being tried.
  auto check = [&](const std::string& name, const std::function<void()>& run) {
    try {
      run();
      rows.push_back(label(name) + "loaded");
    } catch (const std::exception& e) {
      failures.push_back(label(name) + "FAILED: " + e.what());
    }
  };
  check("body detector", [&] {
    check_landmarker<vision::tasks::PoseLandmarker, vision::tasks::PoseLandmarkerOptions>(
        root / "models" / "pose_landmarker_lite.task");
  });
  check("hand tracker", [&] {
    check_landmarker<vision::tasks::HandLandmarker, vision::tasks::HandLandmarkerOptions>(
        root / "models" / "hand_landmarker.task");
  });
  // Failures are placed after the other rows, right above the verdict, which is the last row of
  // the report.
  rows.insert(rows.end(), failures.begin(), failures.end());
  rows.push_back(failures.empty() ? "self test passed" : "self test FAILED");

  std::string report;
  for (std::size_t i = 0; i < rows.size(); ++i) report += (i ? "\n" : "") + rows[i];
  // Unlike fatal, this uses the throwing form: a self-test that cannot store its log ends with an
  // exception. Truncation below means the log holds just the latest run.
  fs::create_directories(root / "data" / "logs");
  write_text(root / "data" / "logs" / "selftest.log", report + "\n", std::ios::trunc);
  return report;
}

ServerDeps program_server_deps() {
  // The defaults come first, since the next two steps change that same object.
  ServerDeps deps = default_server_deps();
  install_operator_api(deps);
  // Called by the factory only in the Main feature set.
  deps.recording_routes = recording_route_group();
  return deps;
}

int launcher_main(int argc, char** argv, LauncherOptions options) {
  const fs::path root = options.root.empty() ? install_root() : options.root;
  std::error_code ec;
  fs::current_path(root, ec);
  // The capture library's Media Foundation back end must not use hardware
  // transforms; set before any capture code runs.
  set_environment("OPENCV_VIDEOIO_MSMF_ENABLE_HW_TRANSFORMS", "0");
  // This also applies to --selftest: without the pose model the launcher returns fatal's status 1
  // and no self-test report is made.
  if (!fs::is_regular_file(root / "models" / "pose_landmarker_lite.task", ec)) {
    return fatal(
        "Quillmote Desktop is not installed correctly.\n\nIts files should sit beside the "
        "program, in\n" +
            root.string() + "\n\nbut the tracking model is missing. Reinstalling will fix this.",
        root);
  }
  bool self_test = false;
  // Starts at 1 because argv[0] is the program name. The flag must match exactly, and other
  // arguments are ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--selftest") self_test = true;
  }
  // The server and every part it uses are linked into this program: there
  // is no component left to load at this point.
  if (!self_test) {
    // A supplied run_server replaces the default entirely, so program_server_deps is not called in
    // that case.
    if (options.run_server) {
      options.run_server();
    } else {
      ServerMainOptions server;
      server.deps = program_server_deps();
      server_main(std::move(server));
    }
    return 0;
  }
  write_to_parent_console(selftest(root) + "\n");
  return 0;
}

}  // namespace edge
