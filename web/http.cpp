/*
 * Turns the parts of an HTTP message into the values handlers work with, and builds responses and
 * Set-Cookie text for the way back. A Request is filled in a fixed order: set_target parses the
 * target and may keep an authority, the headers go in, and adopt_head then checks them and writes
 * that authority over Host. Cookies are read from the finished headers. Header names are compared
 * through iequals, while query and cookie names must match exactly.
 */
#include "web/http.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

namespace web {

namespace urls = boost::urls;

bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths let the loop index both views with one counter.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can have; hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : _fields) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// A field sent with an empty value still counts as present.
bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

void Headers::set(std::string name, std::string value) {
  // Must come before the move, while `name` still holds its text. The new field lands at the end
  // of the list, not where the old one stood.
  remove(name);
  _fields.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  _fields.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(_fields, [&](const auto& f) { return iequals(f.first, name); });
}

// With name "sid", value "x", max_age 60 and http_only this gives "sid=x; HttpOnly; Max-Age=60;
// Path=/". When `expire` is set, both `value` and `max_age` are ignored.
std::string Cookie::header_value() const {
  std::string out = name + "=" + (expire ? std::string("\"\"") : value);
  if (expire) out += "; expires=Thu, 01 Jan 1970 00:00:00 GMT";
  if (http_only) out += "; HttpOnly";
  if (expire) {
    out += "; Max-Age=0";
  } else if (max_age) {
    out += "; Max-Age=" + std::to_string(*max_age);
  }
  // Without a Path attribute the browser derives one from the request's own URL.
  if (!path.empty()) out += "; Path=" + path;
  if (!same_site.empty()) out += "; SameSite=" + same_site;
  return out;
}

std::map<std::string, std::string> parse_cookie_header(std::string_view header) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // The last part ends at size(), so `pos` becomes size() + 1 and the loop stops; an empty header
  // takes one pass and yields nothing.
  while (pos <= header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view part = header.substr(pos, end - pos);
    // Moves on before the `continue` lines below, or a part without "=" would be read forever.
    pos = end + 1;
    // Splits at the first "=" alone: "t=a=b" gives the value "a=b".
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    std::string_view name = trim(part.substr(0, eq));
    std::string_view value = trim(part.substr(eq + 1));
    // The length test keeps a single quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (name.empty()) continue;
    // emplace leaves an existing entry as it is, so "a=1; a=2" gives 1.
    out.emplace(std::string(name), std::string(value));
  }
  return out;
}

// A status outside the table gives "Unknown", which redirect() then shows in its body: 307 becomes
// "307: Unknown".
std::string reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 421:
      return "Misdirected Request";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r(status);
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string json_text) {
  return text(status, std::move(json_text), "application/json; charset=utf-8");
}

Response Response::html(int status, std::string body) {
  return text(status, std::move(body), "text/html; charset=utf-8");
}

Response Response::redirect(int status, std::string location) {
  Response r = text(status, std::to_string(status) + ": " + reason_phrase(status));
  r.headers.set("Location", std::move(location));
  return r;
}

// Records the path and nothing more: the file is not opened here, and no Content-Type is set.
Response Response::file(std::filesystem::path path) {
  Response r(200);
  r.file_path = std::move(path);
  return r;
}

// Browsers tell cookies apart by path as well as name, so `path` must equal the one the cookie was
// set with.
void Response::delete_cookie(std::string name, std::string path) {
  Cookie c;
  c.name = std::move(name);
  c.path = std::move(path);
  c.expire = true;
  _cookies.push_back(std::move(c));
}

// `_what` reads the member, since the parameter has been moved from by then; this needs
// `_response` declared before `_what`.
HttpError::HttpError(Response response)
    : _response(std::move(response)), _what("HTTP " + std::to_string(_response.status)) {}

HttpError::HttpError(int status, std::string text)
    : HttpError(Response::text(status, std::move(text))) {}

