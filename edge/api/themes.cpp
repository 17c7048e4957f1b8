/*
 * Reads theme packages from the per-user themes folder, refuses those that break the format, and
 * serves them over four web routes. The list route and the single-package route both go through
 * load_theme_package, which checks the id, then the descriptor, the tokens file, its key sets and
 * last the declared assets, each step relying on the ones before it. The list turns a refused
 * package into an entry with an error text, while the single route answers 404 or 422. The font
 * and image routes do not load the package; they check the id, the file name and the resolved path
 * themselves. No loaded package is kept between requests, so an edit on disk shows on the next
 * one.
 */
#include "edge/api/themes.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "edge/api/api_state.h"
#include "edge/api/safe_files.h"
#include "edge/core/errors.h"
#include "edge/core/literal.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/server/app_context.h"
#include "edge/server/json_route.h"
#include "edge/server/route_groups.h"

namespace edge {

namespace fs = std::filesystem;

// A tokens file must hold all of these blocks and, apart from "schema", no others. A new block
// needs an entry here and in block_order: listed only here, its keys would go unchecked; listed
// only there, each file with the block would be refused as unknown.
const std::set<std::string> THEME_TOKEN_BLOCKS = {"ui",     "cursor",  "typography",
                                                   "radius", "spacing", "effects"};
// The key sets are exact lists, so adding a key here refuses each existing package that lacks it.
// Only the key names are checked; the values pass through to the caller unexamined.
const std::set<std::string> THEME_UI_KEYS = {"accent",
                                              "accent_hover",
                                              "bad",
                                              "bg",
                                              "btn_bg",
                                              "btn_destructive",
                                              "btn_hover",
                                              "btn_primary_bg",
                                              "btn_primary_hover",
                                              "btn_secondary_bg",
                                              "btn_secondary_hover",
                                              "good",
                                              "line",
                                              "outline",
                                              "overlay",
                                              "panel",
                                              "panel_alt",
                                              "shadow",
                                              "text",
                                              "text_muted",
                                              "warn"};
const std::set<std::string> THEME_CURSOR_KEYS = {"click",  "degraded", "engaged",
                                                  "moving", "primary",  "stale"};
const std::set<std::string> THEME_TYPO_KEYS = {"font_family",        "font_weight_body",
                                                "font_weight_strong", "size_body_px",
                                                "size_small_px",      "size_title_px"};
const std::set<std::string> THEME_RADIUS_KEYS = {"button_px", "card_px", "overlay_px"};
const std::set<std::string> THEME_SPACING_KEYS = {"button_padding_x_px", "button_padding_y_px",
                                                   "card_padding_px"};
const std::set<std::string> THEME_EFFECT_KEYS = {
    "cursor_border_color",      "cursor_border_width_px",   "cursor_center_radius_px",
    "cursor_glow_alpha",        "cursor_inner_alpha",       "cursor_inner_radius_px",
    "cursor_outer_radius_px",   "frame_flash_alpha",        "frame_flash_corner_px",
    "frame_flash_fade_in_ms",   "frame_flash_fade_out_ms",  "frame_flash_spread_frac",
    "wave_anchor_buffer_frac",  "wave_bar_border_color",    "wave_bar_border_width_px",
    "wave_bar_gap_px",          "wave_bar_height_px",       "wave_bar_width_px",
    "wave_container_height_px", "wave_container_radius_px", "wave_container_width_px",
    "wave_indicator_alpha"};

namespace {

// The blocks in the order they are checked, with their key sets.
const std::vector<std::pair<std::string, const std::set<std::string>*>>& block_order() {
  // The pointers stay valid because the sets are globals that live as long as the program. The
  // order decides which fault is reported first: with errors in both "ui" and "effects", the
  // message is about "ui".
  static const std::vector<std::pair<std::string, const std::set<std::string>*>> order = {
      {"ui", &THEME_UI_KEYS},           {"cursor", &THEME_CURSOR_KEYS},
      {"typography", &THEME_TYPO_KEYS}, {"radius", &THEME_RADIUS_KEYS},
      {"spacing", &THEME_SPACING_KEYS}, {"effects", &THEME_EFFECT_KEYS}};
  return order;
}

// The ranges are spelled out, so the locale has no say, and each byte of a UTF-8 letter outside
// ASCII is refused. The parameter is unsigned so that such bytes do not arrive as negative
// numbers.
bool is_id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The kind word of a value that should have been an object.
std::string kind_of(const ojson& v) {
  // The words are Python's type names and end up in the message of _require_exact_keys: a "radius"
  // block given as [] reads "expected object, got list".
  switch (v.type()) {
    case ojson::value_t::array:
      return "list";
    case ojson::value_t::string:
      return "str";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
      return "int";
    case ojson::value_t::number_float:
      return "float";
    case ojson::value_t::boolean:
      return "bool";
    case ojson::value_t::null:
      return "NoneType";
    default:
      return "dict";
  }
}

// Both 1 and 1.0 pass. The text "1", true and null do not, since JSON booleans are not numbers
// here.
bool schema_is_one(const ojson& v) { return v.is_number() && v.get<double>() == 1.0; }

// A descriptor or tokens file as JSON; ThemeInvalid with the reader's message.
ojson read_theme_json(const fs::path& file, const std::string& what) {
  const std::string text = read_file_bytes(file);
  // The JSON reader would skip a byte-order mark; the package format has none.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    throw ThemeInvalid(what + " is not valid JSON: it begins with a byte-order mark");
  }
  // Only the parser's ValueError becomes ThemeInvalid. The file is read before the try, so a
  // failed read leaves with whatever exception read_file_bytes raised.
  try {
    return parse_json(text, what);
  } catch (const ValueError& e) {
    throw ThemeInvalid(e.what());
  }
}

// RuntimeError is neither ThemeInvalid nor ThemeNotFound, so it passes the handlers for those two:
// in theme_list it ends the whole listing instead of marking one entry.
ojson object_or_fail(ojson v, const std::string& what) {
  if (!v.is_object()) throw RuntimeError(what + ": the top-level value is not an object");
  return v;
}

// The result refers to the text inside `v`, so `v` must outlive it and must not be changed while
// the reference is in use. load_theme_package meets this by keeping the descriptor const until it
// returns.
const std::string& text_or_fail(const ojson& v, const std::string& what) {
  if (!v.is_string()) throw RuntimeError(what + " is not text: " + py_literal(v));
  return v.get_ref<const std::string&>();
}

// A declared asset: a plain name, a file inside the package, within the size
// limit. `kind` is "font" or "image".
void check_asset(const fs::path& folder, const std::string& id, const std::string& subdir,
                 const std::string& name, const std::string& kind, const ThemeOptions& options,
                 const std::string& missing_text) {
  // The name is checked before a path is built from it. Only allowed characters get through, so no
  // separator can turn the name into more than one path step.
  if (!_validate_asset_filename(name)) {
    throw ThemeInvalid(id + "/package.json: " + kind + " file name " + py_repr(name) +
                       " is not a plain file name (only a-z A-Z 0-9 _ - . allowed, no leading "
                       "dot, no '..')");
  }
  const fs::path file = folder / subdir / name;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw ThemeNotFound(missing_text);
  // is_regular_file follows links, so a link to a file elsewhere gets this far. stays_inside is
  // what refuses it.
  if (!stays_inside(folder, file)) {
    throw ThemeInvalid(id + "/package.json: " + kind + " file " + id + "/" + subdir + "/" + name +
                       " leads outside the package folder");
  }
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) throw FileError("cannot read " + file.string(), ec, file.string());
  // The limit itself is still allowed: with a limit of 1000, a file of 1000 bytes passes and one
  // of 1001 is refused.
  if (size > options.max_asset_bytes) {
    throw ThemeInvalid("theme " + kind + " too large: " + id + "/" + subdir + "/" + name + " (" +
                       std::to_string(size) + " bytes, at most " +
                       std::to_string(options.max_asset_bytes) + ")");
  }
}

}  // namespace

