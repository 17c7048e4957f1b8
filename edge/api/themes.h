// Theme packages: a folder of the per-user themes folder holding a
// descriptor (package.json), a tokens file with the six token blocks, and
// optional fonts and images. The loader checks the whole package and yields
// the package record, the tokens and the resolved asset addresses; the routes
// list the packages, answer one, and serve its fonts and images.
//
// Every name a package or a caller gives for a file (the tokens path, font
// and image file names, the asset routes' names) is a relative path without
// "..", resolved and checked to stay inside the package folder, and no asset
// larger than the configured limit is accepted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "edge/core/json_io.h"
#include "web/app.h"

namespace edge {

struct AppContext;

// A folder or file the package must hold is missing.
class ThemeNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The id, the JSON or the structure of the package is wrong.
class ThemeInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

extern const std::set<std::string> THEME_TOKEN_BLOCKS;
extern const std::set<std::string> THEME_UI_KEYS;
extern const std::set<std::string> THEME_CURSOR_KEYS;
extern const std::set<std::string> THEME_TYPO_KEYS;
extern const std::set<std::string> THEME_RADIUS_KEYS;
extern const std::set<std::string> THEME_SPACING_KEYS;
extern const std::set<std::string> THEME_EFFECT_KEYS;

struct ThemeOptions {
  // The per-user themes folder (user_themes).
  std::filesystem::path root;
  // The largest font or image file a package may declare.
  std::uintmax_t max_asset_bytes = 0;
};

struct LoadedTheme {
  ojson package;  // package.json without "tokens" and "assets"
  ojson tokens;   // the tokens file as read
  ojson assets;   // {"fonts": [...], "images": {...}}
};

// ThemeInvalid "theme_id is empty", "theme_id '<id>' contains invalid
// characters (only a-z A-Z 0-9 _ - allowed)" or "theme_id '<id>' is a device
// name Windows reserves".
void _validate_theme_id(const std::string& theme_id);
// Empty, "..", a leading dot, a character outside A-Z a-z 0-9 _ - . or a
// device name Windows reserves: false.
bool _validate_asset_filename(const std::string& name);
// ThemeInvalid naming `path` when the object's keys are not exactly `expected`.
void _require_exact_keys(const ojson& obj, const std::set<std::string>& expected,
                         const std::string& path);

// Loads and checks the package `theme_id` (the JSON value a caller passed:
// text, or an empty value). ThemeNotFound or ThemeInvalid with the package's
// own texts; any other fault of a package escapes as RuntimeError.
LoadedTheme load_theme_package(const ojson& theme_id, const ThemeOptions& options);

// The theme options of the application (user_themes and the asset limit).
ThemeOptions theme_options(const AppContext& ctx);

// GET /api/themes/list, /api/themes/{theme_id} and its fonts and images.
web::Routes theme_routes(const std::shared_ptr<AppContext>& ctx);

}  // namespace edge
