/*
 * Looks after the three customer folders: reports which are missing, fills them from the defaults
 * shipped with the install, opens one in the file explorer and lists the intro videos. Both ways
 * of filling them, the full restore behind the web route and the narrower creation of missing
 * folders, run through copy_absent, which adds what is absent and leaves existing files alone.
 * They differ in which top-level entries they accept and in how they fail: the restore lets
 * exceptions out, the other logs them and returns.
 */
#include "edge/api/user_folders.h"

#include <algorithm>
#include <cctype>

#include "edge/api/api_state.h"
#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/server/json_route.h"
#include "edge/server/route_groups.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

// get_logger runs on the first call, not while the program's globals are being set up, and its
// result is kept for later calls.
std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.server");
  return logger;
}

// Makes names comparable the way the platform's folders are: "themes" equals "Themes" on Windows
// and differs elsewhere. Use lower() where case should be ignored on each platform.
std::string fold(std::string s) {
#ifdef _WIN32
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
#endif
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Component by component, so a folder comes before everything it holds.
bool seed_order(const fs::path& a, const fs::path& b) {
  // A path that is the beginning of another sorts first, so "Themes" precedes "Themes/night".
  // Comparing whole strings would put "a-b" between "a" and "a/x", because "-" sorts before "/";
  // by component, the contents of "a" stay together.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& x, const fs::path& y) { return fold(x.string()) < fold(y.string()); });
}

// Looks at the entry itself and does not follow links, so a link whose target is gone still counts
// as existing. A path that cannot be examined counts too, because only a definite "not found"
// gives false.
bool exists_at_all(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

// These keys are the words used by the routes, while seed_tops pairs the same three folders with
// their names in the defaults. A change to one list usually needs the other.
std::vector<std::pair<std::string, fs::path>> user_folders(const InstallPaths& paths) {
  return {
      {"content", paths.user_content}, {"themes", paths.user_themes}, {"intro", paths.user_intro}};
}

void copy_seed_file(const fs::path& from, const fs::path& to) {
  // With copy_options::none an existing target is an error, so a file that appears after the
  // caller's check is not overwritten.
  fs::copy_file(from, to, fs::copy_options::none);
  fs::permissions(to, fs::status(from).permissions());
  fs::last_write_time(to, fs::last_write_time(from));
}

namespace {

using SeedCopy = std::function<void(const fs::path&, const fs::path&)>;

// The seed copy's folders that land in the customer folders of this
// platform; everything else of the seed lands at the same place below the
// customer root.
std::vector<std::pair<std::string, fs::path>> seed_tops(const InstallPaths& paths) {
  // The names must match the top folders of the defaults. One that does not match is copied below
  // the customer root under its own name instead.
  return {{"Content", paths.user_content},
          {"Themes", paths.user_themes},
          {"Intro Videos", paths.user_intro}};
}

// Copies what is absent of the seed entries whose first component `wanted`
// accepts; returns what it made.
std::vector<std::string> copy_absent(const InstallPaths& paths, const SeedCopy& copy,
                                     const std::function<bool(const std::string&)>& wanted) {
  const fs::path seed = paths.user_defaults;
  std::error_code ec;
  if (!fs::is_directory(seed, ec)) {
    throw FileError("The defaults are missing from the install: " + seed.string() +
                    ". Reinstall Quillmote Desktop to restore them.");
  }
  // The entries are gathered in full and sorted before anything is copied, so each folder is
  // handled ahead of its contents.
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(seed); it != fs::recursive_directory_iterator();
       ++it) {
    // A link in the seed is no part of it: it is neither followed nor copied.
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      continue;
    }
    fs::path rel = fs::relative(it->path(), seed);
    if (wanted(rel.begin()->string())) entries.push_back(std::move(rel));
  }
  std::sort(entries.begin(), entries.end(), seed_order);
  const auto tops = seed_tops(paths);
  // Swaps a known first component for its customer folder and keeps the rest:
  // "Themes/night/package.json" lands at user_themes/night/package.json, and "Themes" alone gives
  // user_themes itself. A top-level "notes.txt" goes to user_root/notes.txt.
  auto destination = [&](const fs::path& rel) {
    const std::string first = rel.begin()->string();
    for (const auto& [name, folder] : tops) {
      if (fold(first) == fold(name)) {
        fs::path out = folder;
        for (auto step = std::next(rel.begin()); step != rel.end(); ++step) out /= *step;
        return out;
      }
    }
    return paths.user_root / rel;
  };
  std::vector<std::string> created;
  for (const fs::path& rel : entries) {
    const fs::path source = seed / rel;
    const fs::path dest = destination(rel);
    // Only for the returned list: the path as seen from the customer root, with the platform's
    // separators.
    const fs::path shown = fs::path(fs::relative(dest, paths.user_root)).make_preferred();
    if (fs::is_directory(fs::symlink_status(source))) {
      if (fs::is_directory(dest, ec)) continue;
      // A plain file where the seed has a folder fails the restore here.
      fs::create_directories(dest);
      created.push_back(shown.string());
      continue;
    }
    // Anything already at the destination stays as it is, whether edited by the customer or a link
    // that leads nowhere.
    if (exists_at_all(dest)) continue;
    // Needed for a file at the top of the defaults: no folder entry comes before it to create the
    // customer root.
    fs::create_directories(dest.parent_path());
    copy(source, dest);
    created.push_back(shown.string());
  }
  return created;
}

}  // namespace

// Accepts each entry of the defaults, so single files deleted from folders that still exist come
// back as well. Exceptions from the copy reach the caller.
std::vector<std::string> restore_user_folders(const InstallPaths& paths, const SeedCopy& copy) {
  std::vector<std::string> created =
      copy_absent(paths, copy, [](const std::string&) { return true; });
  log()->info("Rebuilt {} from {}: {} item(s) restored", paths.user_root.string(),
              paths.user_defaults.string(), created.size());
  return created;
}

