// The customer content: the content pages (folders of the content folder
// holding an index.html), a page's own *_config.json files, which its
// settings panel writes back, and its presets (the operator's, which are
// saved and deleted here, and the factory's, which are only listed).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "edge/server/app_context.h"

namespace edge {

// The page folder named by a caller; BadRequest "not a page folder name:
// '<name>'" for a name that is not one folder directly inside the content
// folder (or cannot stand for a file name), a 404 Refusal "no content page
// at <folder>" when the folder holds no index.html.
std::filesystem::path page_folder(const std::filesystem::path& content, const std::string& page);

// (operator preset folder, factory preset folder) of a page.
std::pair<std::filesystem::path, std::filesystem::path> _preset_paths(
    const std::filesystem::path& content, const std::string& page);

// True when `name` matches ^[A-Za-z0-9][A-Za-z0-9 _-]{0,59}$ and is no
// device name Windows reserves.
bool is_preset_name(const std::string& name);

// An object in the stored form: indent 2, ASCII escapes, the platform's line
// ends, a final line feed.
std::string stored_json(const ojson& value);

// GET /api/kiosk/content, POST /api/kiosk/content-config,
// GET and POST /api/kiosk/content-presets. Every refusal answers
// {"ok": false, "error": reason}: 400 for a bad body or name, 404 for a
// page that is not there, 500 (also logged) for a file that cannot be read
// or written.
web::Routes content_routes(const std::shared_ptr<AppContext>& ctx);

}  // namespace edge
