#include <winsock2.h>
#include <ws2tcpip.h>

#include "edge/ops/network.h"

namespace edge {

std::optional<std::string> get_local_ip() {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return std::nullopt;
  std::optional<std::string> result;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s != INVALID_SOCKET) {
    DWORD timeout_ms = 500;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                 sizeof timeout_ms);
    // A public address outside every local network: connecting a datagram
    // socket sends nothing, it only makes the system pick the outbound route.
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    ::inet_pton(AF_INET, "1.1.1.1", &target.sin_addr);
    sockaddr_in own{};
    int len = sizeof own;
    if (::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&own), &len) == 0) {
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text)) result = text;
    }
    ::closesocket(s);
  }
  ::WSACleanup();
  return result;
}

}  // namespace edge