std::vector<std::string> create_missing_user_folders(const InstallPaths& paths) {
  std::error_code ec;
  std::vector<std::string> missing;
  for (const auto& [name, folder] : seed_tops(paths)) {
    // Only a folder with nothing in its place is missing. One that exists but is empty is left so,
    // and files deleted from it are not brought back here.
    if (!exists_at_all(folder)) missing.push_back(name);
  }
  if (missing.empty()) return {};
  auto is_missing = [&](const std::string& first) {
    return std::any_of(missing.begin(), missing.end(),
                       [&](const std::string& name) { return fold(first) == fold(name); });
  };
  std::vector<std::string> created;
  try {
    created = copy_absent(paths, copy_seed_file, is_missing);
  } catch (const std::exception& e) {
    // A failure is logged as a warning and goes no further, so the caller carries on without the
    // folders.
    log()->warn("Customer folders missing and not made from the defaults: {}", e.what());
    return created;
  }
  std::string made;
  for (const auto& [name, folder] : seed_tops(paths)) {
    // The defaults may not contain each missing folder, so only those that now exist are named in
    // the log.
    if (!is_missing(name) || !fs::is_directory(folder, ec)) continue;
    made += (made.empty() ? "" : ", ") + folder.string();
  }
  if (!made.empty()) {
    log()->info("Made the missing customer folders from {}: {} ({} item(s))",
                paths.user_defaults.string(), made, created.size());
  }
  return created;
}

web::Routes user_folder_routes(const std::shared_ptr<AppContext>& ctx) {
  web::Routes routes;
  routes.add(route::kUserFolderStatus, [ctx](web::Request&) -> web::Task<web::Response> {
    std::error_code ec;
    ojson missing = ojson::array();
    for (const auto& [key, folder] : user_folders(ctx->paths)) {
      if (!fs::is_directory(folder, ec)) missing.push_back(key);
    }
    co_return json_response(ojson{{"ok", true},
                                  {"root", ctx->paths.user_root.string()},
                                  {"missing", std::move(missing)},
                                  {"can_restore", fs::is_directory(ctx->paths.user_defaults, ec)}});
  });
  routes.add(route::kUserFolderCreate, [ctx](web::Request&) -> web::Task<web::Response> {
    // Copying large videos must not hold the loop that serves the streams.
    auto restore = [paths = ctx->paths, copy = api_state(*ctx)->deps.copy_file] {
      return restore_user_folders(paths, copy);
    };
    std::vector<std::string> created;
    std::string failure;
    try {
      created = co_await ctx->loop->run_blocking(std::move(restore));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) co_return anticipated_failure("Restoring the customer folders", failure);
    co_return json_response(
        ojson{{"ok", true}, {"root", ctx->paths.user_root.string()}, {"created", created}});
  });
  routes.add(route::kOpenFolder, [ctx](web::Request& request) -> web::Task<web::Response> {
    const std::string which = request.match("which");
    std::optional<fs::path> folder;
    // The word from the request is only compared with the three keys and never becomes part of a
    // path. An unknown word leaves `folder` empty and is answered with 404.
    for (const auto& [key, path] : user_folders(ctx->paths)) {
      if (key == which) folder = path;
    }
    if (!folder) co_return web::Response::text(404, "unknown folder '" + which + "'");
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) {
      co_return anticipated_failure("Opening a folder", "Folder missing: " + folder->string());
    }
    auto state = api_state(*ctx);
    // Asked only after the folder is known to exist, so the 501 reply can give a path the user can
    // open by hand.
    if (!state->deps.folder_explorer_available()) {
      co_return json_response(
          ojson{{"ok", false},
                {"error",
                 "Opening a folder in the file explorer is not available on this platform; "
                 "the folder is " +
                     folder->string()}},
          501);
    }
    state->deps.open_folder(*folder);
    co_return json_response(ojson{{"ok", true}, {"path", folder->string()}});
  });
  return routes;
}

namespace {

ojson intro_videos(const AppContext& ctx) {
  const fs::path intro = ctx.paths.user_intro;
  std::error_code ec;
  if (!fs::is_directory(intro, ec)) {
    throw FileError("Intro Videos folder missing: " + intro.string() +
                    ". In the installed product this is created and seeded by the installer. "
                    "Running from source it is data/intro in the repo, so a missing one is a "
                    "checkout problem.");
  }
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(intro)) entries.push_back(e);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return lower(a.path().filename().string()) < lower(b.path().filename().string());
  });
  ojson videos = ojson::array();
  for (const auto& entry : entries) {
    // The extension is compared without regard to case, so "Intro.WEBM" is listed under its
    // original spelling, while a folder named "old.webm" is not.
    if (!entry.is_regular_file(ec)) continue;
    if (lower(entry.path().extension().string()) == ".webm") {
      videos.push_back(entry.path().filename().string());
    }
  }
  // "selected" comes from the settings and is not compared with the list here, so a client should
  // not count on finding it among "videos".
  return ojson{{"ok", true},
               {"videos", std::move(videos)},
               {"selected", setting(*ctx.cfg->raw(), "intro_video_file")}};
}

}  // namespace

web::Routes intro_routes(const std::shared_ptr<AppContext>& ctx) {
  web::Routes routes;
  routes.add(route::kIntroVideos, [ctx](web::Request&) -> web::Task<web::Response> {
    std::string failure;
    try {
      co_return json_response(intro_videos(*ctx));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    co_return anticipated_failure("Listing the intro videos", failure);
  });
  return routes;
}

}  // namespace edge
