// A WebSocket session on an upgraded request. No subprotocol; per-message
// deflate when the client offers it; incoming messages up to 4 MiB; pings
// answered automatically; no pings of our own and no receive time-out; a
// close handshake waits up to 10 s for the peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "web/http.h"

namespace web {

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  struct Options {
    std::size_t max_message = 4194304;
    std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(10);
    bool deflate = true;
  };
  struct Message {
    bool text = true;
    std::string data;
  };

  // Completes the upgrade of `request`. A request that is not a WebSocket
  // upgrade, or whose Sec-WebSocket-Key is not 16 bytes in base64:
  // HttpError 400, and nothing else happens.
  static Task<std::shared_ptr<WebSocket>> accept(Request& request);
  static Task<std::shared_ptr<WebSocket>> accept(Request& request, Options options);

  ~WebSocket();

  // The next message; none once the connection has closed (a close frame
  // from the peer, our own close, or the connection lost).
  Task<std::optional<Message>> receive();
  // Sends one text frame after the sends queued before it have finished.
  // Throws when the connection fails.
  Task<void> send_text(std::shared_ptr<const std::string> text);
  // Starts the close handshake (once); returns when it has finished.
  Task<void> close(std::uint16_t code = 1000, std::string reason = {});
  // Cuts the connection at once, without a handshake: what is in flight
  // ends with an error (a peer that reads nothing cannot take a close frame).
  void abort();
  bool is_open() const;

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> _impl;
};

}  // namespace web
