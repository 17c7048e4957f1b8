// A small HTTP server on 127.0.0.1 for browser tests: fixed pages by path,
// every request recorded. One thread accepts, one thread serves each
// connection (browsers open idle spare connections); answers close the
// connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace edge::testing {

// A loopback port that nobody listens on (taken and given back at once).
inline int dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, so bind lets the kernel pick a free one, which
  // getsockname then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The accepting thread hands each connection to a worker thread running serve. Pages, recorded
// requests and the worker list are shared between these threads and the test, and are touched only
// under `_mutex`; `_stop` is atomic because the loops read it without the lock.
class HttpServer {
 public:
  struct Response {
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    int status = 200;
  };

  HttpServer() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(_fd, 64) != 0) {
      throw std::runtime_error("test server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    // Started last, when the socket already listens and `_port` is known.
    _accept = std::thread([this] { accept_loop(); });
  }
  ~HttpServer() {
    _stop = true;
    // Joined before the workers are collected, so that no new one can be added afterwards.
    _accept.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // Taken out under the lock but joined without it: a worker in serve may still need `_mutex`
      // to finish.
      workers.swap(_workers);
    }
    for (auto& t : workers) t.join();
    ::close(_fd);
  }

  int port() const { return _port; }
  // "http://127.0.0.1:<port><path>"; `host` may name "localhost" for a
  // second origin on the same server.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(_port) + path;
  }

  void page(const std::string& path, std::string body,
            std::string content_type = "text/html; charset=utf-8", int status = 200) {
    std::lock_guard<std::mutex> lock(_mutex);
    // A second call for the same path replaces the page. Lookups use the path without its query,
    // so `path` must not contain one.
    _pages[path] = Response{std::move(content_type), std::move(body), status};
  }

  // "POST /api/kiosk/exit" and so on, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
  }
  void clear_requests() {
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.clear();
  }
  // Waits until a request equal to `line` has arrived.
  bool wait_for_request(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    // The condition is tested before the first wait, so a request recorded earlier counts, unless
    // clear_requests has dropped it.
    return _cv.wait_for(lock, timeout, [&] {
      for (const auto& r : _requests) {
        if (r == line) return true;
      }
      return false;
    });
  }

 private:
  void accept_loop() {
    while (!_stop) {
      pollfd p{_fd, POLLIN, 0};
      // The 50 ms limit lets the loop notice `_stop` when nobody connects; a blocking accept would
      // hold up the destructor's join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(_mutex);
      _workers.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    // Bounds a spare connection that sends nothing: after three seconds, or sooner on `_stop`, the
    // loop ends and the missing request line below closes it without an answer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (in.find("\r\n\r\n") == std::string::npos && !_stop &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    std::size_t sp1 = in.find(' ');
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?x=1" and the path
    // "/a". Without a first space the second search is skipped.
    std::size_t sp2 = sp1 == std::string::npos ? sp1 : in.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
      ::close(c);
      return;
    }
    std::string method = in.substr(0, sp1);
    std::string target = in.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path = target.substr(0, target.find('?'));
    Response r{"text/plain", "not found", 404};
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // Recorded before the answer is sent and also for unknown paths, so wait_for_request can
      // return while the browser is still waiting for its response.
      _requests.push_back(method + " " + path);
      auto it = _pages.find(path);
      if (it != _pages.end()) r = it->second;
    }
    _cv.notify_all();
    // A POST gets this answer whatever page is set for the path, and also where a GET would get
    // 404.
    if (method == "POST") r = Response{"application/json", "{\"ok\": true}", 200};
    std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                      " X\r\nContent-Type: " + r.content_type +
                      "\r\nContent-Length: " + std::to_string(r.body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + r.body;
    std::size_t off = 0;
    while (off < out.size()) {
      // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a connection
      // closed by the browser into an error return instead of a SIGPIPE that would end the test
      // process.
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int _fd = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::thread _accept;
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<std::thread> _workers;
  std::map<std::string, Response> _pages;
  std::vector<std::string> _requests;
};

}  // namespace edge::testing
