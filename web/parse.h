// The server's request parsing without a connection: bytes as a client would
// send them become the Request a handler sees (tests and fuzzing).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace web {

// None when the bytes are not one complete, well-formed request (or the
// body exceeds `body_limit`).
std::optional<Request> parse_request(std::string_view bytes, std::size_t body_limit,
                                     std::string peer = "127.0.0.1",
                                     unsigned short local_port = 8080);

}  // namespace web
