// The main program's side of a software update: the version answer, the
// download of an offered installer with its detached signature (both checked
// before they take their names in the updates folder), and the hand-over to
// the updater program.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "edge/core/config.h"
#include "edge/ops/json_reply.h"
#include "web/app.h"

namespace edge {

struct UpdatePaths {
  // The install folder: it holds the program, the updater and `edge`.
  std::filesystem::path install_dir;
  // The folder of version.json and update_pubkey.pem.
  std::filesystem::path config_dir;
  // Where the updater's working copy is started from.
  std::filesystem::path temp_dir;
};

struct DownloadLimits {
  std::chrono::milliseconds installer{300000};
  std::chrono::milliseconds signature{30000};
};

class UpdateService {
 public:
  UpdateService(UpdatePaths paths, std::function<std::string()> device_id,
                DownloadLimits limits = {});

  // GET /api/version: {"ok", "version", "software_id", "build_date",
  // "channel", "device_id"}; when the identifier cannot be read, "device_id"
  // is null and "device_id_error" follows with the reason. Fails (the
  // route's bare 500) when the version record cannot be read.
  ojson version_answer() const;

  // POST /api/updates/download with the request's body text. Blocking (the
  // transfers and the checks): run it off the event loop. The installer and
  // the signature arrive as <name>.part and are renamed only once the
  // SHA-256 and the Ed25519 signature have passed; every failure after the
  // first byte removes what the request wrote.
  JsonReply download(const std::string& body_text);

  // POST /api/updates/apply: copies the updater to the temporary folder,
  // starts the copy with the hand-over options and calls `request_shutdown`.
  JsonReply apply(const std::string& body_text, const std::function<void()>& request_shutdown);

  // <install>/updates/<software_id>-<version>-Setup.exe. KeyError
  // "software_id" for a record without it.
  std::filesystem::path installer_path(const std::string& version) const;
  std::filesystem::path updates_dir() const { return _paths.install_dir / "updates"; }
  // The updater in the install folder (QuillmoteUpdater, .exe on Windows).
  std::filesystem::path updater_path() const;

 private:
  JsonReply download_checked(const std::string& url, const std::string& sig_url,
                             const std::string& sha256, const std::string& version);

  UpdatePaths _paths;
  std::function<std::string()> _device_id;
  DownloadLimits _limits;
  // Versions whose download is under way (downloads run on worker threads).
  std::mutex _mutex;
  std::set<std::string> _in_flight;
};

namespace route {
inline constexpr web::RoutePath kVersion{"GET", "/api/version"};
inline constexpr web::RoutePath kUpdatesDownload{"POST", "/api/updates/download"};
inline constexpr web::RoutePath kUpdatesApply{"POST", "/api/updates/apply"};
}  // namespace route
inline constexpr web::RoutePath kUpdatePaths[] = {route::kVersion, route::kUpdatesDownload,
                                                  route::kUpdatesApply};

// The update routes (kUpdatePaths) for the installation of `cfg` (which is
// not read otherwise). An apply that starts the updater calls
// `request_shutdown` (which must be given: an updater must never run while
// this program stays up). Logs "Update routes registered".
web::Routes update_routes(const EdgeConfig& cfg, std::function<void()> request_shutdown);
web::Routes update_routes(std::shared_ptr<UpdateService> service,
                          std::function<void()> request_shutdown);

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace edge
