// The Spout output: the real offscreen shell as its child (its frame-rate
// reports, a restart on a changed page, a stop within its time-out, a shell
// killed from outside and started again), the shell's own refusal where
// Spout is missing, the reader's rules for each output line, and the
// refusals of start. Small scripts stand in for the shell where only the
// process's ending matters.
#include "edge/media/spout_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "edge/core/errors.h"
#include "tests/testing/camera_fixtures.h"
#include "tests/testing/chromium.h"
#include "tests/testing/temp_folder.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using edge::testing::ColonLogCapture;
using edge::testing::TempFolder;

const fs::path kShell = fs::path(QM_BINARY_DIR) / "shell" / "quillmote-shell";
constexpr const char* kCpuPath = "GPU path not active: CEF fell back to CPU rendering";

int count(const ColonLogCapture& log, const std::string& line) {
  auto lines = log.lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}
bool has(const ColonLogCapture& log, const std::string& line) { return count(log, line) > 0; }

bool wait_until(const std::function<bool()>& done, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The command line of a live process, one argument an entry.
std::vector<std::string> command_line(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

// The same for a process just started, once the kernel shows it.
std::vector<std::string> started_command_line(int pid) {
  std::vector<std::string> args;
  wait_until(
      [&] {
        args = command_line(pid);
        return !args.empty();
      },
      2.0);
  return args;
}

bool has_arg(int pid, const std::string& arg) {
  auto args = started_command_line(pid);
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// Processes whose command line holds `text` (the shell's browser names its
// profile folder on its own).
int processes_with(const std::string& text) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& arg : command_line(std::stoi(name))) {
      if (arg.find(text) != std::string::npos) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// True once the process is gone and reaped.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A page that changes on every animation frame, so the view keeps painting.
std::string animated_page(const TempFolder& dir, const std::string& name) {
  fs::path page = dir / name;
  edge::testing::write_file(
      page,
      "<html><body style='margin:0'><script>let i=0;function f(){document.body.style.background="
      "'hsl('+(i++%360)+',80%,50%)';requestAnimationFrame(f)}f()</script></body></html>");
  return "file://" + page.string();
}

// An executable script in `dir` standing in for the shell.
fs::path script(const TempFolder& dir, const std::string& body) {
  fs::path p = dir / "fake-shell.sh";
  edge::testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

SpoutShell shell_at(const fs::path& exe, const TempFolder& dir,
                    std::vector<std::string> extra = {}) {
  SpoutShell s;
  s.exe = exe;
  s.cache = dir / "cache" / "spout";
  s.extra_args = std::move(extra);
  return s;
}

class RealShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_regular_file(kShell)) GTEST_SKIP() << "build the shell first: " << kShell;
    if (!edge::testing::chromium_present()) GTEST_SKIP() << "chromium is not installed";
  }
  TempFolder dir;
};

TEST_F(RealShell, ReportsItsRateRestartsOnANewPageAndStopsInTime) {
  ColonLogCapture log("edge.spout_output");
  // "--shot" lets the Linux shell render offscreen without a Spout sender.
  SpoutOutput spout(shell_at(kShell, dir, {"--shot"}));
  const std::string first = animated_page(dir, "a.html"), second = animated_page(dir, "b.html");
  spout.apply(true, first, "640x360", 30);
  ASSERT_TRUE(spout.running());
  const int pid = spout.pid();
  EXPECT_TRUE(has(log, "INFO: Spout output started: " + first + " at 640x360, 30 fps, sender " +
                           "'Quillmote'"));
  auto args = started_command_line(pid);
  ASSERT_GE(args.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 9),
            (std::vector<std::string>{"--mode=offscreen", "--url=" + first,
                                      "--cache=" + (dir / "cache/spout").string(), "--width=640",
                                      "--height=360", "--fps=30", "--sender=Quillmote",
                                      "--parent-pid=" + std::to_string(::getpid())}));
  EXPECT_TRUE(fs::is_directory(dir / "cache/spout"));

  // The shell reports about once a second while it paints.
  std::vector<double> seen;
  auto t0 = Clock::now();
  long long last = 0;
  while (seen.size() < 4 && seconds_since(t0) < 20) {
    long long n = spout.stats_events();
    if (n != last) {
      seen.push_back(seconds_since(t0));
      last = n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(seen.size(), 4u) << "stats events seen: " << last;
  // Never sooner than a second after the last (less this loop's polling);
  // later only by how long the next frame takes on a loaded machine.
  std::string gaps;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const double gap = seen[i] - seen[i - 1];
    gaps += (gaps.empty() ? "" : " ") + std::to_string(gap);
    EXPECT_GE(gap, 0.95) << "between reports " << i - 1 << " and " << i;
    EXPECT_LE(gap, 2.5) << "between reports " << i - 1 << " and " << i;
  }
  RecordProperty("stats_gaps_s", gaps);
  ojson stats = spout.stats();
  EXPECT_EQ(stats["spout_available"], true);
  EXPECT_EQ(stats["spout_running"], true);
  ASSERT_TRUE(stats["spout_fps"].is_number_integer()) << stats.dump();
  EXPECT_GT(stats["spout_fps"].get<int>(), 0);
  // The Linux shell's frames come through its software paint path.
  EXPECT_EQ(stats["spout_error"], kCpuPath);
  EXPECT_TRUE(has(log, "INFO: shell pid " + std::to_string(pid) + " rendering " + first));

  // The same values leave the shell alone; another page restarts it.
  spout.apply(true, first, "640x360", 30);
  EXPECT_EQ(spout.pid(), pid);
  EXPECT_EQ(count(log, "INFO: Spout output stopped"), 0);
  spout.apply(true, second, "640x360", 30);
  const int pid2 = spout.pid();
  EXPECT_NE(pid2, pid);
  EXPECT_TRUE(has_arg(pid2, "--url=" + second));
  EXPECT_EQ(count(log, "INFO: Spout output stopped"), 1);
  EXPECT_TRUE(wait_until([&] { return gone(pid); }, 5.0));
  EXPECT_TRUE(spout.stats()["spout_fps"].is_null());

  // A stop ends a live shell well within its time-out, without a warning.
  ASSERT_TRUE(wait_until([&] { return !spout.stats()["spout_fps"].is_null(); }, 10.0));
  auto t1 = Clock::now();
  spout.stop();
  const double stop_s = seconds_since(t1);
  RecordProperty("stop_s", std::to_string(stop_s));
  RecordProperty("fps", dump_wire(stats["spout_fps"]));
  EXPECT_LT(stop_s, 5.0);
  EXPECT_FALSE(spout.running());
  EXPECT_TRUE(wait_until([&] { return gone(pid2); }, 2.0));
  stats = spout.stats();
  EXPECT_EQ(stats["spout_running"], false);
  EXPECT_TRUE(stats["spout_fps"].is_null());
  EXPECT_EQ(stats["spout_error"], kCpuPath);  // a stop keeps the last error
  spout.stop();
  EXPECT_EQ(count(log, "INFO: Spout output stopped"), 2);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("stopped by itself"), std::string::npos) << line;
  }
}

