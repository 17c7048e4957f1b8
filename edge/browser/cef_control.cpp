/*
 * Drives one quillmote-shell child process by exchanging one JSON object per line over its stdin
 * and stdout. start() spawns the child and a detached read() loop; send() writes a command under a
 * fresh id and waits on a slot in _pending, which handle_line() fills when the reply with that id
 * arrives. Lines without an id are events, and "ready" sets the _ready event that start() and
 * navigate() wait for. _running is the shared gate: commands such as click() return early without
 * it, and a stop, a user close or a failed ping clears it.
 */
#include "edge/browser/cef_control.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "cdp/errors.h"
#include "edge/browser/monitors.h"
#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/portable.h"
#include "edge/core/text.h"

namespace edge {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto logger = get_logger("edge.cef_control");
  return logger;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_replace(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    // The top bits of the lead byte give the sequence length; a stray continuation byte (0x80 to
    // 0xBF) or 0xF8 and above gives 0, which is invalid.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    // This bounds test comes first, so the reads of s[i + k] below stay inside the text when a
    // sequence is cut off at its end.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, which must be written as one
    // byte.
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok && len == 3) {
      unsigned cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      // Rejects overlong forms and the surrogate range: ED A0 80 decodes to 0xD800 and fails.
      ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok && len == 4) {
      unsigned cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                    (s[i + 3] & 0x3Fu);
      // The upper limit matters for lead bytes from 0xF4 on: F4 90 80 80 decodes to 0x110000 and
      // fails.
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character after a broken one survives: E2 41 becomes
      // U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

std::string rstrip(std::string s) {
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.pop_back();
  }
  return s;
}

// Python's "%s" of a JSON value: texts bare, a missing value None.
std::string py_text(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "None";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return py_bool(it->get<bool>());
  if (it->is_number_float()) return py_float(it->get<double>());
  // Whole numbers, arrays and objects come out as their JSON text, so 42 gives "42".
  return it->dump();
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The script clears the zoom on the kiosk manager paths and sets it on other pages; the black
// background is set on both.
std::string zoom_script(double level) {
  return "(function(z){var p=location.pathname;var manager=p==='/kiosk'||p==='/kiosk/'||p==="
         "'/ui/kiosk.html';document.documentElement.style.zoom=manager?'':z;document."
         "documentElement.style.backgroundColor='#000';})(" +
         py_float(level) + ")";
}

std::string full_path(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  // If the path cannot be made absolute, it is used as given instead of failing.
  if (ec) a = p;
  return a.make_preferred().string();
}

}  // namespace

const std::set<std::string> CefControl::GESTURE_ACTIONS = {
    "navigate_forward", "navigate_back", "next_slide", "prev_slide",
    "escape",           "dial_up",       "dial_down"};

ShellSetup ShellSetup::from_install() {
  const InstallPaths& p = paths();
  ShellSetup s;
  s.shell_exe = p.shell_exe;
  s.shell_cache = p.shell_cache;
  s.project_root = p.project_root;
  s.compiled = p.compiled;
  return s;
}

std::string _relaunch_command(const ShellSetup& setup) {
  fs::path program = setup.compiled ? setup.project_root / "Quillmote.exe"
                                    : setup.project_root / "build" / "deploy" / "Quillmote.exe";
  return "\"" + full_path(program) + "\"";
}

CefControl::CefControl(asio::any_io_executor ex, std::string profile_name, ShellSetup setup,
                       CefTimings timings)
    : _ex(ex),
      _profile_name(std::move(profile_name)),
      _setup(std::move(setup)),
      _timings(timings),
      _ready(ex),
      _launch_lock(ex) {}

CefControl::~CefControl() = default;

void CefControl::set_user_close_handler(std::function<void()> callback) {
  _on_user_close = std::move(callback);
}

fs::path CefControl::cache_folder() const {
  // Each profile gets its own folder below shell_cache; without a shell_cache the result is just
  // the relative profile name.
  return _setup.shell_cache.value_or(fs::path()) / _profile_name;
}

std::vector<std::string> CefControl::command_line(const StartArgs& a) const {
  std::vector<std::string> cmd;
  cmd.push_back(full_path(_setup.shell_exe.value_or(fs::path())));
  cmd.push_back(std::string("--mode=") + (a.kiosk_mode ? "kiosk" : "window"));
  cmd.push_back("--url=" + a.content_url);
  cmd.push_back("--cache=" + full_path(cache_folder()));
  // The size used when the caller gives none; it equals the initial values of _viewport_w and
  // _viewport_h.
  int w = 1920, h = 1080;
  if (a.window_size) {
    w = a.window_size->first;
    h = a.window_size->second;
  }
  cmd.push_back("--width=" + std::to_string(w));
  cmd.push_back("--height=" + std::to_string(h));
  cmd.push_back("--parent-pid=" + std::to_string(current_process_id()));
  if (a.screen_position) {
    cmd.push_back("--x=" + std::to_string(a.screen_position->first));
    cmd.push_back("--y=" + std::to_string(a.screen_position->second));
  }
  if (a.placement) {
    const auto& p = *a.placement;
    cmd.push_back("--placement=" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
                  std::to_string(p[2]) + "," + std::to_string(p[3]));
  }
  if (a.device_scale) cmd.push_back("--scale=" + py_float(*a.device_scale));
  // Other states add no argument: "minimized", for example, is dropped here.
  if (a.window_state && (*a.window_state == "maximized" || *a.window_state == "fullscreen")) {
    cmd.push_back("--state=" + *a.window_state);
  }
  cmd.push_back(std::string("--app-id=") + kAppId);
  cmd.push_back("--relaunch-cmd=" + _relaunch_command(_setup));
  cmd.push_back(std::string("--relaunch-name=") + kRelaunchName);
  // The ",0" is the Windows notation for the first icon in the file.
  cmd.push_back("--relaunch-icon=" +
                full_path(_setup.project_root / "deploy" / "windows" / "icon.ico") + ",0");
  return cmd;
}

// Returns once the page has reported ready and the zoom has been applied; otherwise it throws. The
// launch lock is held throughout, which is why the shutdown paths inside call stop_unlocked().
asio::awaitable<void> CefControl::start(StartArgs args) {
  _zoom_level = round_half_even(args.zoom_level, 2);
  _kiosk_mode = args.kiosk_mode;
  // One launch at a time; a window that is still up is ended first, so a
  // relaunch never leaves the previous shell behind.
  auto guard = co_await _launch_lock.lock();
  if (_proc && _proc->running()) co_await stop_unlocked();
  if (!_setup.shell_exe) throw RuntimeError("quillmote-shell is Windows only");
  std::error_code ec;
  if (!fs::is_regular_file(*_setup.shell_exe, ec)) {
    throw FileError("quillmote-shell not found at " + full_path(*_setup.shell_exe) +
                        ". From source, run tools\\build_shell first.",
                    std::make_error_code(std::errc::no_such_file_or_directory),
                    _setup.shell_exe->string());
  }
  // A folder that already exists is no error here; ec is set only when the folder cannot be made.
  fs::create_directories(cache_folder(), ec);
  if (ec) throw FileError(ec.message() + ": '" + full_path(cache_folder()) + "'", ec);

  process::SpawnOptions spawn;
  spawn.argv = command_line(args);
  spawn.cwd = full_path(_setup.shell_exe->parent_path());
  // With stderr merged into stdout, plain text can appear between the JSON lines, which is why
  // handle_line() accepts lines that do not parse.
  spawn.stdin_pipe = spawn.stdout_pipe = spawn.merge_stderr = true;
  spawn.no_window = true;
  // Must come before the spawn: a _ready left set by an earlier shell would end the wait below at
  // once.
  _ready.clear();
  auto proc = process::ChildProcess::spawn(_ex, spawn);
  _proc = proc;
  // The new number makes any older reader see that its shell was replaced, so its events and its
  // end of output no longer touch this start.
  std::uint64_t generation = ++_generation;
  _running = true;
  // The reader has to be running before the wait below, since it is what sets _ready. The captured
  // proc keeps the child object alive until the reader ends, even after _proc is reset.
  asio::co_spawn(
      _ex, [this, proc, generation]() -> asio::awaitable<void> { co_await read(proc, generation); },
      asio::detached);

  if (!(co_await _ready.wait(process::seconds(_timings.ready)))) {
    co_await stop_unlocked();
    throw RuntimeError("quillmote-shell did not load " + args.content_url + " within " +
                       std::to_string(static_cast<long long>(_timings.ready)) + "s");
  }
  // _ready is also set when the shell's output ends, so waking up does not prove that the page
  // loaded; _running tells the two apart.
  if (!_running) throw RuntimeError("quillmote-shell exited while loading " + args.content_url);
  co_await apply_zoom();
  logger()->info("Shell started ({}): {} (viewport {}x{})", args.kiosk_mode ? "kiosk" : "window",
                 args.content_url, _viewport_w.load(), _viewport_h.load());
}

asio::awaitable<void> CefControl::stop() { co_await stop_unlocked(); }

// Asks the shell to quit, then kills it if it does not go. With the default timings this takes up
// to 5 s for the reply and 5 s for the exit before the kill.
asio::awaitable<void> CefControl::stop_unlocked() {
  // Both flags change before the quit is sent, so the shell's "closed" event or end of output is
  // not taken for a close by the user.
  _running = false;
  _stopping = true;
  auto proc = _proc;
  // The destructor does the cleanup on every way out, exceptions included, and only after the
  // process has been waited for.
  struct Finally {
    CefControl* c;
    ~Finally() {
      c->_proc.reset();
      c->_stopping = false;
      // The slots are moved out first, so a Forget in send() that erases its id meanwhile does not
      // alter the map being walked.
      auto pending = std::move(c->_pending);
      c->_pending.clear();
      for (auto& [id, slot] : pending) {
        slot->fail(std::make_exception_ptr(RuntimeError("shell stopped")));
      }
    }
  } finally{this};
  if (proc && proc->running()) {
    try {
      co_await send("quit", ojson::object(), _timings.stop);
    } catch (const std::exception&) {
    }
    if (!(co_await proc->wait(process::seconds(_timings.stop)))) {
      proc->kill();
      co_await proc->wait();
    }
  }
  logger()->info("Shell stopped");
}

asio::awaitable<ojson> CefControl::send(std::string op, ojson fields,
                                        std::optional<double> timeout) {
  // The local copy keeps the child object alive across the suspensions below, during which
  // stop_unlocked() may reset _proc.
  auto proc = _proc;
  if (!proc || !proc->running() || !proc->stdin_stream() || !proc->stdin_stream()->is_open()) {
    throw RuntimeError("shell is not running");
  }
  // Ids keep counting across restarts, so a late reply from an earlier shell cannot match a
  // command sent to a newer one.
  long long id = _next_id++;
  auto slot = std::make_shared<process::OneShot<ojson>>(_ex);
  // Registered before the write, so even an immediate reply finds its slot.
  _pending[id] = slot;
  // Removes the slot on success, time-out and write failure alike; a reply that comes after a
  // time-out then finds no entry and is dropped.
  struct Forget {
    CefControl* c;
    long long id;
    ~Forget() { c->_pending.erase(id); }
  } forget{this, id};
  ojson line = ojson::object();
  line["id"] = id;
  line["op"] = op;
  for (auto& [k, v] : fields.items()) line[k] = v;
  co_await proc->stdin_stream()->write_all(dump_wire(line) + "\n");
  ojson reply = co_await slot->get(process::seconds(timeout.value_or(_timings.reply)));
  // A reply without "ok" counts as a failure.
  if (reply.value("ok", false) == true) co_return reply;
  std::string error;
  if (auto it = reply.find("error"); it != reply.end() && it->is_string()) {
    error = it->get<std::string>();
  }
  throw RuntimeError(error.empty() ? op + " failed" : error);
}

asio::awaitable<void> CefControl::read(std::shared_ptr<process::ChildProcess> proc,
                                       std::uint64_t generation) {
  process::RecordReader reader(proc->stdout_stream(), '\n', std::size_t{1} << 20);
  while (auto line = co_await reader.next()) {
    // Caught per line, so one bad line does not end the loop that every waiting command depends
    // on.
    try {
      handle_line(*line, generation == _generation);
    } catch (const std::exception& e) {
      logger()->debug("shell[{}]: unreadable line: {}", _profile_name, e.what());
    }
  }
  // A reader whose shell was replaced by a newer start leaves that start alone.
  if (generation != _generation) co_return;
  // An exit nobody asked for is handled as a user close. If a "closed" event came first, _running
  // is already false and the handler is not called again.
  if (_running && !_stopping) {
    logger()->warn("Shell ({}) exited on its own", _profile_name);
    handle_user_close();
  }
  // Wakes a start() or navigate() still waiting for a page, so they fail now and not after the
  // full ready time.
  _ready.set();
}

void CefControl::handle_line(const std::string& raw, bool current) {
  std::string text = rstrip(utf8_replace(raw));
  if (text.empty()) return;
  // With the last argument false, a parse error yields a discarded value instead of an exception;
  // such text is only logged.
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    logger()->debug("shell[{}]: {}", _profile_name, text);
    return;
  }
  // Any line with an id is treated as a reply and never as an event, even when no command is
  // waiting for it.
  if (j.contains("id")) {
    if (j["id"].is_number_integer()) {
      auto it = _pending.find(j["id"].get<long long>());
      if (it != _pending.end()) it->second->fill(j);
    }
    return;
  }
  std::string event =
      j.contains("event") && j["event"].is_string() ? j["event"].get<std::string>() : std::string();
  // Replies above are matched whichever shell sent them, but events from a replaced shell stop
  // here.
  if (!current) return;
  if (event == "ready") {
    auto size = [&](const char* key, std::atomic<int>& field) {
      auto it = j.find(key);
      if (it != j.end() && it->is_number()) {
        int v = static_cast<int>(it->get<double>());
        // A missing or zero size keeps the last known viewport.
        if (v != 0) field = v;
      }
    };
    size("width", _viewport_w);
    size("height", _viewport_h);
    _ready.set();
  } else if (event == "closed") {
    handle_user_close();
  } else if (event == "load_error") {
    logger()->error("Shell page failed to load: {} ({})", py_text(j, "error"), py_text(j, "url"));
  } else if (event == "console") {
    int level = j.contains("level") && j["level"].is_number() ? j["level"].get<int>() : 0;
    std::string msg = "page[" + _profile_name + "] " + py_text(j, "text") + " (" +
                      py_text(j, "source") + ":" + py_text(j, "line") + ")";
    if (level >= 2) {
      logger()->warn("{}", msg);
    } else {
      logger()->debug("{}", msg);
    }
  } else if (event == "gpu") {
    std::string renderer =
        j.contains("renderer") && !j["renderer"].is_null() ? py_text(j, "renderer") : std::string();
    // SwiftShader renders in software, so finding it in any letter case means the page is drawn
    // without the GPU.
    if (lower(renderer).find("swiftshader") != std::string::npos || renderer == "none") {
      logger()->error("GPU renderer ({}): {}", _profile_name, renderer);
    } else {
      logger()->info("GPU renderer ({}): {}", _profile_name, renderer);
    }
  } else if (event == "capabilities") {
    logger()->debug("shell[{}] page capabilities: pdf={}", _profile_name, py_text(j, "pdf"));
  } else if (event == "started") {
    logger()->debug("shell[{}] pid {}", _profile_name, py_text(j, "pid"));
  }
}

