// Winsock and its resolver.
#include <winsock2.h>
// winsock2.h first
#include <ws2tcpip.h>

#include <string>

#include "edge/core/errors.h"
#include "edge/output/udp_socket.h"

namespace edge {

namespace {

// The system allocates the buffer and writes its address into text, hence the pointer to a
// pointer, and LocalFree must release it. A code with no system text leaves text null and yields,
// for example, "error 12345". System messages end in a line break, which is cut so the text fits
// inside a longer sentence.
std::string wsa_message(int code) {
  char* text = nullptr;
  FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = text != nullptr ? text : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// Winsock must be started once before any socket or lookup.
void ensure_winsock() {
  // The static runs WSAStartup once, even when two threads arrive together, and keeps its result,
  // so a failed start throws on every later call too. WSAStartup returns its error code directly.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw RuntimeError("could not open a UDP socket: " + wsa_message(started));
}

}  // namespace

UdpSocket::UdpSocket() {
  ensure_winsock();
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    throw RuntimeError("could not open a UDP socket: " + wsa_message(WSAGetLastError()));
  }
  // A full send buffer loses the datagram instead of stalling the body thread.
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  _fd = static_cast<std::intptr_t>(s);
}

UdpSocket::~UdpSocket() { closesocket(static_cast<SOCKET>(_fd)); }

std::optional<std::string> UdpSocket::send_to(std::string_view packet, std::uint32_t address,
                                              std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // The address is already in network byte order, as resolve_ipv4 returns it; only the port needs
  // converting.
  to.sin_addr.s_addr = address;
  const int n = ::sendto(static_cast<SOCKET>(_fd), packet.data(), static_cast<int>(packet.size()),
                         0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  // A full send buffer also ends here, as the would-block error text.
  if (n == SOCKET_ERROR) return wsa_message(WSAGetLastError());
  return std::nullopt;
}

std::variant<std::uint32_t, std::string> resolve_ipv4(const std::string& host) {
  ensure_winsock();
  in_addr numeric{};
  // A dotted address is answered without asking the resolver.
  if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) return numeric.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return wsa_message(rc);
  // Copied out before freeaddrinfo releases the list it points into.
  const std::uint32_t address =
      reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return address;
}

}  // namespace edge
