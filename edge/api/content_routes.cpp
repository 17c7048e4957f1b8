/*
 * Lists the content pages and reads, writes and deletes the JSON files inside them. Names from a
 * request are checked as single path steps before they are joined to a folder, and a page must
 * hold an index.html to be accepted. Failures leave the handlers as thrown Refusal or BadRequest
 * objects, not as returned responses. Writes go through stored_json for the text and
 * write_answering for the file, so configs and presets are stored in the same form.
 */
#include "edge/api/content_routes.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "edge/api/safe_files.h"
#include "edge/core/errors.h"
#include "edge/core/literal.h"
#include "edge/core/logging.h"
#include "edge/core/text.h"
#include "edge/ops/json_body.h"
#include "edge/server/json_route.h"
#include "edge/server/route_groups.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

// A file the route could not read or write: logged, and answered with its
// reason.
[[noreturn]] void file_failure(const std::exception& e) {
  // Does not return, so callers need no return statement after it; the throw leaves the route
  // handler as its answer.
  log()->error("{}", e.what());
  throw Refusal(500, e.what());
}

// Writes `bytes` over `target`, answering a failure with its reason.
void write_answering(const fs::path& target, const std::string& bytes) {
  try {
    write_file_replacing(target, bytes);
  } catch (const std::exception& e) {
    file_failure(e);
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The entries of a folder, sorted by their lower-case names (stable).
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  // This iterator throws on a folder it cannot read, so callers wrap the call and hand the error
  // to file_failure.
  for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e);
  // Names that differ only in case compare equal and keep the order in which the directory gave
  // them.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return lower(a.path().filename().string()) < lower(b.path().filename().string());
  });
  return entries;
}

bool has_index(const fs::path& folder) {
  std::error_code ec;
  // An error while looking counts as no index, so an unreadable folder is treated as not being a
  // page.
  return fs::is_regular_file(folder / "index.html", ec);
}

// One plain name, as a single step below a folder on every platform.
bool is_single_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Both separators are refused on every platform, so a name accepted on Linux does not turn into
  // two steps on Windows.
  if (name.find_first_of("/\\") != std::string::npos) return false;
  if (unsafe_name_reason(name)) return false;
#ifdef _WIN32
  // A drive prefix ("C:") or an alternate stream ("a:b") is not a plain name.
  if (name.find(':') != std::string::npos) return false;
#endif
  const fs::path p(name);
  // The last test asks the path library itself: the name must have no root and must equal its own
  // final component.
  return !p.has_root_path() && p.filename() == p;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names of a preset folder's *.json entries, less their last suffix.
ojson preset_names(const fs::path& folder) {
  ojson names = ojson::array();
  std::error_code ec;
  // A page without this preset folder is normal and gives an empty list, not an error.
  if (!fs::is_directory(folder, ec)) return names;
  for (const auto& entry : sorted_entries(folder)) {
    const std::string file = entry.path().filename().string();
#ifdef _WIN32
    // Windows file names ignore case, so "Wave.JSON" is listed there; elsewhere the suffix must be
    // lower case.
    const bool json = ends_with(lower(file), ".json");
#else
    const bool json = ends_with(file, ".json");
#endif
    // Cuts at the last dot, so "soft.blue.json" is listed as "soft.blue". The suffix test
    // guarantees that there is a dot.
    if (json) names.push_back(file.substr(0, file.rfind('.')));
  }
  return names;
}

}  // namespace

fs::path page_folder(const fs::path& content, const std::string& page) {
  // The name is checked before it is joined to the content path. A malformed name is a bad
  // request, while a well-formed name without a page gets 404.
  if (!is_single_name(page)) throw BadRequest("not a page folder name: " + py_repr(page));
  const fs::path folder = content / page;
  if (!has_index(folder)) throw Refusal(404, "no content page at " + folder.string());
  return folder;
}

std::pair<fs::path, fs::path> _preset_paths(const fs::path& content, const std::string& page) {
  // Only the page itself is checked; either of the returned folders may be absent.
  const fs::path folder = page_folder(content, page);
  return {folder / "presets", folder / "factory_presets"};
}