TEST_F(RealShell, AShellKilledFromOutsideIsReportedAndStartedAgain) {
  ColonLogCapture log("edge.spout_output");
  SpoutOutput spout(shell_at(kShell, dir, {"--shot"}));
  // A still page paints once and so never reports, and no error is known
  // when the shell dies.
  const fs::path page = dir / "still.html";
  edge::testing::write_file(page, "<html><body>still</body></html>");
  const std::string url = "file://" + page.string();
  spout.apply(true, url, "320x240", 20);
  const int pid = spout.pid();
  ASSERT_TRUE(wait_until(
      [&] { return has(log, "INFO: shell pid " + std::to_string(pid) + " rendering " + url); },
      15.0));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !spout.running(); }, 5.0));
  ASSERT_TRUE(wait_until(
      [&] {
        return has(log,
                   "WARNING: Spout output stopped by itself: quillmote-shell exited with code -9");
      },
      5.0));
  ojson stats = spout.stats();
  EXPECT_EQ(stats["spout_running"], false);
  EXPECT_TRUE(stats["spout_fps"].is_null());
  EXPECT_EQ(stats["spout_error"], "quillmote-shell exited with code -9");
  EXPECT_EQ(spout.pid(), pid);  // the ended shell stays the current one

  // The killed shell's browser notices within a second and frees the
  // profile folder the next shell opens.
  ASSERT_TRUE(wait_until([&] { return processes_with((dir / "cache").string()) == 0; }, 10.0));
  // Unchanged settings start a new shell; its state starts clean.
  spout.apply(true, url, "320x240", 20);
  EXPECT_EQ(count(log, "INFO: Spout output stopped"), 1);
  EXPECT_TRUE(spout.running());
  const int pid2 = spout.pid();
  EXPECT_NE(pid2, pid);
  stats = spout.stats();
  EXPECT_TRUE(stats["spout_error"].is_null());
  EXPECT_TRUE(stats["spout_fps"].is_null());
  EXPECT_TRUE(wait_until(
      [&] { return has(log, "INFO: shell pid " + std::to_string(pid2) + " rendering " + url); },
      15.0));
}

