// One unbound IPv4 UDP socket whose every send names its destination, and
// the name lookup that turns a destination host into an address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace edge {

class UdpSocket {
 public:
  // RuntimeError "could not open a UDP socket: <system message>".
  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Hands `packet` to the system as one datagram to `address` (network byte
  // order) and `port`; none when it was accepted, else the system's message.
  std::optional<std::string> send_to(std::string_view packet, std::uint32_t address,
                                     std::uint16_t port);

 private:
  std::intptr_t _fd;
};

// The IPv4 address (network byte order) of a host name or dotted address, or
// the resolver's message when it has none. May wait for the name service.
std::variant<std::uint32_t, std::string> resolve_ipv4(const std::string& host);

}  // namespace edge
