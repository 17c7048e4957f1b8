/*
 * Turns a parsed Beast message into a Request. parse_request feeds raw bytes to a Beast parser,
 * then goes through the same build() with no connection and adds the body itself.
 */
#include "web/detail/request_builder.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "web/parse.h"

namespace web {

namespace detail {

bool RequestBuilder::build(Request& out,
                           const boost::beast::http::request<boost::beast::http::string_body>& msg,
                           std::string peer, unsigned short local_port, Connection* conn) {
  out._method = std::string(msg.method_string());
  // Comes before adopt_head, which needs the target's authority. On false, `out` is left partly
  // filled and must be dropped.
  if (!out.set_target(std::string(msg.target()))) return false;
  for (const auto& field : msg) {
    // add, not set: repeated fields must survive for adopt_head to count them.
    out._headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  if (!out.adopt_head()) return false;
  if (auto cookie = out._headers.get("Cookie")) out._cookies = parse_cookie_header(*cookie);
  out._websocket_upgrade = boost::beast::websocket::is_upgrade(msg);
  out._peer = std::move(peer);
  out._local_port = local_port;
  out._version = static_cast<int>(msg.version());
  out._conn = conn;
  return true;
}

}  // namespace detail

std::optional<Request> parse_request(std::string_view bytes, std::size_t body_limit,
                                     std::string peer, unsigned short local_port) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  parser.header_limit(32768);
  // Without eager, put would stop after the head and leave the body for later calls.
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    // The rest is too short to parse further; whether the message is complete is settled below.
    if (ec == http::error::need_more) break;
    if (ec) return std::nullopt;
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_done()) {
    // The end of the input ends a body that runs to the close; with nothing
    // parsed there is no request at all.
    if (!parser.got_some()) return std::nullopt;
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return std::nullopt;
  }
  Request req;
  if (!detail::RequestBuilder::build(req, parser.get(), std::move(peer), local_port, nullptr)) {
    return std::nullopt;
  }
  // build() leaves the body alone, so it is moved over last, once the message has been read.
  req._body = std::move(parser.get().body());
  return req;
}

}  // namespace web
