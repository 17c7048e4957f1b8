// The settings record and the install paths.
//
// The live merged settings are one immutable snapshot published atomically:
// readers on any thread take the current snapshot and see a whole state;
// writers copy it, change the copy and publish it (`update`), then `save`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/json_io.h"
#include "edge/core/secure_json.h"
#include "edge/core/snapshot_cell.h"

namespace edge {

using RawSnapshot = std::shared_ptr<const ojson>;

// Install root and per-user folders, fixed once at program start.
struct InstallPaths {
  std::filesystem::path project_root;
  bool compiled = false;
  std::filesystem::path user_root, user_content, user_themes, user_intro, rtmw_packages,
      downloaded_models, user_defaults;
  std::optional<std::filesystem::path> shell_exe, shell_cache;
  std::filesystem::path persistent_config, code_config, tuning_config;
};

// The paths of this process (computed on first use; sets TORCH_HOME once).
// The install root is the folder of the executable in the built product
// (compiled with QM_COMPILED=1) and the source checkout otherwise.
const InstallPaths& paths();

// Computes the paths for an install root without touching the process
// (for tests and tools).
InstallPaths compute_paths(const std::filesystem::path& project_root, bool compiled, bool is_linux,
                           bool is_windows, const std::filesystem::path& home);

// Sets TORCH_HOME to downloaded_models/rtmw, replacing any value it held.
void apply_torch_home(const InstallPaths& paths);

// A light view of one top-level entry of the settings record. Every access
// reads the record's current snapshot, so a switch changed by a route is seen
// on the next call.
class Section {
 public:
  Section(std::function<RawSnapshot()> source, std::string name);
  const std::string& name() const { return _name; }
  // The whole current value (a copy).
  ojson get() const;
  // One key of the section; throws KeyError with the key as text when absent.
  ojson at(const std::string& key) const;
  bool contains(const std::string& key) const;
  template <typename T>
  T value(const std::string& key) const {
    return at(key).template get<T>();
  }

 private:
  std::function<RawSnapshot()> _source;
  std::string _name;
};

class EdgeConfig {
 public:
  // Builds the record from the operator file (default: the installation's
  // operator file, created on the first run from the shipped defaults).
  explicit EdgeConfig(std::optional<std::string> config_path = std::nullopt);
  // The same for the installation at `paths` (tests and tools build one for a
  // temporary root). The file key is the one of that installation.
  EdgeConfig(const InstallPaths& paths, std::optional<std::string> config_path = std::nullopt);
  // A record over a given mapping, with no files behind it (tests, tools).
  static std::shared_ptr<EdgeConfig> from_json(ojson raw, std::string config_path = "<memory>");
  // The same for the installation at `paths` (its root serves project_path).
  static std::shared_ptr<EdgeConfig> from_json(ojson raw, const InstallPaths& paths,
                                               std::string config_path = "<memory>");

  // The live mapping: the current snapshot, never changed once published.
  RawSnapshot raw() const;
  // A function that returns the current snapshot (for objects that read
  // operator switches on every frame).
  std::function<RawSnapshot()> raw_source() const;
  // The live view of a top-level key; throws KeyError
  // "Config section missing: '<name>' not found in <operator file>".
  Section section(const std::string& name) const;
  // Copy, change, publish. Callers serialise writers (kiosk_config_lock).
  void update(const std::function<void(ojson&)>& change);
  // Writes the operator keys back to the operator file, encrypted.
  void save() const;
  // Copy, change, save the copy, then publish: a failed save (its error
  // passes to the caller) leaves the live settings as they were.
  void update_and_save(const std::function<void(ojson&)>& change);
  // project_root joined with `relative`; an absolute `relative` replaces the root.
  std::string project_path(const std::string& relative) const;
  const std::string& config_path() const { return _config_path; }
  const InstallPaths& install_paths() const { return _paths; }

 private:
  struct FromJson {};
  EdgeConfig(FromJson, ojson raw, const InstallPaths& paths, std::string config_path);
  void publish(ojson next);
  // Writes the operator keys of `snap` (the caller holds _write_mutex).
  void write_operator_file(const ojson& snap) const;
  const secure_json::FileKey& file_key() const;

  InstallPaths _paths;
  std::string _config_path;
  std::shared_ptr<SnapshotCell<ojson>> _raw;
  // Serialises writers, so two updates never lose each other's change and two
  // saves never write the temporary file at the same time.
  std::shared_ptr<std::mutex> _write_mutex;
  // The installation's file key, read when a file is first read or written.
  struct LazyKey {
    std::mutex mutex;
    std::optional<secure_json::FileKey> key;
  };
  std::shared_ptr<LazyKey> _key;
};

std::unique_ptr<EdgeConfig> load_config(std::optional<std::string> config_path = std::nullopt);
std::unique_ptr<EdgeConfig> load_config(const InstallPaths& paths,
                                        std::optional<std::string> config_path = std::nullopt);

// The file key of this process's installation: read once from the key file
// of the install paths (created on first use in a source checkout).
const secure_json::FileKey& process_file_key();

// The process-wide logging set-up from the record: the level named by
// diagnostics.log_level and the folder data/logs under the install root.
// KeyError when the section or key is missing, TypeError when the level is
// not a string, both naming diagnostics.log_level.
void configure_logging(const EdgeConfig& cfg);

// Dotted-path helpers ("auth.remote_enabled").
const ojson& read_path(const ojson& cfg, const std::string& path);
bool has_path(const ojson& cfg, const std::string& path);
// `config_file`, when given, is named in the error as the file to fix.
void write_path(ojson& cfg, const std::string& path, const ojson& value,
                 const std::string& config_file = {});

extern const std::vector<std::string> TUNING_KEYS;
extern const std::vector<std::string> KEYS_ADDED_AFTER_SHIP;

}  // namespace edge
