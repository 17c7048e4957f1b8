/*
 * Runs a blocking HTTP server with one accepting thread and one thread per connection. accept_loop
 * hands each accepted socket to serve, which reads one request, records it, calls the handler and
 * writes the reply. _mutex guards the request list and the worker list, and _stop_cv with
 * _stopping cuts the long waits short when the server is destroyed. The destructor depends on its
 * order: signal, join the acceptor, then join the workers.
 */
#include "tests/edge/ops/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace edge::testing {

namespace {

// send may take only part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL makes
// a client that has hung up a false return instead of a SIGPIPE that would end the test program.
bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// tolower is undefined for negative values, so the characters pass through as unsigned char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : _handler(std::move(handler)) {
  _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide;
  // getsockname below reads back the number chosen.
  addr.sin_port = 0;
  if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(_listen_fd, 16) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  // Started last: the thread uses the listening socket at once.
  _acceptor = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    // Set under the lock so that a waiter cannot test _stopping, miss the notification and then
    // sleep its full time.
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _stop_cv.notify_all();
  ::shutdown(_listen_fd, SHUT_RDWR);
  // Joined before the socket is closed, so the loop never polls a descriptor number that has been
  // given to something else. After it no worker can be added.
  _acceptor.join();
  ::close(_listen_fd);
  std::vector<std::thread> workers;
  {
    // The threads are moved out and joined without the lock, because a worker still needs _mutex
    // to record its request or to wake from wait_stopped; joining under it would deadlock.
    std::lock_guard<std::mutex> lock(_mutex);
    workers.swap(_workers);
  }
  for (auto& t : workers) t.join();
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(_port) + path;
}

std::vector<LoopbackRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests;
}

// Returns true once the server is stopping and false when d has passed. The condition is tested
// before sleeping, so a stop that came earlier returns at once.
bool LoopbackServer::wait_stopped(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(_mutex);
  return _stop_cv.wait_for(lock, d, [this] { return _stopping.load(); });
}

void LoopbackServer::accept_loop() {
  while (!_stopping) {
    pollfd p{_listen_fd, POLLIN, 0};
    // The 50 ms limit bounds how long a stop can go unnoticed when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(_mutex);
    _workers.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void LoopbackServer::serve(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end;
  // The head may arrive in several pieces, and the last piece may already hold part of the body. A
  // client that closes before the blank line is dropped without a record or a reply.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  LoopbackRequest req;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  req.method = first.substr(0, first.find(' '));
  // For "GET /a HTTP/1.1" the first blank is at 3, so t0 is 4; the next is at 6, which gives a
  // target of 2 characters, "/a".
  std::size_t t0 = first.find(' ') + 1;
  req.target = first.substr(t0, first.find(' ', t0) - t0);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    // The last field has no line end, since head stops before it. next is then npos and substr
    // cuts the oversized count to what is left.
    std::string line = head.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A repeated field keeps its last value.
      req.headers[lower(line.substr(0, colon))] = value;
    }
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  std::size_t want = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    want = std::stoul(it->second);
  }
  // Skips the four characters of the blank line; what came in with the head counts towards
  // Content-Length.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < want) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    req.body.append(buffer, static_cast<std::size_t>(n));
  }
  {
    // Recorded before the handler runs, so a client that has its reply finds the request in
    // requests(). The lock is released first, which lets a handler call requests() itself.
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.push_back(req);
  }
  LoopbackReply reply = _handler(req);
  if (reply.silent) {
    wait_stopped(std::chrono::hours(1));
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                    "\r\nContent-Type: " + reply.content_type + "\r\nContent-Length: " +
                    std::to_string(reply.declared_length.value_or(reply.body.size())) +
                    "\r\nConnection: close\r\n";
  if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
  out += "\r\n";
  if (!send_all(fd, out)) return;
  if (reply.trickle_bytes == 0) {
    send_all(fd, reply.body);
  } else {
    // A body of 10 bytes with trickle_bytes 4 goes out as 4, 4 and 2, with a pause after each
    // piece.
    for (std::size_t i = 0; i < reply.body.size(); i += reply.trickle_bytes) {
      if (!send_all(fd, reply.body.substr(i, reply.trickle_bytes))) return;
      if (wait_stopped(reply.trickle_pause)) return;
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the socket closes.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 1000);
}

}  // namespace edge::testing
