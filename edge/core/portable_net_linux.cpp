#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "edge/core/portable.h"

namespace edge {

std::optional<std::string> outbound_ipv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  // Any address reached through the default route serves: a datagram
  // connect only picks the outbound interface.
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text)) out = text;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace edge
