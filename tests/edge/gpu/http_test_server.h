// A loopback HTTP/1.1 server for download tests: serves fixed answers by
// path, one request per connection, and can cut a body short to play a
// dropped connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace edge::gpu_testing {

// Answers download requests on a background thread, while set(), requests() and count() stay
// usable from the test thread because one mutex guards both containers. The socket is already
// listening when the constructor returns, so a client may connect at once through base().
// Connections are served strictly one after another.
class HttpTestServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // Bytes of the body actually sent before the connection is closed
    // (the header still announces the whole body); -1 sends it all.
    long long cut_after = -1;
  };

  HttpTestServer() {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back for base().
    addr.sin_port = 0;
    ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(_fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    _thread = std::thread([this] { serve(); });
  }
  ~HttpTestServer() {
    // The flag must be set before the join or the loop would not end, and the join must come
    // before the close so that serve() does not poll a closed descriptor.
    _stop = true;
    _thread.join();
    ::close(_fd);
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(_port); }
  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(_mutex);
    _answers[path] = std::move(answer);
  }
  // Paths asked for, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard lock(_mutex);
    std::size_t n = 0;
    for (const auto& r : _requests) n += r == path;
    return n;
  }

 private:
  void serve() {
    while (!_stop) {
      pollfd p{_fd, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle server takes to notice _stop.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(_fd, nullptr, nullptr);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = req.find(' ');
    const auto sp2 = req.find(' ', sp1 + 1);
    // For "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from
    // position 4: "/a.bin".
    const std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a;
    {
      // The answer is copied out under the lock, so the sends below run without it and set() does
      // not wait for a slow client.
      std::lock_guard lock(_mutex);
      _requests.push_back(path);
      const auto it = _answers.find(path);
      if (it == _answers.end()) {
        a.status = 404;
        a.body = "not found";
      } else {
        a = it->second;
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) +
                       " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    send_all(c, head);
    // A 10-byte body with cut_after 4 announces 10 bytes and sends 4, then the connection closes.
    const std::size_t n = a.cut_after < 0 ? a.body.size() : static_cast<std::size_t>(a.cut_after);
    send_all(c, a.body.substr(0, n));
  }
  static void send_all(int c, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // send may take only part of the data, and MSG_NOSIGNAL turns a vanished client into an
      // error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  int _fd = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
  mutable std::mutex _mutex;
  std::map<std::string, Answer> _answers;
  std::vector<std::string> _requests;
};

}  // namespace edge::gpu_testing