// Reached from the "closed" event and from the end of output; the _running test lets only the
// first of them through for one shell.
void CefControl::handle_user_close() {
  if (_stopping || !_running) return;
  _running = false;
  if (!_on_user_close) {
    logger()->info("Window closed by operator (server keeps running)");
    return;
  }
  logger()->info("Window closed by operator - shutting down");
  // An exception leaving here at the end of read() would skip its _ready.set(), and waiting
  // callers would sit out their time limit.
  try {
    _on_user_close();
  } catch (const std::exception& e) {
    logger()->error("User-close handler failed: {}", e.what());
  }
}

// --- content commands ---

asio::awaitable<bool> CefControl::navigate(std::string url) {
  if (!_running) co_return false;
  try {
    // Cleared before the command goes out, so that the "ready" of the page shown before does not
    // count for this one. The reply and the event are awaited in turn, by default up to 10 s and
    // 30 s.
    _ready.clear();
    ojson fields{{"url", url}};
    co_await send("navigate", fields);
    if (!(co_await _ready.wait(process::seconds(_timings.ready)))) throw process::TimeoutError();
    // The shell ended while loading: the caller restarts the window.
    if (!_running) throw RuntimeError("shell is not running");
    // The zoom is a style on the document element, so each newly loaded page needs it again.
    co_await apply_zoom();
    logger()->info("Shell navigated: {} (viewport {}x{})", url, _viewport_w.load(),
                   _viewport_h.load());
    co_return true;
  } catch (const std::exception& e) {
    logger()->error("Navigate failed: {}", e.what());
  }
  co_return false;
}

