// POSIX sockets and the system resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "edge/core/errors.h"
#include "edge/output/udp_socket.h"

namespace edge {

UdpSocket::UdpSocket() : _fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (_fd < 0)
    throw RuntimeError(std::string("could not open a UDP socket: ") + std::strerror(errno));
}

UdpSocket::~UdpSocket() { ::close(static_cast<int>(_fd)); }

std::optional<std::string> UdpSocket::send_to(std::string_view packet, std::uint32_t address,
                                              std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  // MSG_DONTWAIT: a full send buffer loses the datagram instead of stalling
  // the body thread.
  const ssize_t n =
      ::sendto(static_cast<int>(_fd), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (n < 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

std::variant<std::uint32_t, std::string> resolve_ipv4(const std::string& host) {
  in_addr numeric{};
  if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) return numeric.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    std::string message = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return message;
  }
  const std::uint32_t address =
      reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return address;
}

}  // namespace edge
