/*
 * Shows an error in a modal Windows message box, after converting its UTF-8 title and text to the
 * UTF-16 that MessageBoxW takes.
 */
#include <windows.h>

#include <string>

#include "edge/server/error_box.h"

namespace edge {

namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // With no output buffer this call only measures, returning the UTF-16 length.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

void show_error_box(const std::string& title, const std::string& text) {
  // 16: MB_OK | MB_ICONERROR, no owner window.
  MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), 16);
}

}  // namespace edge
