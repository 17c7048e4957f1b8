// Apart from the rest of the portability layer, so that a program that
// does not ask for the address (the updater) does not import Winsock.
#include <winsock2.h>
// winsock2.h first
#include <ws2tcpip.h>

#include "edge/core/portable.h"

namespace edge {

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

}  // namespace edge
