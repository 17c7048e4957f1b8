// Download and install of the GPU stack: a fixed list of pinned package
// archives fetched from a package index, each checked against its pinned
// SHA-256 before it is unpacked, unpacked side by side into a work folder
// that resumes from its record, and moved into place only when complete.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/gpu/rtmw_runtime.h"

namespace edge {

struct PinnedPackage {
  std::string name;
  std::string version;
  // 64 lower-case hex digits; an empty pin means the package cannot be
  // installed (the archive could not be checked).
  std::string sha256;
  // "<name>==<version>", the key of the resume record and the stamp.
  std::string key() const { return name + "==" + version; }
};

// The versions measured working together, in install order. The archive
// hashes are pinned beside them.
extern const std::vector<PinnedPackage> PACKAGES;

inline constexpr const char* RUNTIME_TAG = "cp311";
inline constexpr const char* PLATFORM_TAG = "win_amd64";
// The resume record and the completion stamp in the work folder.
inline constexpr const char* DONE = "downloaded.json";
inline constexpr const char* STAMP = "installed.json";

// step text, index counted from 1, total.
using InstallProgress = std::function<void(const std::string&, int, int)>;

struct InstallOptions {
  // The package index's base address (rtmw.package_index_url).
  std::string index_url;
  std::vector<PinnedPackage> packages = PACKAGES;
  std::chrono::seconds index_timeout{30};
  std::chrono::seconds archive_timeout{120};
  std::size_t chunk_bytes = 1048576;
  // The waits between move attempts, and the folder operations of the final
  // move (the platform's own by default; tests plant a held folder).
  std::function<void(double)> sleep_s;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> rename;
  std::function<void(const std::filesystem::path&)> remove_all;

  // The index address from the rtmw settings section.
  static InstallOptions from_section(const ojson& rtmw);
};

// The archive a release offers for this runtime and platform.
struct ChosenArchive {
  std::string url;
  std::string filename;
  long long size = 0;
  bool operator==(const ChosenArchive&) const = default;
};

// The exact archive for RUNTIME_TAG and PLATFORM_TAG, else the last
// universal one; RuntimeError "<name> <version> has no wheel for
// cp311/win_amd64" when there is neither. NetworkError when the index cannot
// be asked; ValueError for an answer that is not the index's JSON.
ChosenArchive _wheel_url(const std::string& name, const std::string& version,
                         const InstallOptions& options);

// The package keys of the work folder's resume record; empty when it is
// missing or unreadable.
std::set<std::string> _done_set(const std::filesystem::path& work);

// Unpacks every member of a ZIP archive into `folder`, over files of the same
// path. The whole archive is checked first: a member with an absolute path,
// a drive letter, a ".." step or a link refuses the archive (ValueError) and
// nothing is written.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& folder);

// Fetches and unpacks every pinned package into `target`, resuming from the
// sibling work folder "<target>.partial"; fails on the first error (network
// and file failures as FileError, including NetworkError).
void install(const std::filesystem::path& target, const InstallProgress& progress,
             const InstallOptions& options);

// The whole-body wrapper and the inference runtime can both be loaded now.
bool libraries_present(GpuRuntime& runtime);

}  // namespace edge
