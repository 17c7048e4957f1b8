// The customer's own folders (content pages, theme packages, intro videos):
// which are missing, their rebuild from the installation's seed copy (only
// what is absent is copied; nothing the customer has is overwritten, and
// links in the seed are skipped), opening one in the file explorer, and the
// list of intro videos.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "edge/core/config.h"
#include "edge/server/app_context.h"

namespace edge {

// The customer folders by name, in order: "content", "themes", "intro".
std::vector<std::pair<std::string, std::filesystem::path>> user_folders(const InstallPaths& paths);

// Copies one seed file to a place where nothing stands, with its content,
// modification time and permission bits.
void copy_seed_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Rebuilds what is missing below the customer root from the seed copy and
// returns what it made, as paths relative to the customer root, in the order
// made. The seed's "Content", "Themes" and "Intro Videos" folders land in the
// customer folders of this platform, everything else at the same place below
// the customer root. Throws when the seed copy is missing or a copy fails.
std::vector<std::string> restore_user_folders(
    const InstallPaths& paths,
    const std::function<void(const std::filesystem::path&, const std::filesystem::path&)>& copy =
        copy_seed_file);

// At start-up: each customer folder that is missing is made from the seed
// copy's folder of the same name, with what that holds. Folders that are
// there are left as they are, even when the customer emptied them. Logs what
// it made, and a warning (no failure) when a folder is missing and the seed
// copy cannot make it. Returns what it made, as restore_user_folders does.
std::vector<std::string> create_missing_user_folders(const InstallPaths& paths);

// GET /api/kiosk/user-folder, POST /api/kiosk/user-folder/create,
// POST /api/kiosk/open-folder/{which}.
web::Routes user_folder_routes(const std::shared_ptr<AppContext>& ctx);
// GET /api/intro/videos.
web::Routes intro_routes(const std::shared_ptr<AppContext>& ctx);

}  // namespace edge