// Passing this check means the id can be joined to the themes folder as a single step: neither a
// separator nor a dot is allowed, which also rules out "." and "..".
void _validate_theme_id(const std::string& theme_id) {
  if (theme_id.empty()) throw ThemeInvalid("theme_id is empty");
  for (unsigned char c : theme_id) {
    if (!is_id_char(c)) {
      throw ThemeInvalid("theme_id '" + theme_id +
                         "' contains invalid characters (only a-z A-Z 0-9 _ - allowed)");
    }
  }
  // A reserved name such as NUL is made of allowed letters and passes the loop above, so it needs
  // a test of its own.
  if (unsafe_name_reason(theme_id)) {
    throw ThemeInvalid("theme_id '" + theme_id + "' is a device name Windows reserves");
  }
}

bool _validate_asset_filename(const std::string& name) {
  // Emptiness is tested first because front() on an empty string is undefined. Two dots in a row
  // are refused anywhere: "cover.v2.png" passes, "cover..png" does not.
  if (name.empty() || name.find("..") != std::string::npos || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return is_id_char(c) || c == '.'; }) &&
         !unsafe_name_reason(name);
}

// Collects all the offending names before throwing, so one message lists them together. Missing
// keys win over unknown ones: with "acent" written for "accent", the error names the missing
// "accent" and does not mention the misspelling.
void _require_exact_keys(const ojson& obj, const std::set<std::string>& expected,
                         const std::string& path) {
  if (!obj.is_object()) throw ThemeInvalid(path + ": expected object, got " + kind_of(obj));
  std::vector<std::string> missing, extra;
  for (const std::string& key : expected) {
    if (!obj.contains(key)) missing.push_back(key);
  }
  for (const auto& item : obj.items()) {
    if (!expected.count(item.key())) extra.push_back(item.key());
  }
  if (!missing.empty()) throw ThemeInvalid(path + ": missing keys: " + name_list(missing));
  if (!extra.empty()) throw ThemeInvalid(path + ": unknown keys: " + name_list(extra));
}

