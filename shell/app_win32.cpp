// The Windows shell: the embedded browser framework in a Win32 window (or
// windowless, publishing through Spout), driven by the same core.
#include <windows.h>
// clang-format off
#include <dwmapi.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shellapi.h>
#include <shobjidl.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/cef_api_win32.h"
#include "shell/core.h"
#include "shell/parent_watch.h"
#include "shell/scripts.h"
#include "shell/shell_app_win32.h"
#include "shell/spout_win32.h"

namespace shell {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

// A task of the framework that runs one function on the UI thread.
class FunctionTask : public cef::Task {
 public:
  explicit FunctionTask(std::function<void()> f) : _f(std::move(f)) {}
  void Execute() override { _f(); }
  void AddRef() const override { ++_refs; }
  bool Release() const override {
    if (--_refs == 0) {
      delete this;
      return true;
    }
    return false;
  }

 private:
  std::function<void()> _f;
  mutable std::atomic<int> _refs{0};
};

void post_ui(std::function<void()> f) {
  cef::PostTask(cef::TID_UI, cef::RefPtr<cef::Task>(new FunctionTask(std::move(f))));
}

// Process-wide state of the UI thread.
struct Shell {
  Options options;
  HWND window = nullptr;
  bool closing = false;
  cef::RefPtr<cef::Browser> browser;
  EngineHost* host = nullptr;
  ShellCore* core = nullptr;
  SpoutSender spout;
};
Shell* g_shell = nullptr;

void set_window_property(IPropertyStore* store, REFPROPERTYKEY key, const std::string& text) {
  if (text.empty()) return;
  std::wstring w = wide(text);
  std::size_t bytes = (w.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (!copy) return;
  std::memcpy(copy, w.c_str(), bytes);
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_LPWSTR;
  value.pwszVal = copy;
  store->SetValue(key, value);
  PropVariantClear(&value);
}

LRESULT CALLBACK main_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Shell& s = *g_shell;
  switch (msg) {
    case WM_DESTROY:
      s.window = nullptr;
      return 0;
    case WM_SIZE:
      if (s.browser) {
        RECT rc;
        GetClientRect(hwnd, &rc);
        HWND child = s.browser->GetHost()->GetWindowHandle();
        if (child) SetWindowPos(child, nullptr, 0, 0, rc.right, rc.bottom, SWP_NOZORDER);
      }
      return 0;
    case WM_SETFOCUS:
      if (s.browser) s.browser->GetHost()->SetFocus(true);
      return 0;
    case WM_CLOSE:
      if (s.browser && !s.closing) {
        s.host->on_user_close();  // "closed" when armed, then a close without force
        return 0;
      }
      break;
    case WM_ERASEBKGND:
      return 1;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

HWND create_main_window(HINSTANCE instance, const Options& o) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = main_wnd_proc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(101));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.lpszClassName = L"QuillmoteShellWindow";
  RegisterClassExW(&wc);

  RECT placement{o.placement.left, o.placement.top, o.placement.left + o.placement.width,
                 o.placement.top + o.placement.height};
  bool on_monitor =
      o.has_placement && MonitorFromRect(&placement, MONITOR_DEFAULTTONULL) != nullptr;
  WindowKind kind = window_kind(o, on_monitor);
  DWORD style = WS_OVERLAPPEDWINDOW;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT, w = CW_USEDEFAULT, h = CW_USEDEFAULT;
  if (kind == WindowKind::monitor) {
    Point p = monitor_choice_point(o);
    POINT pt{p.x, p.y};
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST), &mi);
    style = WS_POPUP;
    x = mi.rcMonitor.left;
    y = mi.rcMonitor.top;
    w = mi.rcMonitor.right - mi.rcMonitor.left;
    h = mi.rcMonitor.bottom - mi.rcMonitor.top;
  } else if (kind == WindowKind::placed) {
    x = o.placement.left;
    y = o.placement.top;
    w = o.placement.width;
    h = o.placement.height;
  } else {
    RECT r{0, 0, o.width, o.height};
    AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    w = r.right - r.left;
    h = r.bottom - r.top;
    if (o.has_xy) {
      x = o.x;
      y = o.y;
    }
  }
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Quillmote", style, x, y, w, h, nullptr,
                              nullptr, instance, nullptr);
  if (!hwnd) return nullptr;
  if (kind != WindowKind::monitor) {
    const DWORD dark = 1, black = 0, white = 0xFFFFFF;
    DwmSetWindowAttribute(hwnd, 20, &dark, sizeof dark);
    DwmSetWindowAttribute(hwnd, 35, &black, sizeof black);
    DwmSetWindowAttribute(hwnd, 36, &white, sizeof white);
    DwmSetWindowAttribute(hwnd, 34, &black, sizeof black);
  }
  if (!o.app_id.empty()) {
    IPropertyStore* store = nullptr;
    if (SUCCEEDED(SHGetPropertyStoreForWindow(hwnd, IID_PPV_ARGS(&store)))) {
      set_window_property(store, PKEY_AppUserModel_ID, o.app_id);
      set_window_property(store, PKEY_AppUserModel_RelaunchCommand, o.relaunch_cmd);
      set_window_property(store, PKEY_AppUserModel_RelaunchDisplayNameResource, o.relaunch_name);
      set_window_property(store, PKEY_AppUserModel_RelaunchIconResource, o.relaunch_icon);
      store->Commit();
      store->Release();
    }
  }
  if (kind == WindowKind::placed) {
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    wp.showCmd = o.state == "maximized" ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
    wp.rcNormalPosition = placement;
    SetWindowPlacement(hwnd, &wp);
  } else if (kind == WindowKind::sized) {
    ShowWindow(hwnd, o.state == "maximized" ? SW_SHOWMAXIMIZED : SW_SHOW);
  } else {
    ShowWindow(hwnd, SW_SHOW);
  }
  UpdateWindow(hwnd);
  return hwnd;
}

