// Requests and responses as handlers see them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

class App;
class Request;
class Response;
// A route handler: takes the request, returns the answer (or streams one and
// returns it once sent).
using Handler = std::function<Task<Response>(Request&)>;
namespace detail {
class Connection;
struct RequestBuilder;
}  // namespace detail

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`, or none.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return _fields; }

 private:
  std::vector<std::pair<std::string, std::string>> _fields;
};

bool iequals(std::string_view a, std::string_view b);

// A Set-Cookie field.
struct Cookie {
  std::string name;
  std::string value;
  std::optional<long long> max_age;
  std::string path = "/";
  bool http_only = false;
  std::string same_site;  // "Strict", "Lax" or empty for none
  // Expires in the past, Max-Age 0: the browser drops the cookie.
  bool expire = false;
  std::string header_value() const;
};

// The cookies of a Cookie header, by name (the first of a name wins).
std::map<std::string, std::string> parse_cookie_header(std::string_view header);

class Response {
 public:
  Response() = default;
  explicit Response(int status) : status(status) {}

  static Response text(int status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response json(int status, std::string json_text);
  static Response html(int status, std::string body);
  static Response redirect(int status, std::string location);
  // A file under a static tree, sent as it is read.
  static Response file(std::filesystem::path path);

  int status = 200;
  Headers headers;
  std::string body;
  std::optional<std::filesystem::path> file_path;

  void set_cookie(Cookie cookie) { _cookies.push_back(std::move(cookie)); }
  void delete_cookie(std::string name, std::string path = "/");
  const std::vector<Cookie>& cookies() const { return _cookies; }

  // A streamed response of unknown length: `prepare` sends the head (status
  // and headers, after the response hooks); each `write` sends bytes at once
  // (framed as chunks on HTTP/1.1); `write_eof` ends the body. `prepare`,
  // `write` and `write_eof` answer false when the client has gone (the
  // connection was reset or the pipe broke); other failures throw.
  Task<bool> prepare(class Request& request);
  Task<bool> write(std::string_view data);
  Task<bool> write_eof();
  bool prepared() const { return _stream != nullptr; }
  // True once the framework has nothing left to send (a streamed response,
  // or the closed WebSocket of an upgraded connection).
  bool sent() const { return _stream != nullptr || _upgraded; }
  void mark_upgraded() { _upgraded = true; }

 private:
  std::vector<Cookie> _cookies;
  detail::Connection* _stream = nullptr;
  bool _upgraded = false;
};

// Thrown by a handler (or the framework) to answer with `response`.
class HttpError : public std::exception {
 public:
  explicit HttpError(Response response);
  HttpError(int status, std::string text);
  const Response& response() const { return _response; }
  const char* what() const noexcept override { return _what.c_str(); }

 private:
  Response _response;
  std::string _what;
};

std::string reason_phrase(int status);

class Request {
 public:
  // A request with no connection behind it: the body is given whole, and
  // streaming or upgrading fails (tests, fuzzing).
  static Request make(std::string method, std::string target, Headers headers,
                      std::string body = {}, std::string peer = "127.0.0.1",
                      unsigned short local_port = 8080);

  const std::string& method() const { return _method; }
  // The request target as sent (path and query, encoded).
  const std::string& target() const { return _target; }
  // The path without the query, percent-decoded.
  const std::string& path() const { return _path; }
  // The query's name-value pairs, decoded, in order.
  const std::vector<std::pair<std::string, std::string>>& query() const { return _query; }
  std::optional<std::string> query_value(std::string_view name) const;
  const Headers& headers() const { return _headers; }
  std::optional<std::string> header(std::string_view name) const { return _headers.get(name); }
  std::optional<std::string> cookie(const std::string& name) const;
  // The Content-Type without its parameters, blanks removed, in lower case
  // ("application/json" for "Application/JSON; charset=utf-8"); empty when
  // there is none.
  std::string media_type() const;
  // The peer's IP address as text; empty when the server reports none.
  const std::string& peer_address() const { return _peer; }
  unsigned short local_port() const { return _local_port; }
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  int version() const { return _version; }
  bool is_websocket_upgrade() const { return _websocket_upgrade; }
  // The values of the route's {name} parts.
  const std::map<std::string, std::string>& match_info() const { return _match_info; }
  std::string match(const std::string& name) const;

  // The whole body. Over the application's limit: HttpError 413.
  Task<std::string> read_body();

  App* app() const { return _app; }
  detail::Connection* connection() const { return _conn; }

 private:
  friend class App;
  friend class Router;
  friend class detail::Connection;
  friend struct detail::RequestBuilder;
  friend std::optional<Request> parse_request(std::string_view, std::size_t, std::string,
                                              unsigned short);
  // Parses the target; false when it is neither a path with an optional
  // query nor an absolute http address.
  bool set_target(std::string target);
  // Checks the head once its target and headers are in: false for more
  // than one Host field or a transfer coding other than a lone "chunked".
  // An absolute target's authority becomes the Host (the Host field sent
  // with it is ignored), so the host checks see the host the client named.
  bool adopt_head();

  std::string _method;
  std::string _target;
  std::string _path;
  std::optional<std::string> _target_authority;
  std::vector<std::pair<std::string, std::string>> _query;
  Headers _headers;
  std::map<std::string, std::string> _cookies;
  std::string _peer;
  unsigned short _local_port = 0;
  int _version = 11;
  bool _websocket_upgrade = false;
  std::map<std::string, std::string> _match_info;
  std::optional<std::string> _body;
  App* _app = nullptr;
  detail::Connection* _conn = nullptr;
  Handler _route;
};

}  // namespace web
