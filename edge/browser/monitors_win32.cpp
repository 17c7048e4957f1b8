#include <windows.h>

#include <string>

#include "edge/browser/monitors.h"
#include "edge/core/errors.h"

namespace edge {

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<RawMonitor>*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info)) {
    RawMonitor m;
    m.device = utf8(info.szDevice);
    m.left = info.rcMonitor.left;
    m.top = info.rcMonitor.top;
    m.right = info.rcMonitor.right;
    m.bottom = info.rcMonitor.bottom;
    m.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    out->push_back(m);
  }
  return TRUE;  // one monitor that cannot be read never ends the enumeration
}

class Win32Monitors : public MonitorSource {
 public:
  std::vector<RawMonitor> enumerate() override {
    SetProcessDPIAware();
    std::vector<RawMonitor> out;
    if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&out))) {
      throw RuntimeError("EnumDisplayMonitors failed");
    }
    return out;
  }
};

BOOL CALLBACK collect_window(HWND hwnd, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<WindowInfo>*>(data);
  WindowInfo w;
  w.handle = reinterpret_cast<WindowHandle>(hwnd);
  w.visible = IsWindowVisible(hwnd) != FALSE;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  w.pid = static_cast<long>(pid);
  RECT r{0, 0, 0, 0};
  GetWindowRect(hwnd, &r);
  w.left = r.left;
  w.top = r.top;
  w.right = r.right;
  w.bottom = r.bottom;
  out->push_back(w);
  return TRUE;
}

HWND main_window(long pid) {
  auto h = window_for_pid(pid);
  return h ? reinterpret_cast<HWND>(*h) : nullptr;
}

}  // namespace

MonitorSource& system_monitors() {
  static Win32Monitors monitors;
  return monitors;
}

std::optional<WindowHandle> window_for_pid(long pid) {
  SetProcessDPIAware();
  std::vector<WindowInfo> windows;
  EnumWindows(collect_window, reinterpret_cast<LPARAM>(&windows));
  return choose_main_window(windows, pid);
}

bool raise_window_for_pid(long pid) {
  HWND hwnd = main_window(pid);
  if (!hwnd) return false;
  HWND fg = GetForegroundWindow();
  DWORD fg_thread = fg ? GetWindowThreadProcessId(fg, nullptr) : 0;
  DWORD me = GetCurrentThreadId();
  bool attached = fg_thread != 0 && fg_thread != me && AttachThreadInput(me, fg_thread, TRUE);
  ShowWindow(hwnd, SW_SHOW);
  BringWindowToTop(hwnd);
  SetForegroundWindow(hwnd);
  if (attached) AttachThreadInput(me, fg_thread, FALSE);
  return GetForegroundWindow() == hwnd;
}

bool minimize_window_for_pid(long pid) {
  HWND hwnd = main_window(pid);
  if (!hwnd) return false;
  ShowWindow(hwnd, SW_MINIMIZE);
  return IsIconic(hwnd) != FALSE;
}

bool restore_window_for_pid(long pid) {
  HWND hwnd = main_window(pid);
  if (!hwnd) return false;
  ShowWindow(hwnd, SW_RESTORE);
  return IsIconic(hwnd) == FALSE;
}

std::optional<std::string> monitor_for_pid(long pid) {
  HWND hwnd = main_window(pid);
  if (!hwnd) return std::nullopt;
  HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return std::nullopt;
  return utf8(info.szDevice);
}

}  // namespace edge
