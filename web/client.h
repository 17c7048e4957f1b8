// A small blocking HTTP client for calls made before any event loop runs.
#pragma once

#include <chrono>
#include <string>

#include "web/http.h"

namespace web {

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// GET `target` from host:port within `timeout` in all (connect, send, read).
// Throws std::runtime_error when there is no answer in time or no connection.
ClientResponse http_get(const std::string& host, unsigned short port, const std::string& target,
                        std::chrono::steady_clock::duration timeout);

}  // namespace web