asio::awaitable<void> CefControl::click(double norm_x, double norm_y) {
  if (!_running) co_return;
  try {
    ojson fields{{"x", norm_x}, {"y", norm_y}};
    ojson r = co_await send("click", fields);
    // The -1 stands for a missing coordinate and is used only in the log line.
    int x = r.contains("x") && r["x"].is_number() ? r["x"].get<int>() : -1;
    int y = r.contains("y") && r["y"].is_number() ? r["y"].get<int>() : -1;
    logger()->info("Click at ({}, {}) [norm: {:.3f}, {:.3f}]", x, y, norm_x, norm_y);
  } catch (const std::exception& e) {
    logger()->error("Click dispatch error: {}", e.what());
  }
}

asio::awaitable<void> CefControl::move_cursor(double norm_x, double norm_y) {
  if (!_running) co_return;
  try {
    ojson fields{{"x", norm_x}, {"y", norm_y}};
    co_await send("move", fields);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> CefControl::execute_gesture_action(std::string action) {
  if (!_running) co_return;
  if (!GESTURE_ACTIONS.count(action)) {
    logger()->warn("Unknown gesture action: {}", action);
    co_return;
  }
  try {
    ojson fields{{"action", action}};
    co_await send("gesture", fields);
    logger()->info("Gesture action: {}", action);
  } catch (const std::exception& e) {
    logger()->error("Gesture action error: {}", e.what());
  }
}

asio::awaitable<void> CefControl::apply_zoom() {
  if (!_running) co_return;
  try {
    ojson fields{{"js", zoom_script(_zoom_level)}};
    co_await send("eval", fields);
  } catch (const std::exception& e) {
    logger()->debug("apply_zoom: {}", e.what());
  }
}

asio::awaitable<double> CefControl::zoom_in() {
  // The stored level changes even if the shell is down or refuses the script; the value returned
  // is this level, not one the page has confirmed.
  _zoom_level = zoom_step_in(_zoom_level);
  co_await apply_zoom();
  co_return _zoom_level;
}

asio::awaitable<double> CefControl::zoom_out() {
  _zoom_level = zoom_step_out(_zoom_level);
  co_await apply_zoom();
  co_return _zoom_level;
}

// --- window state ---

asio::awaitable<bool> CefControl::minimize_os_window() {
  if (!_running) co_return false;
  try {
    co_await send("minimize");
    co_return true;
  } catch (const std::exception& e) {
    logger()->warn("Could not minimise the window: {}", e.what());
  }
  co_return false;
}

asio::awaitable<bool> CefControl::restore_os_window() {
  if (!_running) co_return false;
  try {
    co_await send("restore");
    co_return true;
  } catch (const std::exception& e) {
    logger()->warn("Could not restore the window: {}", e.what());
  }
  co_return false;
}

asio::awaitable<void> CefControl::minimize() { co_await minimize_os_window(); }

// Sends nothing to the shell in either mode; a titled window only gets the warning.
asio::awaitable<void> CefControl::fullscreen() {
  if (!_kiosk_mode) {
    logger()->warn(
        "fullscreen() on a titled window is not supported by the shell; relaunch in kiosk mode "
        "instead");
  }
  co_return;
}

asio::awaitable<std::optional<ojson>> CefControl::window_bounds() {
  if (!_running) co_return std::nullopt;
  try {
    ojson r = co_await send("bounds");
    ojson b = ojson::object();
    for (const char* k : {"left", "top", "width", "height", "windowState"}) {
      // All five values are required: one missing key makes the whole result nullopt through the
      // catch below.
      if (!r.contains(k)) throw KeyError(std::string("'") + k + "'");
      b[k] = r[k];
    }
    co_return b;
  } catch (const std::exception& e) {
    logger()->debug("Could not read window bounds: {}", e.what());
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> CefControl::window_monitor() {
  if (!_running || !_proc) co_return std::nullopt;
  try {
    co_return monitor_for_pid(_proc->pid());
  } catch (const std::exception& e) {
    logger()->warn("Could not read which screen the window is on: {}", e.what());
  }
  co_return std::nullopt;
}

// Retries only when the shell answers that the window is not in front; an error ends the attempts
// at once. With the default pause, five answers of that kind add 5 x 0.35 = 1.75 s of waiting.
asio::awaitable<void> CefControl::bring_to_front() {
  if (!_running) co_return;
  asio::steady_timer pause(_ex);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    try {
      ojson r = co_await send("front");
      if (r.value("front", false) == true) {
        logger()->info("Shell window is in front (attempt {})", attempt);
        co_return;
      }
    } catch (const std::exception& e) {
      logger()->error("Could not raise the window: {}", e.what());
      co_return;
    }
    pause.expires_after(process::seconds(_timings.front_pause));
    co_await pause.async_wait(asio::use_awaitable);
  }
  logger()->error(
      "COULD NOT raise the window to the front after 5 attempts; it is probably behind the "
      "dashboard");
}

asio::awaitable<bool> CefControl::is_healthy() {
  if (!_running) co_return false;
  try {
    co_await send("ping", ojson::object(), _timings.ping);
    co_return true;
  } catch (const std::exception&) {
  }
  // Only the flag is cleared; the process may still be alive. stop_unlocked() tests the process
  // itself, so a later start() or stop() still ends it.
  _running = false;
  co_return false;
}

}  // namespace edge
