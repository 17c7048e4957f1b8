#include <winsock2.h>
// winsock2.h first
#include <shellapi.h>
#include <ws2tcpip.h>

#include "edge/core/portable.h"

namespace edge {

std::tm local_calendar_time(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

std::optional<std::string> outbound_ipv4() {
  // Winsock is started for this one question; the count it keeps lets the
  // program's other users start and stop it on their own.
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
  std::optional<std::string> out;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s != INVALID_SOCKET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    // Any address reached through the default route serves: a datagram
    // connect only picks the outbound interface.
    ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      sockaddr_in me{};
      int len = sizeof me;
      if (::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text)) out = text;
      }
    }
    ::closesocket(s);
  }
  ::WSACleanup();
  return out;
}

std::vector<std::string> utf8_arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return out;
  for (int i = 1; i < count; ++i) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
    out.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return out;
}

}  // namespace edge
