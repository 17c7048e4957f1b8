/*
 * Sets environment variables and tests a loopback port through the C runtime and Winsock.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

#include "edge/server/platform.h"

namespace edge {

void set_environment(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

bool loopback_accepts(unsigned short port) {
  WSADATA data;
  // Winsock has to be started before a socket can be made, and a successful start is paired with
  // the WSACleanup below, even when socket() fails.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  bool connected = false;
  if (s != INVALID_SOCKET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    closesocket(s);
  }
  WSACleanup();
  return connected;
}

const char* executable_suffix() { return ".exe"; }

}  // namespace edge
