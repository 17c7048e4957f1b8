// Outbound HTTP through libcurl: total time limits that cover the connection
// and the whole answer, response bodies streamed to the caller, redirects
// followed over HTTP and HTTPS only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "edge/core/errors.h"

namespace edge {

// A transfer that did not complete. `transport`: what the network or the peer
// did (connection refused or reset, a name not resolved, a malformed address
// or answer, an answer cut short); `timeout`: the total limit ran out.
class TransferError : public RuntimeError {
 public:
  enum class Kind { transport, timeout };
  TransferError(Kind kind, const std::string& message) : RuntimeError(message), _kind(kind) {}
  Kind kind() const { return _kind; }

 private:
  Kind _kind;
};

struct HttpAnswer {
  long status = 0;
  // The Content-Type field as sent (empty when there is none).
  std::string content_type;
  std::string body;
};

// One client: the requests made through it share its connections. Not for
// use from two threads at once.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url` within `limit`. The body of an answer with status 200 reaches
  // `on_body` as it arrives, in chunks of at most 8192 bytes, each handed
  // over before the next is read; other answers' bodies are dropped. Returns
  // the status. An exception of `on_body` ends the transfer and passes on
  // unchanged; TransferError for the transfer's own failures.
  long get(const std::string& url, std::chrono::milliseconds limit,
           const std::function<void(std::string_view)>& on_body);

  // POST `json` as application/json to `url` within `limit`; the whole answer.
  HttpAnswer post_json(const std::string& url, const std::string& json,
                       std::chrono::milliseconds limit);

 private:
  void* _curl;
};

}  // namespace edge
