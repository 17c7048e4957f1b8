// The socket calls of the server whose form differs between systems
// (web/socket_calls_linux.cpp, web/socket_calls_win32.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace web::detail {

using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

// Programs the server starts (the browser windows among them) do not
// inherit the socket: a child holding the listener would keep the port taken
// after the server ended, and one holding a connection would keep it open.
void keep_from_children(NativeSocket s);

// For a socket that turned readable while its client was to send nothing:
// true when the client has closed or reset the connection; false when a
// byte waits, or when nothing is there to read after all. Never blocks.
bool peer_has_gone(NativeSocket s);

}  // namespace web::detail