TEST_F(RealShell, WithoutASpoutSenderTheShellsFatalLineIsTheError) {
  ColonLogCapture log("edge.spout_output");
  SpoutOutput spout(shell_at(kShell, dir));
  spout.apply(true, animated_page(dir, "a.html"), "640x360", 30);
  const std::string fatal = "FATAL: Spout sender is not available on this system";
  ASSERT_TRUE(wait_until(
      [&] { return has(log, "WARNING: Spout output stopped by itself: " + fatal); }, 15.0));
  EXPECT_TRUE(has(log, "INFO: shell: " + fatal));
  EXPECT_EQ(spout.stats()["spout_error"], fatal);
  EXPECT_FALSE(spout.running());
}

TEST(SpoutOutput, AShellThatEndsWithoutAWordGetsItsExitCode) {
  TempFolder dir;
  ColonLogCapture log("edge.spout_output");
  SpoutOutput spout(shell_at(script(dir, "echo 'not json'\nexit 0"), dir));
  spout.apply(true, "http://127.0.0.1:8080/edge/public.html", "1920x1080", 60);
  ASSERT_TRUE(wait_until([&] { return !spout.running(); }, 5.0));
  ASSERT_TRUE(wait_until(
      [&] {
        return has(log,
                   "WARNING: Spout output stopped by itself: quillmote-shell exited with code 0");
      },
      5.0));
  EXPECT_TRUE(has(log, "INFO: shell: not json"));
  EXPECT_EQ(spout.stats()["spout_error"], "quillmote-shell exited with code 0");
}

TEST(SpoutOutput, AShellThatIgnoresTerminateIsKilledAfterTheTimeOut) {
  TempFolder dir;
  ColonLogCapture log("edge.spout_output");
  SpoutShell shell =
      shell_at(script(dir, "trap '' TERM\necho ready\nwhile :; do sleep 0.05; done"), dir);
  shell.stop_timeout_s = 0.4;
  SpoutOutput spout(shell);
  spout.apply(true, "http://127.0.0.1:8080/edge/public.html", "1920x1080", 60);
  ASSERT_TRUE(wait_until([&] { return has(log, "INFO: shell: ready"); }, 5.0));
  const int pid = spout.pid();
  auto t0 = Clock::now();
  spout.stop();
  const double took = seconds_since(t0);
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 1.5);
  EXPECT_TRUE(wait_until([&] { return gone(pid); }, 2.0));
  EXPECT_EQ(count(log, "INFO: Spout output stopped"), 1);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("stopped by itself"), std::string::npos) << line;
  }
}

TEST(SpoutOutput, WithoutSpoutNothingStartsAndStatsSayWhy) {
  ColonLogCapture log("edge.spout_output");
  SpoutOutput installed;  // this system's: no shell to start
  EXPECT_FALSE(installed.available());
  SpoutOutput spout{SpoutShell{}};
  ojson off = spout.stats();
  EXPECT_EQ(
      off.dump(),
      R"({"spout_available":false,"spout_running":false,"spout_fps":null,"spout_error":null})");
  spout.apply(false, "http://x", "1920x1080", 60);
  EXPECT_EQ(spout.stats(), off);
  spout.apply(true, "http://x", "1920x1080", 60);
  EXPECT_FALSE(spout.running());
  ojson on = spout.stats();
  EXPECT_EQ(on["spout_available"], false);
  EXPECT_EQ(on["spout_running"], false);
  EXPECT_TRUE(on["spout_fps"].is_null());
  EXPECT_EQ(on["spout_error"],
            "Spout output is available on Windows only: this system has no Spout sender");
  spout.stop();
  EXPECT_TRUE(log.lines().empty());
}

