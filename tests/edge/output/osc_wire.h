// The receiving end of the output tests and tools: a UDP socket on
// 127.0.0.1 and a small OSC reader, written apart from the encoder so that
// each checks the other.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace edge::output_test {

// A UDP socket bound to 127.0.0.1 on a free port, collecting datagrams.
class UdpReceiver {
 public:
  UdpReceiver() : _fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (_fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      throw std::runtime_error("bind");
    }
    socklen_t len = sizeof(a);
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    _port = ntohs(a.sin_port);
    int big = 1 << 22;
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
  ~UdpReceiver() { ::close(_fd); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  int port() const { return _port; }

  // Datagrams until `count` have arrived or nothing came for `quiet_ms`
  // (loopback delivers within the send call, so a short wait suffices).
  std::vector<std::string> receive(std::size_t count, int quiet_ms = 30) {
    std::vector<std::string> out;
    std::string buf(65536, '\0');
    while (out.size() < count) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) break;
      const ssize_t n = ::recv(_fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whatever is waiting now.
  std::vector<std::string> drain() { return receive(1u << 20, 20); }

 private:
  int _fd;
  int _port = 0;
};

using OscValue = std::variant<float, std::int32_t, std::string>;

struct OscMessage {
  std::string address;
  std::string tags;
  std::vector<OscValue> args;
};

namespace detail {
inline std::uint32_t be32(const std::string& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("short OSC packet");
  return (std::uint32_t(std::uint8_t(b[at])) << 24) |
         (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
inline std::string str(const std::string& b, std::size_t& at) {
  const std::size_t end = b.find('\0', at);
  if (end == std::string::npos) throw std::runtime_error("unterminated OSC string");
  std::string s = b.substr(at, end - at);
  at = (end / 4 + 1) * 4;
  return s;
}
inline OscMessage message(const std::string& b) {
  std::size_t at = 0;
  OscMessage m;
  m.address = str(b, at);
  m.tags = str(b, at);
  for (char t : m.tags.substr(1)) {
    if (t == 'f') {
      m.args.emplace_back(std::bit_cast<float>(be32(b, at)));
      at += 4;
    } else if (t == 'i') {
      m.args.emplace_back(static_cast<std::int32_t>(be32(b, at)));
      at += 4;
    } else if (t == 's') {
      m.args.emplace_back(str(b, at));
    } else {
      throw std::runtime_error("unknown OSC tag");
    }
  }
  if (at != b.size()) throw std::runtime_error("trailing bytes in OSC message");
  return m;
}
}  // namespace detail

// The messages of one datagram: a bundle's elements, or a lone message.
inline std::vector<OscMessage> decode(const std::string& packet) {
  std::vector<OscMessage> out;
  if (packet.rfind(std::string("#bundle\0", 8), 0) != 0) {
    out.push_back(detail::message(packet));
    return out;
  }
  if (packet.substr(8, 8) != std::string("\0\0\0\0\0\0\0\1", 8)) {
    throw std::runtime_error("bundle time tag is not 'immediately'");
  }
  std::size_t at = 16;
  while (at < packet.size()) {
    const std::uint32_t n = detail::be32(packet, at);
    at += 4;
    if (at + n > packet.size()) throw std::runtime_error("bundle element past the end");
    out.push_back(detail::message(packet.substr(at, n)));
    at += n;
  }
  return out;
}

inline float f(const OscMessage& m, std::size_t i = 0) { return std::get<float>(m.args.at(i)); }

}  // namespace edge::output_test
