#include <winsock2.h>

#include "web/detail/socket_calls.h"

namespace web::detail {

void keep_from_children(NativeSocket native) {
  const SOCKET s = native;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

bool peer_has_gone(NativeSocket native) {
  const SOCKET s = native;
  // Winsock has no per-call "don't wait": a readiness poll without time-out
  // comes first, so the peek below never blocks.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  if (::select(0, &readable, nullptr, nullptr, &now) != 1) return false;
  char c = 0;
  int n = ::recv(s, &c, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

}  // namespace web::detail
