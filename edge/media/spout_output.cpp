/*
 * Runs a separate shell process that renders a page for a Spout sender, and follows its state
 * through the lines it prints. apply decides whether to keep, replace or stop the shell; start
 * spawns it as a ShellRun with a reader thread, where pump watches for the exit and feeds
 * handle_line. The reader and the callers share _fps, _error, _stats_events and _current_run under
 * _mutex, and _current_run says which run may still report. stop clears that id before ending the
 * process, while threads are joined later by join_finished_runs.
 */
#include "edge/media/spout_output.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>

#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/named_thread.h"
#include "edge/core/portable.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "process/child.h"
#include "process/stream.h"

namespace edge {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kLogger = "edge.spout_output";
constexpr const char* kUnavailable =
    "Spout output is available on Windows only: this system has no Spout sender";

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger(kLogger);
  return logger;
}

// The shell writes UTF-8; a stray byte must not make the text unusable in
// JSON answers, so invalid sequences become U+FFFD.
std::string valid_utf8(const std::string& raw) {
  // Dumping as a JSON string is what replaces the invalid bytes; parsing it again removes the
  // quotes and escapes that the dump added.
  std::string quoted = ojson(raw).dump(-1, ' ', false, ojson::error_handler_t::replace);
  return ojson::parse(quoted).get<std::string>();
}

std::string rstrip(std::string s) {
  while (!s.empty() && std::string_view(" \t\n\r\f\v").find(s.back()) != std::string_view::npos) {
    s.pop_back();
  }
  return s;
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 would be as a signed char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "%s" of one member of an event: a text bare, a missing member None.
std::string member_text(const ojson& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return "None";
  if (it->is_string()) return it->get<std::string>();
  return dump_wire(*it);
}

// The integer of a "fps" member: 0 when absent, a fraction cut towards
// zero, held within the range of the record.
long long fps_value(const ojson& event) {
  auto it = event.find("fps");
  if (it == event.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  // 59.94 becomes 59. The finite check must come before the cast, since std::clamp lets NaN
  // through and converting NaN to an integer is undefined.
  double v = std::trunc(it->get<double>());
  if (!std::isfinite(v)) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<int>::max());
  return static_cast<long long>(std::clamp(v, -kMax, kMax));
}

}  // namespace

// One started shell: its process, the loop its pipes and exit watch run on,
// and the reader thread that runs that loop.
struct SpoutOutput::ShellRun {
  explicit ShellRun(std::uint64_t run_id) : id(run_id) {}

  // Told by the exit watch on the reader thread.
  void set_exited(int code) {
    std::lock_guard<std::mutex> lock(mutex);
    exit_code = code;
    exited_cv.notify_all();
  }
  bool exited() const {
    std::lock_guard<std::mutex> lock(mutex);
    return exit_code.has_value();
  }
  bool wait_exited(double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return exited_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                              [&] { return exit_code.has_value(); });
  }
  // Runs `fn` on the reader thread, where the process object lives.
  template <typename F>
  void on_reader(F fn) {
    // Only queues the call. Once the loop has run out of work and returned, a posted call is not
    // run any more, so callers must not wait for its effect without a time limit.
    asio::post(io, std::move(fn));
  }

  const std::uint64_t id;
  // Declared before the process, whose pipes and exit watch belong to it, so
  // that the process goes first.
  asio::io_context io;
  std::shared_ptr<process::ChildProcess> proc;
  int pid = -1;
  std::thread thread;
  // Set when pump leaves the loop, later than exit_code, because output may still be read after
  // the process has gone.
  std::atomic<bool> finished{false};
  mutable std::mutex mutex;
  std::condition_variable exited_cv;
  // Empty while the process runs; guarded by mutex and announced through exited_cv.
  std::optional<int> exit_code;
};

SpoutShell SpoutShell::from_install() {
  const InstallPaths& p = paths();
  SpoutShell s;
  s.exe = p.shell_exe;
  s.cache = p.shell_cache;
  return s;
}

SpoutOutput::SpoutOutput() : SpoutOutput(SpoutShell::from_install()) {}

SpoutOutput::SpoutOutput(SpoutShell shell) : _shell(std::move(shell)) {}

SpoutOutput::~SpoutOutput() {
  try {
    stop();
  } catch (const std::exception& e) {
    log()->error("Spout output did not stop cleanly: {}", e.what());
  }
  // The reader threads use this object, so every one of them must be joined before the members go.
  join_finished_runs(true);
}

// _proc stays set when a shell ends by itself, so the exit code has to be asked too.
bool SpoutOutput::running() const { return _proc && !_proc->exited(); }

int SpoutOutput::pid() const { return _proc ? _proc->pid : -1; }

long long SpoutOutput::stats_events() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _stats_events;
}

