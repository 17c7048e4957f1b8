/*
 * Turns JSON lines from the reader thread into browser actions and writes the outcome back as JSON
 * lines. A parsed command is posted to the UI thread, queued, and run by pump() through execute(),
 * which holds back the next command until its completion callback is called. Engine callbacks
 * arrive on the same UI thread, so the page marks, the queue and the pending shot need no lock;
 * output goes through the line writer, which has its own. Load ends start scripts whose findings
 * return as console messages, and paints feed the frame statistics and answer a pending shot.
 */
#include "shell/core.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <io.h>
#define QM_WRITE _write
#else
#include <unistd.h>
#define QM_WRITE ::write
#endif

#include "shell/rules.h"
#include "shell/scripts.h"

namespace shell {

// A write may take just part of the text, so the loop advances past what was accepted and retries
// after a signal. The lock spans the whole loop; otherwise another thread's line could land
// between two parts.
void FdLineWriter::write_line(const std::string& line) {
  std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(_mutex);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    auto n = QM_WRITE(_fd, p, static_cast<unsigned>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone; nothing more to tell it
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The first call opens the window at its own time. The frame that brings the span to 1000 ms is
// still counted, then the next window starts at that moment: 60 frames over 1016 ms give 60 * 1000
// / 1016 = 59. One frame off the GPU path marks the whole window "cpu".
std::optional<FrameCounter::Stats> FrameCounter::count(bool gpu_path, std::uint64_t now_ms) {
  ++_frames;
  if (!gpu_path) ++_cpu_frames;
  if (_window_start == 0) _window_start = now_ms;
  std::uint64_t span = now_ms - _window_start;
  if (span < 1000) return std::nullopt;
  Stats s{_frames * 1000 / span, _cpu_frames > 0 ? "cpu" : "gpu"};
  _frames = 0;
  _cpu_frames = 0;
  _window_start = now_ms;
  return s;
}

std::optional<std::pair<int, int>> png_size(const std::string& b) {
  static const char kSig[] = "\x89PNG\r\n\x1a\n";
  // The 24 bytes are the signature (8), the chunk length (4), "IHDR" (4), then width at 16 and
  // height at 20. The size test must come first, since be32 reads without checking.
  if (b.size() < 24 || b.compare(0, 8, kSig, 8) != 0 || b.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  // Big-endian: bytes 00 00 07 80 give 0x780 = 1920. The unsigned char casts keep bytes of 0x80
  // and above from being sign-extended.
  auto be32 = [&](std::size_t at) {
    return static_cast<int>(
        (static_cast<unsigned char>(b[at]) << 24) | (static_cast<unsigned char>(b[at + 1]) << 16) |
        (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]));
  };
  return std::make_pair(be32(16), be32(20));
}

ShellCore::ShellCore(Options options, Engine& engine, LineWriter& out, Platform platform, long pid)
    : _options(std::move(options)),
      _engine(engine),
      _out(out),
      _platform(std::move(platform)),
      _pid(pid) {}

void ShellCore::write(const json& j) {
  // Indent -1 keeps the object on one line, and replace swaps invalid UTF-8 for U+FFFD where dump
  // would otherwise throw.
  _out.write_line(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

void ShellCore::event(const std::string& name, json fields) {
  json j = json::object();
  j["event"] = name;
  for (auto& [k, v] : fields.items()) j[k] = v;
  write(j);
}

void ShellCore::reply(long long id, bool ok, const std::optional<std::string>& error, json result) {
  json j = json::object();
  // execute() passes -1 when the command had no integer id, so such a reply goes out without one;
  // a negative id sent by the caller is dropped likewise.
  if (id >= 0) j["id"] = id;
  j["ok"] = ok;
  if (error) j["error"] = *error;
  for (auto& [k, v] : result.items()) j[k] = v;
  write(j);
}

void ShellCore::write_started() {
  json f = json::object();
  f["mode"] = mode_name(_options.mode);
  f["url"] = _options.url;
  f["pid"] = _pid;
  if (!_options.app_id.empty()) {
    f["app_id"] = _options.app_id;
    f["relaunch"] = _options.relaunch_cmd;
  }
  event("started", f);
}

void ShellCore::on_input_line(const std::string& line) {
  if (line.empty()) return;
  json cmd = json::parse(line, nullptr, false);
  if (cmd.is_discarded() || !cmd.is_object()) {
    // Answered at once from the reader thread; it may overtake replies of
    // commands still queued for the UI thread.
    json j = json::object();
    j["ok"] = false;
    j["error"] = "not a JSON object";
    write(j);
    return;
  }
  // The queue belongs to the UI thread, so even the push happens there. The task holds `this`, so
  // the core must outlive tasks already posted.
  _platform.post_ui([this, cmd = std::move(cmd)]() mutable {
    _queue.push_back(std::move(cmd));
    pump();
  });
}

// Completion may come before execute() returns or much later. In the first case the nested pump()
// returns at once because of _pumping and this loop takes the next command, so a long queue does
// not deepen the stack. In the second the loop has ended on _busy, and the callback's pump()
// starts it again.
void ShellCore::pump() {
  if (_pumping) return;
  _pumping = true;
  while (!_busy && !_queue.empty()) {
    json cmd = std::move(_queue.front());
    _queue.pop_front();
    _busy = true;
    execute(cmd, [this] {
      _busy = false;
      pump();
    });
  }
  _pumping = false;
}

namespace {

std::string text_field(const json& cmd, const char* key) {
  auto it = cmd.find(key);
  return it != cmd.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_field(const json& cmd, const char* key) {
  auto it = cmd.find(key);
  return it != cmd.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// Each path must end in one call of `done`; a path without it would leave _busy set and stall the
// queue. Callbacks copy what they need, as `cmd` is a local of pump() that may be gone by then.
void ShellCore::execute(const json& cmd, Done done) {
  long long id = -1;
  if (auto it = cmd.find("id"); it != cmd.end() && it->is_number_integer()) {
    id = it->get<long long>();
  }
  const std::string op = text_field(cmd, "op");
  if (!_engine.has_browser()) {
    reply(id, false, "no browser");
    return done();
  }
  if (op == "navigate") {
    // The marks describe the old page, so they are reset before the load starts. The reply says
    // that loading was requested; "ready" or "load_error" tells how it went.
    _loaded = false;
    _pdf = false;
    _gpu_reported = false;
    _engine.load_url(text_field(cmd, "url"));
    reply(id, true, std::nullopt);
    return done();
  }
  if (op == "move" || op == "click") {
    double x = number_field(cmd, "x"), y = number_field(cmd, "y");
    bool click = op == "click";
    // The view size is asked for per command, so the point is mapped against the current size. The
    // reply carries the mapped point and is sent after the engine finishes the mouse action.
    _engine.view_size([this, id, x, y, click, done](ViewSize view) {
      int px = map_pointer(x, view.width), py = map_pointer(y, view.height);
      auto answer = [this, id, px, py, done] {
        json r = json::object();
        r["x"] = px;
        r["y"] = py;
        reply(id, true, std::nullopt, r);
        done();
      };
      if (click) {
        _engine.mouse_click(px, py, answer);
      } else {
        _engine.mouse_move(px, py, answer);
      }
    });
    return;
  }
  if (op == "gesture") {
    std::string action = text_field(cmd, "action");
    // The key lookup comes first, so an unknown action is refused on a PDF page too. An action
    // with no page-turn function falls through to the key press.
    auto key = gesture_key(action);
    if (!key) {
      reply(id, false, "unknown gesture action: " + action);
      return done();
    }
    auto turn = page_turn_function(action);
    if (_pdf && turn) {
      _engine.execute_js(page_turn_script(*turn), kGestureScriptUrl);
      reply(id, true, std::nullopt, json{{"via", "pdf"}});
      return done();
    }
    _engine.key_press(*key, [this, id, done] {
      reply(id, true, std::nullopt, json{{"via", "key"}});
      done();
    });
    return;
  }
  if (op == "eval") {
    _engine.execute_js(text_field(cmd, "js"), kEvalScriptUrl);
    reply(id, true, std::nullopt);
    return done();
  }
  if (op == "ping") {
    reply(id, true, std::nullopt, json{{"loaded", _loaded}});
    return done();
  }
  if (op == "bounds") {
    if (!_engine.has_window()) {
      reply(id, false, "no window");
      return done();
    }
    // The window can vanish between the check above and the answer, hence the second "no window".
    // Size comes from the edges: left 100 and right 900 give width 800.
    _engine.placement([this, id, done](std::optional<WindowPlacement> p) {
      if (!p) {
        reply(id, false, "no window");
        return done();
      }
      json r = json::object();
      r["left"] = p->left;
      r["top"] = p->top;
      r["width"] = p->right - p->left;
      r["height"] = p->bottom - p->top;
      r["windowState"] = window_state_name(p->iconic, is_monitor_window(_options), p->zoomed);
      reply(id, true, std::nullopt, r);
      done();
    });
    return;
  }
  if (op == "shot") {
    if (!_options.shot) {
      reply(id, false, "not started with --shot");
      return done();
    }
    std::string path = text_field(cmd, "path");
    // An empty _shot_path means that no shot is pending, so an empty path cannot be accepted as a
    // request.
    if (path.empty()) {
      reply(id, false, "shot needs a path");
      return done();
    }
    // A shot still pending is replaced and never answered.
    _shot_path = path;
    _shot_id = id;
    // The reply comes from write_shot() at the next paint, while `done` frees the queue now; later
    // commands may therefore be answered before the shot.
    _engine.invalidate_view();
    return done();
  }
  if (op == "minimize" || op == "restore") {
    if (!_engine.has_window()) {
      reply(id, false, std::nullopt);
      return done();
    }
    _engine.show(op == "minimize" ? ShowCommand::minimize : ShowCommand::restore, [this, id, done] {
      reply(id, true, std::nullopt);
      done();
    });
    return;
  }
  if (op == "front") {
    if (!_engine.has_window()) {
      reply(id, false, "no window");
      return done();
    }
    _engine.bring_to_front([this, id, done](bool front) {
      reply(id, true, std::nullopt, json{{"front", front}});
      done();
    });
    return;
  }
  if (op == "quit") {
    reply(id, true, std::nullopt);
    // Disarmed before closing, so that an on_user_close() during a requested quit does not report
    // "closed".
    _closed_armed = false;
    _engine.close_browser(true);
    return done();
  }
  reply(id, false, "unknown op: " + op);
  done();
}

// With a browser, the loop ends later through on_before_close(); without one that callback has
// nothing to follow, so the loop is ended here.
void ShellCore::quit_task() {
  _closed_armed = false;
  if (_engine.has_browser()) {
    _engine.close_browser(true);
  } else {
    _engine.quit_message_loop();
  }
}

void ShellCore::post_quit() {
  _platform.post_ui([this] { quit_task(); });
}

void ShellCore::on_after_created() {
  // Zero or negative seconds set no timer.
  if (_options.seconds > 0 && _platform.post_ui_delayed) {
    _platform.post_ui_delayed(_options.seconds * 1000, [this] { quit_task(); });
  }
}

void ShellCore::on_load_end(bool main_frame, const std::string& main_url, ViewSize view,
                            double scale) {
  // The probe runs for every frame that finishes, sub-frames included, and its answer sets _pdf in
  // on_console(). The GPU script waits for the main frame and is skipped once a renderer has been
  // reported since the last navigate.
  if (_engine.has_browser()) _engine.execute_js(kProbeScript, kProbeScriptUrl);
  if (!main_frame) return;
  _loaded = true;
  if (_engine.has_browser() && !_gpu_reported) _engine.execute_js(kGpuScript, kGpuScriptUrl);
  json f = json::object();
  f["width"] = view.width;
  f["height"] = view.height;
  f["scale"] = scale;
  f["url"] = main_url;
  event("ready", f);
}

void ShellCore::on_load_error(bool main_frame, int code, const std::string& text,
                              const std::string& url) {
  // Sub-frame failures and code -3 produce no event.
  if (!main_frame || code == -3) return;
  json f = json::object();
  f["code"] = code;
  f["error"] = text;
  f["url"] = url;
  event("load_error", f);
}

bool ShellCore::on_console(int level, const std::string& text, const std::string& source,
                           int line) {
  const std::string gpu = kGpuPrefix, caps = kCapsPrefix;
  // compare() clamps to the text's length, so a message shorter than the prefix simply fails to
  // match.
  if (text.compare(0, gpu.size(), gpu) == 0) {
    _gpu_reported = true;
    event("gpu", json{{"renderer", text.substr(gpu.size())}});
    return true;
  }
  if (text.compare(0, caps.size(), caps) == 0) {
    _pdf = text.find("pdf=1") != std::string::npos;
    event("capabilities", json{{"pdf", _pdf}});
    return true;
  }
  json f = json::object();
  f["level"] = level;
  f["text"] = text;
  f["source"] = source;
  f["line"] = line;
  event("console", f);
  return false;
}

void ShellCore::on_user_close() {
  if (_closed_armed) event("closed");
  _engine.close_browser(false);
}

void ShellCore::on_before_close() { _engine.quit_message_loop(); }

void ShellCore::on_view_paint(const Paint& paint) {
  if (!_shot_path.empty()) write_shot(paint);
  // Without a clock the time stays 0, the span never reaches 1000 ms and no "stats" event is
  // written.
  std::uint64_t now = _platform.now_ms ? _platform.now_ms() : 0;
  if (auto s = _frames.count(paint.gpu_path, now)) {
    json f = json::object();
    f["fps"] = s->fps;
    f["path"] = s->path;
    event("stats", f);
  }
}

void ShellCore::write_shot(const Paint& paint) {
  // The request is taken and cleared before encoding, so one shot gets one reply whatever fails
  // below. The explicit clear() is needed because a moved-from string has unspecified contents.
  std::string path = std::move(_shot_path);
  _shot_path.clear();
  long long id = _shot_id;
  _shot_id = -1;
  PngImage img;
  if (paint.encode_png) {
    img = paint.encode_png();
  } else {
    img.error = "GetAsPNG failed";
  }
  if (!img.ok) {
    reply(id, false, img.error.empty() ? "GetAsPNG failed" : img.error);
    return;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) {
    reply(id, false, "cannot open the output file");
    return;
  }
  std::fwrite(img.bytes.data(), 1, img.bytes.size(), f.get());
  // Closing flushes the stream before the reply goes out, so the caller is not told of bytes still
  // sitting in the buffer.
  f.reset();
  json r = json::object();
  r["width"] = img.width;
  r["height"] = img.height;
  r["bytes"] = img.bytes.size();
  reply(id, true, std::nullopt, r);
}

}  // namespace shell
