// The shell's core: the JSON-lines protocol (commands in, replies and events
// out under one output lock), the page marks, the console convention, the
// quit paths and the offscreen frame statistics and shots. It drives one
// Engine and knows nothing of how that engine draws its pages.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/engine.h"
#include "shell/options.h"

namespace shell {

using json = nlohmann::ordered_json;

// The one writer of standard output: each line whole, then flushed, under
// a lock shared by every thread.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write_line(const std::string& line) = 0;
};

class FdLineWriter : public LineWriter {
 public:
  explicit FdLineWriter(int fd) : _fd(fd) {}
  void write_line(const std::string& line) override;

 private:
  std::mutex _mutex;
  int _fd;
};

// What the core needs of the UI thread's loop.
struct Platform {
  // Runs `task` on the UI thread, in posting order; callable from any thread.
  std::function<void(std::function<void()>)> post_ui;
  std::function<void(int delay_ms, std::function<void()>)> post_ui_delayed;
  // Monotonic milliseconds (frame statistics).
  std::function<std::uint64_t()> now_ms;
};

// Frames painted per window of at least 1000 ms.
class FrameCounter {
 public:
  struct Stats {
    std::uint64_t fps;
    const char* path;  // "gpu", or "cpu" when any frame came through memory
  };
  std::optional<Stats> count(bool gpu_path, std::uint64_t now_ms);

 private:
  std::uint64_t _window_start = 0, _frames = 0, _cpu_frames = 0;
};

// The pixel size in a PNG's header, or none when the bytes are no PNG.
std::optional<std::pair<int, int>> png_size(const std::string& bytes);

class ShellCore : public EngineHost {
 public:
  ShellCore(Options options, Engine& engine, LineWriter& out, Platform platform, long pid);

  // The first line: {"event": "started", ...}.
  void write_started();
  // One line of standard input (the reader thread).
  void on_input_line(const std::string& line);
  // Quits as the parent watch and console control do: disarms "closed" and
  // closes the browser, or ends the loop when there is none. Any thread.
  void post_quit();

  const Options& options() const { return _options; }

  // EngineHost (UI thread).
  void on_after_created() override;
  void on_load_end(bool main_frame, const std::string& main_url, ViewSize view,
                   double scale) override;
  void on_load_error(bool main_frame, int code, const std::string& text,
                     const std::string& url) override;
  bool on_console(int level, const std::string& text, const std::string& source, int line) override;
  void on_user_close() override;
  void on_before_close() override;
  void on_view_paint(const Paint& paint) override;

 private:
  void pump();
  void execute(const json& command, Done done);
  void reply(long long id, bool ok, const std::optional<std::string>& error,
             json result = json::object());
  void event(const std::string& name, json fields = json::object());
  void write(const json& j);
  void quit_task();
  void write_shot(const Paint& paint);

  Options _options;
  Engine& _engine;
  LineWriter& _out;
  Platform _platform;
  long _pid;

  // UI-thread state.
  std::deque<json> _queue;
  bool _busy = false, _pumping = false;
  bool _loaded = false, _pdf = false, _gpu_reported = false, _closed_armed = true;
  std::string _shot_path;
  long long _shot_id = -1;
  FrameCounter _frames;
};

}  // namespace shell