double window_scale(const Shell& s) {
  std::optional<int> dpi;
  if (s.window) dpi = static_cast<int>(GetDpiForWindow(s.window));
  return effective_scale(s.options.scale, dpi);
}

ViewSize view_size_now(const Shell& s) {
  if (s.options.mode == Mode::offscreen || !s.window) {
    return {s.options.width, s.options.height};
  }
  RECT rc;
  GetClientRect(s.window, &rc);
  double scale = window_scale(s);
  return {view_length(rc.right - rc.left, scale), view_length(rc.bottom - rc.top, scale)};
}

class CefEngine : public Engine, public cef::ClientHandlers {
 public:
  explicit CefEngine(Shell& s) : _s(s) {}

  void create_browser(const std::string& url) override {
    cef::WindowInfo info;
    if (_s.options.mode == Mode::offscreen) {
      info.windowless = true;
      info.shared_texture_enabled = !_s.options.shot;
    } else {
      RECT rc;
      GetClientRect(_s.window, &rc);
      double scale = window_scale(_s);
      info.parent = _s.window;
      info.style = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_TABSTOP;
      info.bounds = RECT{0, 0, round_half_away((rc.right - rc.left) / scale),
                         round_half_away((rc.bottom - rc.top) / scale)};
    }
    cef::BrowserSettings settings;
    settings.windowless_frame_rate = _s.options.fps;
    settings.background_color = _s.options.mode == Mode::offscreen ? 0x00000000u : 0xFF000000u;
    cef::CreateBrowser(info, this, url, settings);
  }
  bool has_browser() const override { return static_cast<bool>(_s.browser); }
  bool has_window() const override { return _s.window != nullptr; }
  void view_size(std::function<void(ViewSize)> done) override { done(view_size_now(_s)); }
  void load_url(const std::string& url) override { _s.browser->GetMainFrame()->LoadURL(url); }
  void mouse_move(int x, int y, Done done) override {
    cef::MouseEvent e;
    e.x = x;
    e.y = y;
    _s.browser->GetHost()->SendMouseMoveEvent(e, false);
    done();
  }
  void mouse_click(int x, int y, Done done) override {
    cef::MouseEvent e;
    e.x = x;
    e.y = y;
    auto host = _s.browser->GetHost();
    host->SendMouseMoveEvent(e, false);
    host->SendMouseClickEvent(e, cef::MBT_LEFT, false, 1);
    host->SendMouseClickEvent(e, cef::MBT_LEFT, true, 1);
    done();
  }
  void key_press(const GestureKey& key, Done done) override {
    unsigned scan = MapVirtualKeyW(static_cast<UINT>(key.virtual_key), MAPVK_VK_TO_VSC);
    cef::KeyEvent e;
    e.type = cef::KEYEVENT_RAWKEYDOWN;
    e.windows_key_code = key.virtual_key;
    e.native_key_code = static_cast<int>(native_key_code(key.virtual_key, scan, false));
    auto host = _s.browser->GetHost();
    host->SendKeyEvent(e);
    e.type = cef::KEYEVENT_KEYUP;
    e.native_key_code = static_cast<int>(native_key_code(key.virtual_key, scan, true));
    host->SendKeyEvent(e);
    done();
  }
  void execute_js(const std::string& js, const std::string& url) override {
    _s.browser->GetMainFrame()->ExecuteJavaScript(js, url, 0);
  }
  void placement(std::function<void(std::optional<WindowPlacement>)> done) override {
    if (!_s.window) return done(std::nullopt);
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    GetWindowPlacement(_s.window, &wp);
    WindowPlacement p;
    p.left = wp.rcNormalPosition.left;
    p.top = wp.rcNormalPosition.top;
    p.right = wp.rcNormalPosition.right;
    p.bottom = wp.rcNormalPosition.bottom;
    p.iconic = IsIconic(_s.window) != FALSE;
    p.zoomed = IsZoomed(_s.window) != FALSE;
    done(p);
  }
  void show(ShowCommand c, Done done) override {
    ShowWindow(_s.window, c == ShowCommand::minimize ? SW_MINIMIZE : SW_RESTORE);
    done();
  }
  void bring_to_front(std::function<void(bool)> done) override {
    HWND w = _s.window;
    if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
    DWORD fg = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    DWORD me = GetCurrentThreadId();
    bool attached = fg != 0 && fg != me && AttachThreadInput(fg, me, TRUE);
    SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetWindowPos(w, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(w);
    if (attached) AttachThreadInput(fg, me, FALSE);
    done(GetForegroundWindow() == w);
  }
  void close_browser(bool force) override { _s.browser->GetHost()->CloseBrowser(force); }
  void invalidate_view() override { _s.browser->GetHost()->Invalidate(cef::PET_VIEW); }
  void quit_message_loop() override { cef::QuitMessageLoop(); }

  // --- the framework's callbacks ---
  bool OnBeforePopup(cef::RefPtr<cef::Browser> browser, const std::string& url) override {
    if (!url.empty()) browser->GetMainFrame()->LoadURL(url);
    return true;  // no second window
  }
  void OnAfterCreated(cef::RefPtr<cef::Browser> browser) override {
    _s.browser = browser;
    _s.host->on_after_created();
  }
  bool DoClose(cef::RefPtr<cef::Browser>) override {
    _s.closing = true;
    return false;
  }
  void OnBeforeClose(cef::RefPtr<cef::Browser>) override {
    _s.browser = cef::RefPtr<cef::Browser>();
    if (_s.options.mode == Mode::offscreen && !_s.options.shot) _s.spout.close();
    _s.host->on_before_close();
  }
  void OnLoadEnd(cef::RefPtr<cef::Browser> browser, cef::RefPtr<cef::Frame> frame, int) override {
    _s.host->on_load_end(frame->IsMain(), browser->GetMainFrame()->GetURL(), view_size_now(_s),
                         window_scale(_s));
  }
  void OnLoadError(cef::RefPtr<cef::Browser>, cef::RefPtr<cef::Frame> frame, int code,
                   const std::string& text, const std::string& url) override {
    _s.host->on_load_error(frame->IsMain(), code, text, url);
  }
  bool OnConsoleMessage(cef::RefPtr<cef::Browser>, int level, const std::string& message,
                        const std::string& source, int line) override {
    return _s.host->on_console(level, message, source, line);
  }
  void OnTitleChange(cef::RefPtr<cef::Browser>, const std::wstring& title) override {
    if (_s.window) SetWindowTextW(_s.window, title.c_str());
  }
  // An empty menu is not shown: a visitor at the kiosk gets no context menu.
  void OnBeforeContextMenu(cef::RefPtr<cef::Browser>, cef::RefPtr<cef::MenuModel> model) override {
    model->Clear();
  }
  void GetViewRect(cef::RefPtr<cef::Browser>, cef::Rect& rect) override {
    rect = cef::Rect{0, 0, _s.options.width, _s.options.height};
  }
  void OnPaint(cef::RefPtr<cef::Browser>, cef::PaintElementType type, const void* buffer, int width,
               int height) override {
    if (type != cef::PET_VIEW) return;
    _s.host->on_view_paint(Paint{false, [buffer, width, height] {
                                   PngImage img;
                                   auto image = cef::CreateImage();
                                   if (!image->AddBitmap(1.0f, width, height,
                                                         cef::CEF_COLOR_TYPE_BGRA_8888,
                                                         cef::CEF_ALPHA_TYPE_PREMULTIPLIED, buffer,
                                                         static_cast<size_t>(width) * height * 4)) {
                                     img.error = "AddBitmap failed";
                                     return img;
                                   }
                                   img.bytes = image->GetAsPNG(1.0f, true, img.width, img.height);
                                   if (img.bytes.empty()) {
                                     img.error = "GetAsPNG failed";
                                     return img;
                                   }
                                   img.ok = true;
                                   return img;
                                 }});
  }
  void OnAcceleratedPaint(cef::RefPtr<cef::Browser>, cef::PaintElementType type,
                          HANDLE shared) override {
    if (type != cef::PET_VIEW) return;
    if (_s.spout.send(shared)) _s.host->on_view_paint(Paint{true, nullptr});
  }

 private:
  Shell& _s;
};

BOOL WINAPI console_ctrl(DWORD) {
  if (g_shell && g_shell->core) g_shell->core->post_quit();
  return TRUE;
}

}  // namespace

