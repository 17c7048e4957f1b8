#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "cdp/browser.h"
#include "cdp/errors.h"
#include "process/find.h"

namespace cdp {

std::vector<std::string> launcher_switches(const LaunchOptions& options,
                                           const std::string& user_data_dir, bool is_root) {
  std::vector<std::string> s = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + user_data_dir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
  };
  if (is_root) s.push_back("--no-sandbox");
  if (options.headless) s.push_back("--headless");
  if (!options.startup_window) s.push_back("--no-startup-window");
  s.erase(std::remove_if(s.begin(), s.end(),
                         [&](const std::string& a) {
                           return std::find(options.ignore_default_args.begin(),
                                            options.ignore_default_args.end(),
                                            a) != options.ignore_default_args.end();
                         }),
          s.end());
  return s;
}

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void Browser::remove_temp_profile() {
  if (_temp_profile.empty()) return;
  if (_process && _process->running()) return;  // still in use; the next call removes it
  std::error_code ec;
  std::filesystem::remove_all(_temp_profile, ec);
  _temp_profile.clear();
}

asio::awaitable<std::shared_ptr<Browser>> Browser::launch(asio::any_io_executor ex,
                                                          LaunchOptions options) {
  std::string name = options.executable.empty() ? "chromium" : options.executable;
  auto exe = process::find_executable(name);
  if (!exe) {
    throw LaunchError("Chromium not found (" + name +
                      "): install Debian's chromium package or name the program in the "
                      "setting browser.chromium_path");
  }
  std::string profile = options.user_data_dir;
  std::string temp;
  if (profile.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-chromium-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw LaunchError("cannot make a profile folder for Chromium");
    profile = temp = tmpl;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(profile, ec);
  }
  process::SpawnOptions spawn;
  spawn.argv.push_back(exe->string());
  for (auto& s : launcher_switches(options, profile, ::geteuid() == 0)) spawn.argv.push_back(s);
  for (auto& a : options.args) spawn.argv.push_back(a);
  spawn.devtools_pipe = true;
  spawn.output_file = options.log_file.empty() ? "/dev/null" : options.log_file;

  std::shared_ptr<process::ChildProcess> process;
  try {
    process = process::ChildProcess::spawn(ex, spawn);
  } catch (const std::exception& e) {
    if (!temp.empty()) std::filesystem::remove_all(temp);
    throw LaunchError(std::string("cannot start Chromium: ") + e.what());
  }
  auto conn = Connection::open(ex, process->devtools_in(), process->devtools_out());
  auto browser = over(conn);
  browser->_process = process;
  browser->_temp_profile = temp;
  std::string failure;
  try {
    co_await conn->send("Browser.getVersion", json::object(), "", options.timeout);
    json discover{{"discover", true}};
    co_await conn->send("Target.setDiscoverTargets", discover, "", options.timeout);
  } catch (const process::TimeoutError&) {
    failure = "Chromium did not answer on its DevTools pipe";
  } catch (const std::exception& e) {
    failure = std::string("Chromium ended at start (") + e.what() + ")";
  }
  if (!failure.empty()) {
    co_await browser->close(process::seconds(1));
    if (auto code = process->exit_code()) failure += ", exit status " + std::to_string(*code);
    throw LaunchError(failure);
  }
  co_return browser;
}

}  // namespace cdp