void SpoutOutput::apply(bool enabled, const std::string& url, const std::string& size, int fps) {
  if (!available()) {
    if (enabled) {
      std::lock_guard<std::mutex> lock(_mutex);
      _error = kUnavailable;
    }
    return;
  }
  if (!enabled) {
    stop();
    return;
  }
  Args want{url, size, fps};
  // A healthy shell with the same arguments is left alone. One that has exited is started again
  // even when nothing changed.
  if (running() && _args == want) return;
  stop();
  start(url, size, fps);
}

void SpoutOutput::start(const std::string& url, const std::string& size, int fps) {
  join_finished_runs(false);
  if (!_shell.exe) throw RuntimeError(kUnavailable);
  const fs::path exe = *_shell.exe;
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) {
    throw FileError("quillmote-shell not found at " + exe.string() +
                        ". From source, run tools\\build_shell first.",
                    std::make_error_code(std::errc::no_such_file_or_directory), exe.string());
  }
  const std::size_t cut = size.find('x');
  // Exactly one x is accepted: 1280x720 is cut at index 4 into 1280 and 720, while 1x2x3 is
  // refused. Both parts go to the shell as text.
  if (cut == std::string::npos || size.find('x', cut + 1) != std::string::npos) {
    throw ValueError("spout_size must be <width>x<height>, found " + py_repr(size));
  }
  const std::string width = size.substr(0, cut), height = size.substr(cut + 1);
  const fs::path cache = _shell.cache.value_or(exe.parent_path() / "shell_cache");
  fs::create_directories(cache, ec);
  if (ec) throw FileError(ec.message() + ": '" + cache.string() + "'", ec, cache.string());

  process::SpawnOptions spawn;
  spawn.argv = {exe.string(),
                "--mode=offscreen",
                "--url=" + url,
                "--cache=" + cache.string(),
                "--width=" + width,
                "--height=" + height,
                "--fps=" + std::to_string(fps),
                std::string("--sender=") + SENDER_NAME,
                "--parent-pid=" + std::to_string(current_process_id())};
  for (const auto& a : _shell.extra_args) spawn.argv.push_back(a);
  spawn.cwd = exe.parent_path().string();
  spawn.stdin_pipe = spawn.stdout_pipe = spawn.merge_stderr = true;
  spawn.no_window = true;

  {
    // Cleared before the new reader thread exists, so nothing the new shell reports can be wiped.
    std::lock_guard<std::mutex> lock(_mutex);
    _fps.reset();
    _error.reset();
    _stats_events = 0;
  }
  _args = Args{url, size, fps};
  auto run = std::make_shared<ShellRun>(_next_run++);
  // If this throws, _proc is still empty and running() is false, so the next apply tries again
  // although _args is already set.
  run->proc = process::ChildProcess::spawn(run->io.get_executor(), spawn);
  run->pid = run->proc->pid();
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Must be set before the reader thread starts; otherwise the first lines would be taken for
    // those of a replaced shell and skipped.
    _current_run = run->id;
  }
  _proc = run;
  _runs.push_back(run);
  // The thread never holds the run: `_runs` keeps it until the thread is joined.
  ShellRun* reader = run.get();
  run->thread = start_named_thread(
      "spout-shell-log", [this, reader] { pump(reader); }, kLogger);
  log()->info("Spout output started: {} at {}, {} fps, sender {}", url, size, fps,
              py_repr(SENDER_NAME));
}

// Runs two coroutines on one loop, so their handlers never overlap. The first only waits for the
// exit, so wait_exited is answered even while a child of the shell keeps the output pipe open. The
// second reads to the end of the output and reports the end after that.
void SpoutOutput::pump(ShellRun* run) {
  auto proc = run->proc;
  asio::co_spawn(
      run->io,
      [run, proc]() -> asio::awaitable<void> {
        auto code = co_await proc->wait();
        run->set_exited(code.value_or(-1));
      },
      [](std::exception_ptr e) {
        if (e) log_thread_death("spout-shell-log", e, kLogger);
      });
  asio::co_spawn(
      run->io,
      [this, run, proc]() -> asio::awaitable<void> {
        process::RecordReader reader(proc->stdout_stream(), '\n');
        while (auto line = co_await reader.next()) {
          // The try sits inside the loop so that one bad line costs only itself and reading goes
          // on.
          try {
            bool current;
            {
              std::lock_guard<std::mutex> lock(_mutex);
              current = _current_run == run->id;
            }
            // A replaced shell's last lines are of no use to the new one.
            if (current) handle_line(*line);
          } catch (const std::exception& e) {
            log()->warn("shell line not understood: {}", e.what());
          }
        }
        // The exit is reported after the last line, so an error printed just before the end is
        // already in _error when ended looks for a cause.
        auto code = co_await proc->wait();
        ended(run, code.value_or(-1));
      },
      [](std::exception_ptr e) {
        if (e) log_thread_death("spout-shell-log", e, kLogger);
      });
  try {
    run->io.run();
  } catch (...) {
    // Also set on failure, or join_finished_runs(false) would pass over this run each time.
    run->finished = true;
    throw;
  }
  run->finished = true;
}

