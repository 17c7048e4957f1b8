/*
 * Marks a descriptor close-on-exec, and peeks one byte without waiting to tell whether the peer
 * has ended the connection.
 */
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "web/detail/socket_calls.h"

namespace web::detail {

void keep_from_children(NativeSocket fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool peer_has_gone(NativeSocket fd) {
  char c = 0;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // Waiting data or EAGAIN counts as still connected; 0 is an orderly end.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace web::detail
