/*
 * Maps a method and path to a handler. Routes are kept in the order they were added; resolve tries
 * the fixed paths first, then patterns and static trees together in that order. The first entry
 * that fits both path and method wins. Entries that fit the path alone supply the allowed methods
 * of a 405, and with none of those the answer is 404.
 */
#include "web/router.h"

#include <algorithm>
#include <stdexcept>

namespace web {

namespace {

// "/a/b" gives "a" and "b", "/a/" gives "a" and an empty segment, and "/" gives one empty segment,
// so a trailing slash makes a different path.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t pos = 1;
  if (path.empty() || path[0] != '/') return out;
  while (true) {
    std::size_t next = path.find('/', pos);
    out.push_back(path.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

// "%2F" in the path part of a raw target: a slash that the decoded path
// shows but the client did not write as one.
bool has_encoded_slash(const std::string& target) {
  std::size_t end = target.find_first_of("?#");
  std::string path = target.substr(0, end);
  // Adding to `i` avoids the wraparound that size() - 2 would have on a very short path.
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == 'f' || path[i + 2] == 'F'))
      return true;
  }
  return false;
}

}  // namespace

bool Router::method_fits(const std::string& route_method, const std::string& method) {
  // A GET route also serves HEAD.
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

void Router::add_route(std::string method, std::string path, Handler handler) {
  if (path.empty() || path[0] != '/')
    throw std::invalid_argument("path must start with /: " + path);
  Resource r;
  r.method = std::move(method);
  r.handler = std::move(handler);
  r.kind = path.find('{') == std::string::npos ? Resource::Kind::fixed : Resource::Kind::pattern;
  if (r.kind == Resource::Kind::pattern) {
    for (auto& seg : split_path(path)) {
      Segment s;
      // At least three characters, so "{}" with no name is no parameter and ends in the throw
      // below.
      if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}') {
        s.text = seg.substr(1, seg.size() - 2);
        s.param = true;
      } else if (seg.find_first_of("{}") != std::string::npos) {
        throw std::invalid_argument("a {name} part must fill its whole segment: " + path);
      } else {
        s.text = seg;
      }
      r.segments.push_back(std::move(s));
    }
  }
  // Moved last, because the splitting and the error text above still read it.
  r.path = std::move(path);
  _resources.push_back(std::move(r));
}

void Router::add_static(std::string prefix, std::filesystem::path folder, StaticOptions options) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  Resource r;
  r.kind = Resource::Kind::tree;
  r.method = "GET";
  r.path = prefix;
  r.handler = [folder = std::move(folder), prefix, options](Request& req) -> Task<Response> {
    // Looks at the raw target, since in the decoded path "a%2Fb" and "a/b" are the same.
    if (has_encoded_slash(req.target())) co_return Response::text(404, "404: Not Found");
    co_return serve_static(folder, prefix, req.match("filename"), options);
  };
  _resources.push_back(std::move(r));
}

Router::Match Router::resolve(const std::string& method, const std::string& path) const {
  Match m;
  std::vector<std::string> allowed;
  // Lists each method once, and HEAD along with GET to agree with method_fits.
  auto note_allowed = [&](const std::string& meth) {
    if (std::find(allowed.begin(), allowed.end(), meth) == allowed.end()) allowed.push_back(meth);
    if (meth == "GET" && std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end())
      allowed.push_back("HEAD");
  };
  // A pass of its own, so "/a/new" wins over "/a/{id}" even when the pattern was added first.
  for (const auto& r : _resources) {
    if (r.kind != Resource::Kind::fixed || r.path != path) continue;
    if (method_fits(r.method, method)) {
      m.handler = r.handler;
      return m;
    }
    note_allowed(r.method);
  }
  std::vector<std::string> segs;
  bool split = false;
  for (const auto& r : _resources) {
    if (r.kind == Resource::Kind::fixed) continue;
    std::map<std::string, std::string> info;
    if (r.kind == Resource::Kind::tree) {
      // For the tree "/static", "/static/x.css" fits with the filename "x.css", while "/static"
      // and "/staticx" do not. The size test also keeps the index after it in range.
      if (path.size() <= r.path.size() || path.compare(0, r.path.size(), r.path) != 0 ||
          path[r.path.size()] != '/')
        continue;
      info["filename"] = path.substr(r.path.size() + 1);
    } else {
      // The path is split at most once, when the first pattern is reached.
      if (!split) {
        segs = split_path(path);
        split = true;
      }
      if (segs.size() != r.segments.size()) continue;
      bool fits = true;
      for (std::size_t i = 0; i < segs.size() && fits; ++i) {
        const Segment& s = r.segments[i];
        if (s.param) {
          // A parameter needs some text: "/a/" does not fit "/a/{id}".
          fits = !segs[i].empty();
          if (fits) info[s.text] = segs[i];
        } else {
          fits = s.text == segs[i];
        }
      }
      if (!fits) continue;
    }
    if (method_fits(r.method, method)) {
      m.handler = r.handler;
      m.info = std::move(info);
      return m;
    }
    // The search goes on after a wrong method, as a later entry may fit the same path.
    note_allowed(r.method);
  }
  if (allowed.empty()) {
    m.status = 404;
    return m;
  }
  m.status = 405;
  // A path with GET and POST routes, asked with DELETE, gives "GET, HEAD, POST".
  for (const auto& a : allowed) m.allow += (m.allow.empty() ? "" : ", ") + a;
  return m;
}

}  // namespace web