int run_shell(int, char**) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  ShellApp sub_app(nullptr);
  int code = cef::ExecuteProcess(instance, &sub_app);
  if (code >= 0) return code;

  int argc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(wargv[i]));
  LocalFree(wargv);
  ParseResult parsed = parse_command_line(args);
  if (!parsed.options) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    return 1;
  }
  static Shell shell;
  shell.options = *parsed.options;
  g_shell = &shell;
  ShellApp app(&shell.options);
  cef::Settings settings;
  settings.windowless_rendering_enabled = shell.options.mode == Mode::offscreen;
  settings.background_color = shell.options.mode == Mode::offscreen ? 0x00000000u : 0xFF000000u;
  settings.root_cache_path = wide(shell.options.cache);
  settings.log_file = wide(shell.options.cache + "\\cef.log");
  if (!cef::Initialize(instance, settings, &app)) {
    std::fprintf(stderr, "FATAL: CefInitialize failed\n");
    return 1;
  }
  CefEngine engine(shell);
  FdLineWriter out(1);
  Platform platform;
  platform.post_ui = post_ui;
  platform.post_ui_delayed = [](int ms, std::function<void()> f) {
    cef::PostDelayedTask(cef::TID_UI, cef::RefPtr<cef::Task>(new FunctionTask(std::move(f))), ms);
  };
  platform.now_ms = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  ShellCore core(shell.options, engine, out, platform, static_cast<long>(GetCurrentProcessId()));
  shell.core = &core;
  shell.host = &core;
  SetConsoleCtrlHandler(console_ctrl, TRUE);
  if (shell.options.parent_pid != 0) {
    watch_parent_process(shell.options.parent_pid, [] { g_shell->core->post_quit(); });
  }
  if (shell.options.mode != Mode::offscreen) {
    if (!shell.options.app_id.empty()) {
      SetCurrentProcessExplicitAppUserModelID(wide(shell.options.app_id).c_str());
    }
    shell.window = create_main_window(instance, shell.options);
  }
  core.write_started();
  if (shell.options.mode == Mode::offscreen && !shell.options.shot) {
    std::string fatal = shell.spout.open(shell.options.sender);
    if (!fatal.empty()) {
      std::fprintf(stderr, "%s\n", fatal.c_str());
      return 2;
    }
  }
  engine.create_browser(shell.options.url);
  std::thread([&core] {
    std::string line;
    char c;
    DWORD n = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      core.on_input_line(line);
      line.clear();
    }
  }).detach();
  cef::RunMessageLoop();
  cef::Shutdown();
  return 0;
}

}  // namespace shell
