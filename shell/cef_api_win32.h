// What the Windows shell calls of the embedded browser framework, declared
// here from what the shell needs of it (the framework's own headers are not
// part of this tree). The declarations are matched against the framework's
// C++ wrapper when the shell is built on Windows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace cef {

// Reference counting as the framework's objects do it.
class RefCounted {
 public:
  virtual void AddRef() const = 0;
  virtual bool Release() const = 0;

 protected:
  virtual ~RefCounted() = default;
};

template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(T* p) : _p(p) {  // NOLINT: implicit like the framework's pointer
    if (_p) _p->AddRef();
  }
  RefPtr(const RefPtr& o) : RefPtr(o._p) {}
  RefPtr& operator=(const RefPtr& o) {
    if (o._p) o._p->AddRef();
    if (_p) _p->Release();
    _p = o._p;
    return *this;
  }
  ~RefPtr() {
    if (_p) _p->Release();
  }
  T* get() const { return _p; }
  T* operator->() const { return _p; }
  explicit operator bool() const { return _p != nullptr; }

 private:
  T* _p = nullptr;
};

enum MouseButtonType { MBT_LEFT = 0, MBT_MIDDLE, MBT_RIGHT };
enum KeyEventType { KEYEVENT_RAWKEYDOWN = 0, KEYEVENT_KEYDOWN, KEYEVENT_KEYUP, KEYEVENT_CHAR };
enum PaintElementType { PET_VIEW = 0, PET_POPUP };
enum ThreadId { TID_UI = 0 };
enum LogSeverity { LOGSEVERITY_DEFAULT = 0, LOGSEVERITY_WARNING = 3 };
enum ColorType { CEF_COLOR_TYPE_RGBA_8888 = 0, CEF_COLOR_TYPE_BGRA_8888 };
enum AlphaType {
  CEF_ALPHA_TYPE_OPAQUE = 0,
  CEF_ALPHA_TYPE_PREMULTIPLIED,
  CEF_ALPHA_TYPE_POSTMULTIPLIED
};
enum ErrorCode { ERR_ABORTED = -3 };

struct MouseEvent {
  int x = 0, y = 0;
  std::uint32_t modifiers = 0;
};

