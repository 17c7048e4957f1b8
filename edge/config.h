// The settings record and the install paths.
//
// The live merged settings are one immutable snapshot published atomically:
// readers on any thread take the current snapshot and see a whole state;
// writers copy it, change the copy and publish it (`update`), then `save`.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edge/json_io.h"

namespace edge {

using RawSnapshot = std::shared_ptr<const ojson>;

// Install root and per-user folders, fixed once at program start.
struct InstallPaths {
  std::filesystem::path PROJECT_ROOT;
  bool _COMPILED = false;
  std::filesystem::path USER_ROOT, USER_CONTENT, USER_THEMES, USER_INTRO, RTMW_PACKAGES,
      DOWNLOADED_MODELS, USER_DEFAULTS;
  std::optional<std::filesystem::path> SHELL_EXE, SHELL_CACHE;
  std::filesystem::path _PERSISTENT_CONFIG, _CODE_CONFIG, _TUNING_CONFIG;
};

// The paths of this process (computed on first use; sets TORCH_HOME once).
const InstallPaths& paths();

// Computes the paths for an install root without touching the process
// (for tests and tools).
InstallPaths compute_paths(const std::filesystem::path& project_root, bool compiled, bool is_linux,
                           bool is_windows, const std::filesystem::path& home);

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
  // A record over a given mapping, with no files behind it (tests, tools).
  static std::shared_ptr<EdgeConfig> from_json(ojson raw, std::string config_path = "<memory>");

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
  std::string project_path(const std::string& relative) const;
  const std::string& config_path() const { return _config_path; }

 private:
  struct FromJson {};
  EdgeConfig(FromJson, ojson raw, std::string config_path);
  void publish(ojson next);

  std::string _config_path;
  std::shared_ptr<std::atomic<RawSnapshot>> _raw;
};

std::unique_ptr<EdgeConfig> load_config(std::optional<std::string> config_path = std::nullopt);

// Dotted-path helpers ("auth.remote_enabled").
const ojson& _read_path(const ojson& cfg, const std::string& path);
bool _has_path(const ojson& cfg, const std::string& path);
void _write_path(ojson& cfg, const std::string& path, const ojson& value);

extern const std::vector<std::string> _TUNING_KEYS;
extern const std::vector<std::string> _KEYS_ADDED_AFTER_SHIP;

}  // namespace edge