// Throws at the first broken rule and returns only when all of them hold, so a caller never sees a
// half-checked package. Files are looked up only after the id has passed, since the id becomes
// part of each path.
LoadedTheme load_theme_package(const ojson& theme_id, const ThemeOptions& options) {
  if (!theme_id.is_string()) {
    if (!json_truth(theme_id)) throw ThemeInvalid("theme_id is empty");
    throw ThemeInvalid("theme_id must be text, got " + py_literal(theme_id));
  }
  const std::string id = theme_id.get<std::string>();
  _validate_theme_id(id);
  const fs::path folder = options.root / id;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw ThemeNotFound("theme package directory not found: " + id);
  }
  const fs::path descriptor_file = folder / "package.json";
  if (!fs::is_regular_file(descriptor_file, ec)) {
    throw ThemeNotFound("theme package missing package.json: " + id);
  }
  const std::string descriptor_name = id + "/package.json";
  const ojson descriptor =
      object_or_fail(read_theme_json(descriptor_file, descriptor_name), descriptor_name);
  // An absent schema is treated as null and refused just below, so a descriptor without one gets
  // the schema message before the other required keys are looked at.
  const ojson schema = descriptor.contains("schema") ? descriptor.at("schema") : ojson(nullptr);
  if (!schema_is_one(schema)) {
    throw ThemeInvalid(descriptor_name + ": schema must be 1, got " + plain_text(schema));
  }
  for (const char* key : {"schema", "name", "description", "tokens"}) {
    if (!descriptor.contains(key)) {
      throw ThemeInvalid(descriptor_name + ": missing required key '" + key + "'");
    }
  }

  const std::string& tokens_value =
      text_or_fail(descriptor.at("tokens"), descriptor_name + " tokens");
  const std::string tokens_name = id + "/" + tokens_value;
  // Empty text is let through here and answered as "not found" further down. Joined to the folder
  // it would name the folder itself, which is no tokens file.
  if (!tokens_value.empty() && !is_plain_relative(fs::path(tokens_value))) {
    throw ThemeInvalid(descriptor_name +
                       ": tokens must be a relative path inside the package, got " +
                       py_repr(tokens_value));
  }
  const fs::path tokens_file = folder / tokens_value;
  if (tokens_value.empty() || !fs::is_regular_file(tokens_file, ec)) {
    throw ThemeNotFound("theme tokens file not found: " + tokens_name);
  }
  // As with assets, the file test follows links, so the resolved place is compared with the
  // package folder before anything is read from it.
  if (!stays_inside(folder, tokens_file)) {
    throw ThemeInvalid(descriptor_name + ": tokens file " + tokens_name +
                       " leads outside the package folder");
  }
  ojson tokens = object_or_fail(read_theme_json(tokens_file, tokens_name), tokens_name);
  const ojson tokens_schema = tokens.contains("schema") ? tokens.at("schema") : ojson(nullptr);
  if (!schema_is_one(tokens_schema)) {
    throw ThemeInvalid(tokens_name + ": schema must be 1, got " + plain_text(tokens_schema));
  }
  std::vector<std::string> missing_blocks, extra_blocks;
  for (const std::string& block : THEME_TOKEN_BLOCKS) {
    if (!tokens.contains(block)) missing_blocks.push_back(block);
  }
  for (const auto& item : tokens.items()) {
    // "schema" has to be exempted by name because it sits beside the blocks in the file but is not
    // one of them.
    if (item.key() != "schema" && !THEME_TOKEN_BLOCKS.count(item.key()))
      extra_blocks.push_back(item.key());
  }
  // This must come before the key checks: tokens.at(block) on an absent block would throw the JSON
  // library's own exception instead of ThemeInvalid.
  if (!missing_blocks.empty()) {
    throw ThemeInvalid(tokens_name + ": missing token blocks: " + name_list(missing_blocks));
  }
  if (!extra_blocks.empty()) {
    throw ThemeInvalid(tokens_name + ": unknown token blocks: " + name_list(extra_blocks));
  }
  for (const auto& [block, keys] : block_order()) {
    _require_exact_keys(tokens.at(block), *keys, tokens_name + " " + block);
  }

  // Assets are optional. When "assets", "fonts" or "images" is absent or counts as empty, the
  // defaults below stay in place and the later walks have nothing to do.
  ojson assets_in = descriptor.contains("assets") ? descriptor.at("assets") : ojson(nullptr);
  ojson fonts_in = ojson::array();
  ojson images_in = ojson::object();
  if (json_truth(assets_in)) {
    if (!assets_in.is_object()) {
      throw RuntimeError(descriptor_name + ": assets is neither empty nor an object");
    }
    if (assets_in.contains("fonts") && json_truth(assets_in.at("fonts"))) {
      fonts_in = assets_in.at("fonts");
    }
    if (assets_in.contains("images") && json_truth(assets_in.at("images"))) {
      images_in = assets_in.at("images");
    }
  }
  ojson fonts = ojson::array();
  // Checks one font entry and appends its public form, in which the file name is replaced by an
  // address. "family", "weight" and "style" are passed on as they were written, whatever their
  // type.
  auto resolve_font = [&](const ojson& decl) {
    if (!decl.is_object()) {
      throw ThemeInvalid(descriptor_name + ": each assets.fonts entry must be an object");
    }
    if (!decl.contains("family") || !decl.contains("file")) {
      throw ThemeInvalid(descriptor_name + ": assets.fonts entry missing 'family' or 'file'");
    }
    const std::string& file = text_or_fail(decl.at("file"), descriptor_name + " font file");
    check_asset(folder, id, "fonts", file, "font", options,
                "theme font file not found: " + id + "/fonts/" + file);
    ojson font = ojson::object();
    font["family"] = decl.at("family");
    // No escaping is needed: the id and the file name have both been limited to letters, digits,
    // "_", "-" and, for the file, ".".
    font["url"] = "/api/themes/" + id + "/fonts/" + file;
    if (decl.contains("weight")) font["weight"] = decl.at("weight");
    if (decl.contains("style")) font["style"] = decl.at("style");
    fonts.push_back(std::move(font));
  };
  // Only a list can hold valid entries. An object is walked by its keys and a text by its
  // characters; none of those is an object, so resolve_font refuses the first one with
  // ThemeInvalid. A value such as true or 5 cannot be walked and ends in RuntimeError.
  if (fonts_in.is_array()) {
    for (const ojson& decl : fonts_in) resolve_font(decl);
  } else if (fonts_in.is_object()) {
    for (const auto& item : fonts_in.items()) resolve_font(ojson(item.key()));
  } else if (fonts_in.is_string()) {
    for (char c : fonts_in.get<std::string>()) resolve_font(ojson(std::string(1, c)));
  } else {
    throw RuntimeError(descriptor_name +
                       ": assets.fonts cannot be walked: " + py_literal(fonts_in));
  }
  if (!images_in.is_object()) {
    throw RuntimeError(descriptor_name + ": assets.images is neither empty nor an object");
  }
  ojson images = ojson::object();
  // The key is a label the package chooses and is not checked; the value is the file name. In a
  // package "night", "hero": "bg.png" becomes "hero": "/api/themes/night/images/bg.png".
  for (const auto& item : images_in.items()) {
    const std::string& file = text_or_fail(item.value(), descriptor_name + " image file");
    check_asset(folder, id, "images", file, "image", options,
                "theme image not found: " + id + "/images/" + file);
    images[item.key()] = "/api/themes/" + id + "/images/" + file;
  }

  LoadedTheme out;
  out.package = ojson::object();
  // Unlike the tokens file, the descriptor may hold further keys, and they are handed on here.
  // "tokens" and "assets" are left out because the loaded tokens and the resolved addresses take
  // their place.
  for (const auto& item : descriptor.items()) {
    if (item.key() != "tokens" && item.key() != "assets") out.package[item.key()] = item.value();
  }
  out.tokens = std::move(tokens);
  out.assets = ojson{{"fonts", std::move(fonts)}, {"images", std::move(images)}};
  return out;
}