struct KeyEvent {
  KeyEventType type = KEYEVENT_RAWKEYDOWN;
  std::uint32_t modifiers = 0;
  int windows_key_code = 0;
  int native_key_code = 0;
  int is_system_key = 0;
  char16_t character = 0;
  char16_t unmodified_character = 0;
  int focus_on_editable_field = 0;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

class Frame : public RefCounted {
 public:
  virtual bool IsMain() = 0;
  virtual std::string GetURL() = 0;
  virtual void LoadURL(const std::string& url) = 0;
  virtual void ExecuteJavaScript(const std::string& code, const std::string& script_url,
                                 int start_line) = 0;
};

class BrowserHost : public RefCounted {
 public:
  virtual void CloseBrowser(bool force_close) = 0;
  virtual HWND GetWindowHandle() = 0;
  virtual void SetFocus(bool focus) = 0;
  virtual void SendMouseMoveEvent(const MouseEvent& event, bool mouse_leave) = 0;
  virtual void SendMouseClickEvent(const MouseEvent& event, MouseButtonType type, bool mouse_up,
                                   int click_count) = 0;
  virtual void SendKeyEvent(const KeyEvent& event) = 0;
  virtual void Invalidate(PaintElementType type) = 0;
};

class Browser : public RefCounted {
 public:
  virtual RefPtr<BrowserHost> GetHost() = 0;
  virtual RefPtr<Frame> GetMainFrame() = 0;
};

// One PNG-encodable image.
class Image : public RefCounted {
 public:
  virtual bool AddBitmap(float scale_factor, int pixel_width, int pixel_height,
                         ColorType color_type, AlphaType alpha_type, const void* pixel_data,
                         std::size_t pixel_data_size) = 0;
  // The PNG bytes (empty when encoding failed) and its pixel size.
  virtual std::string GetAsPNG(float scale_factor, bool with_transparency, int& pixel_width,
                               int& pixel_height) = 0;
};
RefPtr<Image> CreateImage();

// The items of a context menu about to be shown.
class MenuModel : public RefCounted {
 public:
  virtual bool Clear() = 0;
};

// The command line the engine's process starts with, before it reads it.
class CommandLine : public RefCounted {
 public:
  virtual void AppendSwitchWithValue(const std::string& name, const std::string& value) = 0;
};

class Task : public RefCounted {
 public:
  virtual void Execute() = 0;
};
bool PostTask(ThreadId thread, RefPtr<Task> task);
bool PostDelayedTask(ThreadId thread, RefPtr<Task> task, std::int64_t delay_ms);

// The handlers the shell's client offers the framework.
class ClientHandlers {
 public:
  virtual ~ClientHandlers() = default;
  virtual bool OnBeforePopup(RefPtr<Browser> browser, const std::string& target_url) = 0;
  virtual void OnAfterCreated(RefPtr<Browser> browser) = 0;
  virtual bool DoClose(RefPtr<Browser> browser) = 0;
  virtual void OnBeforeClose(RefPtr<Browser> browser) = 0;
  virtual void OnLoadEnd(RefPtr<Browser> browser, RefPtr<Frame> frame, int http_status) = 0;
  virtual void OnLoadError(RefPtr<Browser> browser, RefPtr<Frame> frame, int error_code,
                           const std::string& error_text, const std::string& failed_url) = 0;
  virtual bool OnConsoleMessage(RefPtr<Browser> browser, int level, const std::string& message,
                                const std::string& source, int line) = 0;
  virtual void OnTitleChange(RefPtr<Browser> browser, const std::wstring& title) = 0;
  // The menu is shown as `model` holds it when this returns.
  virtual void OnBeforeContextMenu(RefPtr<Browser> browser, RefPtr<MenuModel> model) = 0;
  // Offscreen only.
  virtual void GetViewRect(RefPtr<Browser> browser, Rect& rect) = 0;
  virtual void OnPaint(RefPtr<Browser> browser, PaintElementType type, const void* buffer,
                       int width, int height) = 0;
  virtual void OnAcceleratedPaint(RefPtr<Browser> browser, PaintElementType type,
                                  HANDLE shared_texture) = 0;
};

// The application object's hooks (browser and renderer processes).
class AppHandlers {
 public:
  virtual ~AppHandlers() = default;
  // `process_type` is empty in the browser process.
  virtual void OnBeforeCommandLineProcessing(const std::string& process_type,
                                             RefPtr<CommandLine> command_line) = 0;
  // Renderer process: every new script context of every frame.
  virtual void OnContextCreated(RefPtr<Frame> frame) = 0;
};

struct Settings {
  bool no_sandbox = true;
  bool windowless_rendering_enabled = false;
  std::uint32_t background_color = 0;
  std::wstring root_cache_path;
  std::wstring log_file;
  LogSeverity log_severity = LOGSEVERITY_WARNING;
};

struct WindowInfo {
  bool windowless = false;
  bool shared_texture_enabled = false;
  HWND parent = nullptr;
  RECT bounds{0, 0, 0, 0};
  DWORD style = 0;
};

struct BrowserSettings {
  int windowless_frame_rate = 60;
  std::uint32_t background_color = 0;
};

// Returns the sub-process's exit code, or -1 in the browser process.
int ExecuteProcess(HINSTANCE instance, AppHandlers* app);
bool Initialize(HINSTANCE instance, const Settings& settings, AppHandlers* app);
bool CreateBrowser(const WindowInfo& window, ClientHandlers* client, const std::string& url,
                   const BrowserSettings& settings);
void RunMessageLoop();
void QuitMessageLoop();
void Shutdown();

}  // namespace cef