// Takes the same steps as RequestBuilder::build, but a refused target or head throws HttpError 400
// instead of returning false.
Request Request::make(std::string method, std::string target, Headers headers, std::string body,
                      std::string peer, unsigned short local_port) {
  Request r;
  r._method = std::move(method);
  if (!r.set_target(std::move(target))) throw HttpError(400, "400: Bad Request");
  r._headers = std::move(headers);
  if (!r.adopt_head()) throw HttpError(400, "400: Bad Request");
  if (auto c = r._headers.get("Cookie")) r._cookies = parse_cookie_header(*c);
  auto upgrade = r._headers.get("Upgrade");
  r._websocket_upgrade = upgrade && iequals(*upgrade, "websocket");
  r._body = std::move(body);
  r._peer = std::move(peer);
  r._local_port = local_port;
  return r;
}

// "/a%20b?x=1&y" gives the path "/a b" and the pairs x="1" and y="".
bool Request::set_target(std::string target) {
  _target = std::move(target);
  // An authority left from an earlier target would otherwise end up in Host.
  _target_authority.reset();
  // The parsed views point into `_target`, so it is stored first and must not change while `u` is
  // in use.
  auto parsed = urls::parse_origin_form(_target);
  urls::url_view u;
  if (parsed) {
    u = *parsed;
  } else {
    auto absolute = urls::parse_absolute_uri(_target);
    if (!absolute) return false;
    u = *absolute;
    const bool web_scheme = iequals(u.scheme(), "http") || iequals(u.scheme(), "https");
    if (!web_scheme || !u.has_authority() || u.encoded_host().empty()) return false;
    _target_authority = std::string(u.encoded_authority());
  }
  _path = u.path();
  if (_path.empty()) _path.assign(1, '/');
  _query.clear();
  if (u.has_query()) {
    // The option reads "+" as a space, as forms send it: "q=a+b" gives "a b".
    for (auto p : u.params(urls::encoding_opts(true))) {
      _query.emplace_back(p.key, p.has_value ? p.value : std::string());
    }
  }
  return true;
}

bool Request::adopt_head() {
  int hosts = 0;
  std::vector<std::string> codings;
  for (const auto& [name, value] : _headers.fields()) {
    if (iequals(name, "Host")) ++hosts;
    if (!iequals(name, "Transfer-Encoding")) continue;
    std::size_t pos = 0;
    // Tokens of all Transfer-Encoding fields are gathered in one list, so "gzip, chunked" and two
    // "chunked" fields both count as two codings. An empty value gives one empty token, which is
    // refused as well.
    while (pos <= value.size()) {
      std::size_t end = value.find(',', pos);
      if (end == std::string::npos) end = value.size();
      std::string_view token(value.data() + pos, end - pos);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      codings.emplace_back(token);
      pos = end + 1;
    }
  }
  // Counts the fields as sent, before an absolute target replaces them; no Host at all passes
  // here.
  if (hosts > 1) return false;
  // Only chunked framing is understood: a body in any other coding would be
  // framed wrongly, and what follows it read as the next request.
  if (!codings.empty() && !(codings.size() == 1 && iequals(codings[0], "chunked"))) return false;
  // Has to wait until the loop is done, since it changes the list the loop walks.
  if (_target_authority) _headers.set("Host", *_target_authority);
  return true;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (const auto& [k, v] : _query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Request::media_type() const {
  std::string type = header("Content-Type").value_or("");
  // Without a ";" find gives npos, and substr keeps the whole value.
  type = type.substr(0, type.find(';'));
  std::string out;
  for (unsigned char c : type) {
    if (!std::isspace(c)) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

std::optional<std::string> Request::cookie(const std::string& name) const {
  auto it = _cookies.find(name);
  if (it == _cookies.end()) return std::nullopt;
  return it->second;
}

// Unlike cookie(), a missing name gives an empty string, the same as a part that matched nothing.
std::string Request::match(const std::string& name) const {
  auto it = _match_info.find(name);
  return it == _match_info.end() ? std::string() : it->second;
}

}  // namespace web