// The list and single-package handlers call this on each request, so no options object outlives
// the request it was made for.
ThemeOptions theme_options(const AppContext& ctx) {
  const SettingsReader api(ctx.cfg->section("operator_api").get(), "operator_api");
  ThemeOptions o;
  o.root = ctx.paths.user_themes;
  o.max_asset_bytes = static_cast<std::uintmax_t>(api.positive("theme_asset_max_bytes"));
  return o;
}

namespace {

// Windows compares folder names without regard to case, other systems as they are.
std::string sort_key(const fs::path& p) {
  std::string s = p.filename().string();
#ifdef _WIN32
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
#endif
  return s;
}

// Describes each package folder in name order. A package that fails with ThemeNotFound or
// ThemeInvalid stays in the list with its error text; any other exception ends the listing and
// reaches the handler.
ojson theme_list(const AppContext& ctx) {
  const ThemeOptions options = theme_options(ctx);
  std::error_code ec;
  if (!fs::is_directory(options.root, ec)) {
    throw RuntimeError("Themes folder missing: " + options.root.string() +
                       ". In the installed product this is created and seeded by the "
                       "installer. Running from source it is data/themes in the repo, so a "
                       "missing one is a checkout problem.");
  }
  // A directory iterator promises no order, so the entries are gathered and sorted before any is
  // loaded.
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(options.root)) entries.push_back(e);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return sort_key(a.path()) < sort_key(b.path());
  });
  ojson themes = ojson::array();
  for (const auto& entry : entries) {
    if (!entry.is_directory(ec)) continue;
    // A folder without package.json is not taken for a package and is passed over in silence. Once
    // that file exists, a later fault, such as a missing tokens file or a space in the folder
    // name, shows as an error entry.
    if (!fs::is_regular_file(entry.path() / "package.json", ec)) continue;
    const std::string id = entry.path().filename().string();
    try {
      LoadedTheme theme = load_theme_package(ojson(id), options);
      // at() finds both keys because the loader refuses a descriptor without "name" or
      // "description".
      themes.push_back(ojson{{"id", id},
                             {"name", theme.package.at("name")},
                             {"description", theme.package.at("description")}});
    } catch (const ThemeNotFound& e) {
      themes.push_back(ojson{{"id", id}, {"error", e.what()}});
    } catch (const ThemeInvalid& e) {
      themes.push_back(ojson{{"id", id}, {"error", e.what()}});
    }
  }
  // Taken before the list is moved into the reply, since a moved-from value no longer has the
  // right size. Error entries count too: two good packages and one broken one give 3.
  const std::size_t count = themes.size();
  return ojson{{"ok", true}, {"themes", std::move(themes)}, {"count", count}};
}

