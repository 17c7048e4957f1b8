// How a parsed HTTP message becomes a Request (internal to web/): the
// connections and the parser fuzzing share this one road.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "web/http.h"

namespace web::detail {

struct RequestBuilder {
  // False when the target is not a path with an optional query (or an
  // absolute http address), or the head is refused (Request::adopt_head).
  static bool build(Request& out,
                    const boost::beast::http::request<boost::beast::http::string_body>& msg,
                    std::string peer, unsigned short local_port, Connection* conn);
};

}  // namespace web::detail
