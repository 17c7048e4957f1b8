// A program of the GUI subsystem gets no console; it may attach to the one of
// the command prompt that started it and write to its output device.
#include <windows.h>

#include "deploy/console.h"

namespace edge {

namespace {

// The text as UTF-16 with the console's line ends.
std::wstring console_text(const std::string& utf8) {
  std::string crlf;
  for (char c : utf8) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (crlf.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, crlf.data(), static_cast<int>(crlf.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, crlf.data(), static_cast<int>(crlf.size()), out.data(), n);
  return out;
}

}  // namespace

void write_to_parent_console(const std::string& text) {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    std::wstring wide = console_text(text);
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    CloseHandle(out);
  }
  FreeConsole();
}

}  // namespace edge