TEST(SpoutOutput, StartRefusesAMissingShellAndABadSizeBeforeAnythingChanges) {
  TempFolder dir;
  ColonLogCapture log("edge.spout_output");
  {
    SpoutOutput spout(shell_at(dir / "nowhere" / "quillmote-shell", dir));
    spout.set_error("earlier");
    try {
      spout.apply(true, "http://x", "1920x1080", 60);
      FAIL() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "quillmote-shell not found at " +
                                           (dir / "nowhere/quillmote-shell").string() +
                                           ". From source, run tools\\build_shell first.");
    }
    EXPECT_EQ(spout.stats()["spout_error"], "earlier");
    EXPECT_FALSE(spout.running());
  }
  SpoutOutput spout(shell_at(script(dir, "exit 0"), dir));
  for (const char* size : {"1920X1080", "1920x1080x2", "1920"}) {
    EXPECT_THROW(spout.apply(true, "http://x", size, 60), ValueError) << size;
    EXPECT_EQ(spout.pid(), -1) << size;
  }
  EXPECT_FALSE(fs::exists(dir / "cache"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(SpoutOutput, ApplySettingsRecordsAFailureAndPassesItOn) {
  TempFolder dir;
  SpoutOutput spout(shell_at(dir / "missing-shell", dir));
  ojson output = {{"spout_enabled", true}, {"spout_size", "1920x1080"}, {"spout_fps", 30}};
  EXPECT_THROW(apply_spout_settings(spout, output, "http://x"), FileError);
  EXPECT_EQ(spout.stats()["spout_error"].get<std::string>().rfind("quillmote-shell not found", 0),
            0u);
  output.erase("spout_fps");
  EXPECT_THROW(apply_spout_settings(spout, output, "http://x"), KeyError);
  EXPECT_EQ(spout.stats()["spout_error"], "output.spout_fps is missing");
  output["spout_enabled"] = false;
  output["spout_fps"] = 30;
  apply_spout_settings(spout, output, "http://x");
  EXPECT_EQ(spout.stats()["spout_error"], "output.spout_fps is missing");
}

// What one output line does to the reported rate and error.
TEST(SpoutOutput, EachOutputLineByItsKind) {
  struct Case {
    std::string line;
    std::optional<long long> fps;
    std::optional<std::string> error;
    std::string log;  // a line the reader logs, if any
  } cases[] = {
      {R"({"event": "stats", "fps": 59, "path": "gpu"})", 59, std::nullopt, ""},
      {R"({"event": "stats"})", 0, std::nullopt, ""},
      {R"({"event": "stats", "fps": 29.97, "path": "gpu"})", 29, std::nullopt, ""},
      {R"({"event": "stats", "fps": 12, "path": "cpu"})", 12,
       "GPU path not active: CEF fell back to CPU rendering", ""},
      {R"({"event": "load_error", "code": -105, "error": "net::ERR_NAME_NOT_RESOLVED", "url": "http://nope/"})",
       std::nullopt, "page failed to load: net::ERR_NAME_NOT_RESOLVED (http://nope/)",
       "ERROR: Spout output: page failed to load: net::ERR_NAME_NOT_RESOLVED (http://nope/)"},
      {R"({"event": "started", "mode": "offscreen", "url": "http://u", "pid": 4242})", std::nullopt,
       std::nullopt, "INFO: shell pid 4242 rendering http://u"},
      {R"({"event": "console", "text": "request failed"})", std::nullopt, std::nullopt, ""},
      {R"({"ok": true})", std::nullopt, std::nullopt, ""},
      {"OpenSharedResource1 failed hr=80070057  \r", std::nullopt,
       "OpenSharedResource1 failed hr=80070057",
       "INFO: shell: OpenSharedResource1 failed hr=80070057"},
      {"Texture upload FAILED", std::nullopt, "Texture upload FAILED",
       "INFO: shell: Texture upload FAILED"},
      {"FATAL: SpoutDX OpenDirectX11 failed", std::nullopt, "FATAL: SpoutDX OpenDirectX11 failed",
       "INFO: shell: FATAL: SpoutDX OpenDirectX11 failed"},
      {"fatal: only lower case", std::nullopt, std::nullopt, "INFO: shell: fatal: only lower case"},
      {"[1, 2]", std::nullopt, std::nullopt, "INFO: shell: [1, 2]"},
      {"   ", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ColonLogCapture log("edge.spout_output");
    SpoutOutput spout{SpoutShell{}};
    spout.handle_line(c.line);
    ojson stats = spout.stats();
    EXPECT_EQ(stats["spout_fps"], c.fps ? ojson(*c.fps) : ojson(nullptr)) << c.line;
    EXPECT_EQ(stats["spout_error"], c.error ? ojson(*c.error) : ojson(nullptr)) << c.line;
    EXPECT_EQ(log.lines(),
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log})
        << c.line;
  }
  // A later report on the GPU path keeps the CPU-rendering error.
  SpoutOutput spout{SpoutShell{}};
  spout.handle_line(R"({"event": "stats", "fps": 12, "path": "cpu"})");
  spout.handle_line(R"({"event": "stats", "fps": 60, "path": "gpu"})");
  EXPECT_EQ(spout.stats()["spout_fps"], 60);
  EXPECT_EQ(spout.stats()["spout_error"], "GPU path not active: CEF fell back to CPU rendering");
  // A byte that is not UTF-8 is kept readable in the error.
  spout.handle_line("open \xff failed");
  EXPECT_EQ(spout.stats()["spout_error"], "open \xEF\xBF\xBD failed");
}

}  // namespace
}  // namespace edge