void SpoutOutput::handle_line(const std::string& raw) {
  const std::string text = rstrip(valid_utf8(raw));
  if (text.empty()) return;
  ojson event = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  // A line such as 42 is valid JSON but no event, so it is treated as plain log text too.
  if (event.is_discarded() || !event.is_object()) {
    log()->info("shell: {}", text);
    // FATAL counts only in capitals, failed in any case. The line stays the reported error until
    // another replaces it or the next start clears it.
    if (text.find("FATAL") != std::string::npos ||
        lower(text).find("failed") != std::string::npos) {
      std::lock_guard<std::mutex> lock(_mutex);
      _error = text;
    }
    return;
  }
  auto it = event.find("event");
  // A missing or non-text event member gives an empty kind, which matches no branch, so the line
  // is ignored.
  const std::string kind = it != event.end() && it->is_string() ? it->get<std::string>() : "";
  if (kind == "stats") {
    std::lock_guard<std::mutex> lock(_mutex);
    _fps = fps_value(event);
    ++_stats_events;
    auto path = event.find("path");
    if (path != event.end() && *path == "cpu") {
      _error = "GPU path not active: CEF fell back to CPU rendering";
    }
  } else if (kind == "load_error") {
    std::string error = "page failed to load: " + member_text(event, "error") + " (" +
                        member_text(event, "url") + ")";
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _error = error;
    }
    log()->error("Spout output: {}", error);
  } else if (kind == "started") {
    log()->info("shell pid {} rendering {}", member_text(event, "pid"), member_text(event, "url"));
  }
}

void SpoutOutput::ended(const ShellRun* run, int exit_code) {
  std::string error;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // A shell that was stopped or replaced ends without a word.
    if (_current_run != run->id) return;
    // An error reported earlier is kept as the likelier cause; the exit code is used only when
    // there is none.
    if (!_error) _error = "quillmote-shell exited with code " + std::to_string(exit_code);
    // Copied so that the logging below happens outside the lock.
    error = *_error;
    _fps.reset();
  }
  log()->warn("Spout output stopped by itself: {}", error);
}

void SpoutOutput::stop() {
  join_finished_runs(false);
  if (!_proc) return;
  auto run = std::move(_proc);
  _proc.reset();
  _args.reset();
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Done before the process is told to end, so that ended sees a foreign id and does not report
    // a wanted stop as a failure. _error is left alone and remains visible in stats.
    _current_run = 0;
    _fps.reset();
  }
  if (!run->exited()) {
    auto proc = run->proc;
    run->on_reader([proc] { proc->terminate(); });
    // Blocks for up to stop_timeout_s, then asks for a kill without waiting for it. The run stays
    // in _runs, where a later call joins its thread.
    if (!run->wait_exited(_shell.stop_timeout_s)) run->on_reader([proc] { proc->kill(); });
  }
  log()->info("Spout output stopped");
}

ojson SpoutOutput::stats() const {
  std::lock_guard<std::mutex> lock(_mutex);
  ojson out = ojson::object();
  out["spout_available"] = available();
  // running() takes the run's own mutex while _mutex is held. Code holding a run's mutex must
  // therefore not take _mutex, or the two could deadlock.
  out["spout_running"] = running();
  out["spout_fps"] = _fps ? ojson(*_fps) : ojson(nullptr);
  out["spout_error"] = _error ? ojson(*_error) : ojson(nullptr);
  return out;
}

void SpoutOutput::set_error(const std::string& text) {
  std::lock_guard<std::mutex> lock(_mutex);
  _error = text;
}

void SpoutOutput::join_finished_runs(bool all) {
  for (auto it = _runs.begin(); it != _runs.end();) {
    auto& run = *it;
    // Without all, this never waits for a live reader; such a run is left for a later call.
    if (!all && !run->finished.load()) {
      ++it;
      continue;
    }
    if (all && !run->finished.load()) {
      // Whatever still holds the output pipe open (a child of the shell)
      // must not keep the owner from going away.
      if (!run->exited()) {
        auto proc = run->proc;
        run->on_reader([proc] { proc->kill(); });
        run->wait_exited(_shell.stop_timeout_s);
      }
      // Gives the reader up to a second to finish the remaining output by itself before the loop
      // is stopped.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!run->finished.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Makes run() return even with a read still pending, so the join below can complete.
      run->io.stop();
    }
    // The join must come before the erase: the reader holds a plain pointer to the run, and
    // destroying a joinable std::thread terminates the program.
    if (run->thread.joinable()) run->thread.join();
    it = _runs.erase(it);
  }
}

void apply_spout_settings(SpoutOutput& spout, const ojson& output, const std::string& url) {
  try {
    SettingsReader s(output, "output");
    // The settings are all read before apply is entered, so if reading one throws, the current
    // shell is left as it is.
    spout.apply(s.truth("spout_enabled"), url, s.text("spout_size"), s.integer("spout_fps"));
  } catch (const std::exception& e) {
    // Recorded for stats and then thrown on, so the caller learns of the failure as well.
    spout.set_error(e.what());
    throw;
  }
}

}  // namespace edge
