/*
 * Answers the portability calls through the Win32 API, converting the process's wide command line
 * to UTF-8.
 */
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include "edge/core/portable.h"

namespace edge {

std::tm local_calendar_time(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

std::vector<std::string> utf8_arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return out;
  for (int i = 1; i < count; ++i) {
    // The count includes the closing zero: "abc" gives 4, and the string gets 3. A failed
    // conversion gives 0 and adds an empty argument, so later ones keep their positions.
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
    out.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return out;
}

}  // namespace edge
