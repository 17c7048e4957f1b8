// windows.h must come first: shellapi.h builds on its declarations.
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <string>

#include "edge/api/desktop.h"
#include "edge/core/errors.h"

namespace edge {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

void open_in_default_browser(const boost::asio::any_io_executor&, const std::string& url) {
  // Whether a browser was found is not examined: the shell reports through
  // its own dialogs.
  ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool folder_explorer_available() { return true; }

void open_in_file_explorer(const boost::asio::any_io_executor&,
                           const std::filesystem::path& folder) {
  std::wstring command = L"explorer \"" + folder.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    throw RuntimeError("could not start explorer (error " + std::to_string(GetLastError()) + ")");
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace edge
