// Which handler answers a request. Routes answer one method on a path that
// may hold {name} parts (each matches one non-empty path segment); static
// trees answer GET and HEAD under a prefix. A fixed path (one without {name}
// parts) answers before any pattern or static tree; the rest are tried in the
// order they were registered. A GET route also answers HEAD.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "web/http.h"

namespace web {

// A tree serves the files under its folder, each by one spelling of its
// path: a request with an empty, "." or ".." segment, an encoded slash, or a
// slash after a file's name finds nothing (404). A symbolic link is
// followed only when what it leads to lies inside the folder.
struct StaticOptions {
  // A generated index page for a folder; without it a folder is 403.
  bool show_index = false;
};

class Router {
 public:
  struct Match {
    Handler handler;  // empty when nothing matched
    std::map<std::string, std::string> info;
    int status = 200;   // 404 or 405 when `handler` is empty
    std::string allow;  // the allowed methods of a 405
  };

  void add_route(std::string method, std::string path, Handler handler);
  void add_static(std::string prefix, std::filesystem::path folder, StaticOptions options);
  Match resolve(const std::string& method, const std::string& path) const;

 private:
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Resource {
    enum class Kind { fixed, pattern, tree } kind = Kind::fixed;
    std::string method;
    std::string path;
    std::vector<Segment> segments;
    Handler handler;
  };
  static bool method_fits(const std::string& route_method, const std::string& method);
  std::vector<Resource> _resources;
};

// Serves `relative` (the decoded path under the tree's prefix) from `folder`.
// `url_prefix` is the tree's URL prefix, for the links of an index page.
Response serve_static(const std::filesystem::path& folder, const std::string& url_prefix,
                      const std::string& relative, const StaticOptions& options);

// The Content-Type for a file by its extension.
std::string content_type_for(const std::filesystem::path& path);

}  // namespace web