bool is_preset_name(const std::string& name) {
  // The length is counted in bytes, which equals characters here because the checks below accept
  // ASCII alone.
  if (name.empty() || name.size() > 60) return false;
  // Explicit ranges keep the rule independent of the locale, unlike std::isalnum.
  auto alnum = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The first character must be a letter or digit, so "Wave 2" passes while "-wave" and " wave" do
  // not. Dots and separators are refused by the loop, so the name cannot bring its own suffix or
  // folder.
  if (!alnum(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name) {
    if (!alnum(c) && c != ' ' && c != '_' && c != '-') return false;
  }
  return !unsafe_name_reason(name);
}

std::string stored_json(const ojson& value) {
  // The final line feed is added before the conversion, so it gets the same line ending as the
  // rest of the text.
  return platform_line_ends(dump_file_text(value) + "\n");
}

web::Routes content_routes(const std::shared_ptr<AppContext>& ctx) {
  web::Routes routes;
  routes.add(route::kKioskContent, [ctx](web::Request&) -> web::Task<web::Response> {
    const fs::path content = ctx->paths.user_content;
    std::error_code ec;
    if (!fs::is_directory(content, ec)) {
      file_failure(RuntimeError("Content folder missing: " + content.string() +
                                ". In the installed product this is created and seeded by the "
                                "installer. Running from source it is content/pages in the repo, "
                                "so a missing one is a checkout problem."));
    }
    std::vector<fs::directory_entry> entries;
    try {
      entries = sorted_entries(content);
    } catch (const std::exception& e) {
      file_failure(e);
    }
    ojson pages = ojson::array();
    for (const auto& entry : entries) {
      // Loose files and folders without an index.html are left out of the list, and so is an entry
      // whose type cannot be read.
      if (!entry.is_directory(ec) || !has_index(entry.path())) continue;
      const std::string name = entry.path().filename().string();
      // The name is encoded for the link only: a folder "My Page" keeps that name and gets
      // "/user/Content/My%20Page/index.html".
      pages.push_back(
          ojson{{"name", name}, {"url", "/user/Content/" + percent_encode(name) + "/index.html"}});
    }
    co_return json_response(
        ojson{{"ok", true}, {"folder", content.string()}, {"pages", std::move(pages)}});
  });

  routes.add(route::kContentConfigSave, [ctx](web::Request& request) -> web::Task<web::Response> {
    const ojson body = co_await read_json_object(request);
    // A missing member becomes JSON null, so the type checks below cover absent and wrongly typed
    // values alike.
    auto member = [&](const char* key) { return body.contains(key) ? body.at(key) : ojson(); };
    const ojson page = member("page"), file = member("file"), config = member("config");
    if (!page.is_string() || !file.is_string() || !config.is_object()) {
      throw BadRequest("body must carry page (str), file (str), config (dict)");
    }
    const std::string page_name = page.get<std::string>();
    const std::string file_name = file.get<std::string>();
    if (!is_single_name(page_name)) {
      throw BadRequest("not a page folder name: " + py_repr(page_name));
    }
    // The suffix limits which files of a page can be written, and the single-name rule keeps the
    // target directly inside the page folder.
    if (!ends_with(file_name, "_config.json") || !is_single_name(file_name)) {
      throw BadRequest("only a *_config.json can be written, not " + py_repr(file_name));
    }
    const fs::path folder = page_folder(ctx->paths.user_content, page_name);
    const fs::path target = folder / file_name;
    // The given object replaces the whole file; nothing is merged, so the page has to send its
    // complete config.
    write_answering(target, stored_json(config));
    co_return json_response(ojson{{"ok", true}, {"path", target.string()}});
  });

  routes.add(route::kContentPresetsList, [ctx](web::Request& request) -> web::Task<web::Response> {
    // A request without a page turns into an empty name, which page_folder refuses as a bad
    // request.
    const std::string page = request.query_value("page").value_or("");
    const auto [operator_dir, factory_dir] = _preset_paths(ctx->paths.user_content, page);
    ojson operator_names, factory_names;
    try {
      operator_names = preset_names(operator_dir);
      factory_names = preset_names(factory_dir);
    } catch (const std::exception& e) {
      file_failure(e);
    }
    co_return json_response(ojson{{"ok", true},
                                  {"operator", std::move(operator_names)},
                                  {"factory", std::move(factory_names)}});
  });

  routes.add(route::kContentPresetsSave, [ctx](web::Request& request) -> web::Task<web::Response> {
    const ojson body = co_await read_json_object(request);
    auto member = [&](const char* key) { return body.contains(key) ? body.at(key) : ojson(); };
    const ojson page = member("page"), name = member("name");
    if (!page.is_string() || !name.is_string()) {
      throw BadRequest("body must carry page (str) and name (str)");
    }
    const std::string preset = name.get<std::string>();
    if (!is_preset_name(preset)) {
      throw BadRequest(
          "a preset name is a filename: letters, digits, space, dash, underscore, up to 60 "
          "characters, not " +
          py_repr(preset));
    }
    const auto [operator_dir, factory_dir] =
        _preset_paths(ctx->paths.user_content, page.get<std::string>());
    // Saving and deleting both work on the operator's folder; a factory preset of the same name is
    // left alone.
    const fs::path target = operator_dir / (preset + ".json");
    std::error_code ec;
    // Tested before the "preset" member is required, so a delete request needs just the page and
    // the name.
    if (json_truth(member("delete"))) {
      // symlink_status does not follow links, so a link under this name is not removed. A preset
      // that is already gone is answered as deleted, which makes repeating the request harmless;
      // an error is reported only when remove sets ec.
      if (fs::is_regular_file(fs::symlink_status(target, ec)) && !fs::remove(target, ec) && ec) {
        file_failure(FileError("Cannot delete " + target.string() + ": " + ec.message(), ec,
                               target.string()));
      }
      co_return json_response(ojson{{"ok", true}, {"deleted", target.string()}});
    }
    const ojson content = member("preset");
    if (!content.is_object()) throw BadRequest("preset must be a dict");
    // The first preset saved for a page creates the folder; one that already exists is not an
    // error.
    fs::create_directories(operator_dir, ec);
    if (ec) {
      file_failure(FileError("Cannot create " + operator_dir.string() + ": " + ec.message(), ec,
                             operator_dir.string()));
    }
    write_answering(target, stored_json(content));
    co_return json_response(ojson{{"ok", true}, {"path", target.string()}});
  });
  return routes;
}

}  // namespace edge