web::Handler themes_list_handler(std::shared_ptr<AppContext> ctx) {
  // A coroutine lambda reaches its captures through the closure object, so the handler must stay
  // alive until each task it returned has finished.
  return [ctx](web::Request&) -> web::Task<web::Response> {
    std::string failure;
    try {
      co_return json_response(theme_list(*ctx));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    co_return anticipated_failure("Listing the themes", failure);
  };
}

// A bad id answers 422 here, as any other ThemeInvalid does, whereas the asset routes answer it
// with 400. Exceptions other than the two caught here leave the handler.
web::Handler themes_get_handler(std::shared_ptr<AppContext> ctx) {
  return [ctx](web::Request& request) -> web::Task<web::Response> {
    try {
      LoadedTheme theme = load_theme_package(ojson(request.match("theme_id")), theme_options(*ctx));
      co_return json_response(ojson{{"ok", true},
                                    {"package", std::move(theme.package)},
                                    {"tokens", std::move(theme.tokens)},
                                    {"assets", std::move(theme.assets)}});
    } catch (const ThemeNotFound& e) {
      co_return json_refusal(404, e.what());
    } catch (const ThemeInvalid& e) {
      co_return json_refusal(422, e.what());
    }
  };
}

// Works from the path alone and does not open package.json. Both names from the request are
// checked before they are joined to the themes folder.
web::Handler theme_asset_handler(std::shared_ptr<AppContext> ctx, std::string subdir) {
  return [ctx, subdir](web::Request& request) -> web::Task<web::Response> {
    const std::string id = request.match("theme_id");
    const std::string filename = request.match("filename");
    try {
      _validate_theme_id(id);
    } catch (const ThemeInvalid& e) {
      co_return json_refusal(400, e.what());
    }
    if (!_validate_asset_filename(filename)) {
      co_return json_refusal(400, "invalid filename '" + filename + "'");
    }
    const fs::path package = ctx->paths.user_themes / id;
    const fs::path file = package / subdir / filename;
    std::error_code ec;
    // A link that leads out of the package is no asset of it.
    if (!fs::is_regular_file(file, ec) || !stays_inside(package, file)) {
      co_return json_refusal(404, "asset not found: " + id + "/" + subdir + "/" + filename);
    }
    co_return web::Response::file(file);
  };
}

}  // namespace

// "fonts" and "images" are the folder names that load_theme_package checks and writes into the
// addresses it returns, so the three places must change together.
web::Routes theme_routes(const std::shared_ptr<AppContext>& ctx) {
  web::Routes routes;
  routes.add(route::kThemesList, themes_list_handler(ctx));
  routes.add(route::kThemesGet, themes_get_handler(ctx));
  routes.add(route::kThemeFont, theme_asset_handler(ctx, "fonts"));
  routes.add(route::kThemeImage, theme_asset_handler(ctx, "images"));
  return routes;
}

}  // namespace edge
