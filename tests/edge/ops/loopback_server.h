// A small HTTP/1.1 server on 127.0.0.1 for the outbound-request tests: each
// request is answered by a test's handler, which can also declare a longer
// body than it sends (a cut-off download), stay silent until the server
// stops, or trickle its body.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace edge::testing {

struct LoopbackRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct LoopbackReply {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  // Content-Length sent in place of the body's own (more: the answer is cut).
  std::optional<std::size_t> declared_length;
  // Read the request, then answer nothing until the server stops.
  bool silent = false;
  // Pause between chunks of `trickle_bytes` of the body.
  std::chrono::milliseconds trickle_pause{0};
  std::size_t trickle_bytes = 0;
  std::string location;  // a Location field (redirects)
};

inline LoopbackReply answer(int status, std::string content_type, std::string body) {
  LoopbackReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

class LoopbackServer {
 public:
  using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return _port; }
  std::string url(const std::string& path) const;
  std::vector<LoopbackRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_stopped(std::chrono::milliseconds d);

  Handler _handler;
  int _listen_fd = -1;
  unsigned short _port = 0;
  std::atomic<bool> _stopping{false};
  mutable std::mutex _mutex;
  std::condition_variable _stop_cv;
  std::vector<LoopbackRequest> _requests;
  std::vector<std::thread> _workers;
  std::thread _acceptor;
};

}  // namespace edge::testing
