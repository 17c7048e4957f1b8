// The browser engine behind the shell's core. The core owns the protocol,
// the marks and the scripts; an engine owns one browser (and its window) and
// reports what happens to it through EngineHost. Every call and callback
// runs on the shell's UI thread; operations that need the browser's answer
// take a completion callback, which an engine may call before returning.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/rules.h"

namespace shell {

using Done = std::function<void()>;

struct ViewSize {
  int width = 0, height = 0;
};

// The window's restored (normal) rectangle and its show state.
struct WindowPlacement {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool iconic = false, zoomed = false;
};

struct PngImage {
  bool ok = false;
  std::string error;  // "AddBitmap failed", "GetAsPNG failed"
  std::string bytes;
  int width = 0, height = 0;
};

// One painted frame of an offscreen view.
struct Paint {
  bool gpu_path = false;
  // The frame as a PNG, made only when a shot asks for it.
  std::function<PngImage()> encode_png;
};

enum class ShowCommand { minimize, restore };

class EngineHost {
 public:
  virtual ~EngineHost() = default;
  virtual void on_after_created() = 0;
  // A frame finished loading; `view`, `scale` and `main_url` are the view
  // size, the effective scale and the main frame's address at that moment.
  virtual void on_load_end(bool main_frame, const std::string& main_url, ViewSize view,
                           double scale) = 0;
  virtual void on_load_error(bool main_frame, int code, const std::string& text,
                             const std::string& url) = 0;
  // True when the message was one of the shell's own lines (consumed).
  virtual bool on_console(int level, const std::string& text, const std::string& source,
                          int line) = 0;
  // The user closed the window, or the browser went away without being asked.
  virtual void on_user_close() = 0;
  // The browser is gone; the shell ends.
  virtual void on_before_close() = 0;
  virtual void on_view_paint(const Paint& paint) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Starts making the browser on `url`; on_after_created follows.
  virtual void create_browser(const std::string& url) = 0;
  virtual bool has_browser() const = 0;
  virtual bool has_window() const = 0;
  virtual void view_size(std::function<void(ViewSize)> done) = 0;
  virtual void load_url(const std::string& url) = 0;
  virtual void mouse_move(int x, int y, Done done) = 0;
  // A left press and release (click count 1) at the point, after a move there.
  virtual void mouse_click(int x, int y, Done done) = 0;
  // A raw key-down and a key-up of the key, without a character.
  virtual void key_press(const GestureKey& key, Done done) = 0;
  // Starts a script in the main frame; its value is not reported.
  virtual void execute_js(const std::string& js, const std::string& script_url) = 0;
  // None when there is no window.
  virtual void placement(std::function<void(std::optional<WindowPlacement>)> done) = 0;
  virtual void show(ShowCommand command, Done done) = 0;
  // Raises the window; reports whether it is now the foreground window.
  virtual void bring_to_front(std::function<void(bool)> done) = 0;
  // Closes the browser; on_before_close follows once it is gone.
  virtual void close_browser(bool force) = 0;
  // Asks for a fresh paint of the view (offscreen).
  virtual void invalidate_view() = 0;
  virtual void quit_message_loop() = 0;
};

}  // namespace shell
