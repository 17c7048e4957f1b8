/*
 * Answers a request path below a URL prefix with a file, a folder's index page, or a 404 or 403.
 * The path first has its spelling checked segment by segment, is then joined to the folder and
 * resolved on disk, and the result must still lie under the resolved folder before its kind
 * decides the answer. Index pages escape each name for the link and again for the HTML. Nothing is
 * kept between calls but constant tables.
 */
#include <algorithm>
#include <cctype>
#include <system_error>

#include "web/router.h"

namespace web {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Percent-encodes everything but unreserved characters and "/".
std::string url_escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that isalnum accepts every byte and both hex indexes stay within 0 to 15: a space
  // (0x20) becomes "%20", and a UTF-8 letter is encoded byte by byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// True when `inner` is `outer` or lies under it (both canonical).
bool within(const fs::path& inner, const fs::path& outer) {
  // Compares whole components, not characters: "/srv/www2" is not within "/srv/www", though its
  // text begins the same. Running out of `inner` first means it lies above `outer`.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Response not_found() { return Response::text(404, "404: Not Found"); }
Response forbidden() { return Response::text(403, "403: Forbidden"); }

Response index_page(const fs::path& dir, const std::string& url_dir) {
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  // An error on opening or advancing ends the loop, and the page shows the entries gathered so
  // far. An entry whose type cannot be read is listed as a file.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    entries.emplace_back(it->path().filename().string(), it->is_directory(ec2));
  }
  std::sort(entries.begin(), entries.end());
  std::string title = "Index of " + html_escape(url_dir);
  std::string body = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
                     "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<ul>\n";
  for (const auto& [name, is_dir] : entries) {
    std::string shown = name + (is_dir ? "/" : "");
    // The link is percent-encoded first, then HTML-escaped for the attribute. It carries the whole
    // `url_dir`, so it does not depend on whether the request ended in a slash.
    body += "<li><a href=\"" + html_escape(url_escape(url_dir + shown)) + "\">" +
            html_escape(shown) + "</a></li>\n";
  }
  body += "</ul>\n</body>\n</html>\n";
  return Response::html(200, std::move(body));
}

}  // namespace

std::string content_type_for(const fs::path& path) {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".xml", "application/xml"},
  };
  // The extension keeps its dot and is the last one only: "A.JPG" gives ".jpg", "a.tar.gz" gives
  // ".gz", which is not in the table and falls to the default.
  std::string ext = lower(path.extension().string());
  for (const auto& [e, t] : types) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

Response serve_static(const fs::path& folder, const std::string& url_prefix,
                      const std::string& relative, const StaticOptions& options) {
  // File system calls take NUL-terminated names, so a name would be cut at the NUL and mean
  // another file.
  if (relative.find('\0') != std::string::npos) return not_found();
  // The request names a file or folder by one spelling only: no empty, "."
  // or ".." segment, and a trailing slash only after a folder. Another
  // spelling of a name is not that name.
  std::vector<std::string> parts;
  bool trailing_slash = false;
  std::size_t pos = 0;
  // Runs once more when `pos` equals the size, which is how a trailing slash shows up: "a/b/"
  // gives "a", "b", then an empty segment at 4, the end. "a//b" has its empty segment at 2, before
  // the end, and is refused; an empty path passes with no parts and means the folder itself.
  while (pos <= relative.size()) {
    std::size_t next = relative.find('/', pos);
    if (next == std::string::npos) next = relative.size();
    std::string seg = relative.substr(pos, next - pos);
    pos = next + 1;
    if (seg.empty()) {
      if (next == relative.size() && !parts.empty()) {
        trailing_slash = true;
        continue;
      }
      if (relative.empty()) continue;
      return not_found();
    }
    if (seg == "." || seg == "..") return not_found();
    parts.push_back(std::move(seg));
  }
  std::error_code ec;
  // The root is resolved too, since `within` compares components and a link in the folder's own
  // path would make every target look outside.
  fs::path root = fs::canonical(folder, ec);
  if (ec) return not_found();
  fs::path target = root;
  for (const auto& p : parts) target /= p;
  // Fails when the target does not exist, so a missing name ends here as a 404.
  fs::path real = fs::canonical(target, ec);
  if (ec) return not_found();
  // Links are followed only where they end inside the tree.
  if (!within(real, root)) return not_found();
  if (fs::is_directory(real, ec)) {
    if (!options.show_index) return forbidden();
    std::string url_dir = url_prefix + "/";
    for (const auto& p : parts) url_dir += p + "/";
    return index_page(real, url_dir);
  }
  // A slash after a file's name is refused here, as are devices, pipes and other things that are
  // not regular files.
  if (trailing_slash || !fs::is_regular_file(real, ec)) return not_found();
  return Response::file(real);
}

}  // namespace web
