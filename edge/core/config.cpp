#include "edge/core/config.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"

#ifndef QM_COMPILED
#define QM_COMPILED 0
#endif

namespace edge {

namespace fs = std::filesystem;

const std::vector<std::string> TUNING_KEYS = {
    "body_3d",
    "body_detection",
    "bone_solve",
    "broadcast",
    "camera_intrinsics",
    "camera_setup",
    "click",
    "cursor",
    "diagnostics",
    "face",
    "gesture",
    "hand_follow",
    "intro_fade_ms",
    "lighting_brightness_threshold",
    "pipeline",
    "pose_gate",
    "ptz",
    "recording",
    "roi",
    "rtmw",
    "remote_login",
    "browser",
    "operator_api",
};

const std::vector<std::string> KEYS_ADDED_AFTER_SHIP = {
    "output",
    "public_display_monitor",
    "public_display_resolution",
    "public_display_mode",
    "public_display_window_size",
    "ptz_default_zoom",
    "ptz_auto_framing",
    "ptz_framing_size",
    "ptz_vertical_position",
    "body_hand_landmarks_enabled",
    "cursor_scale",
    "auth.remote_enabled",
    "dashboard_window",
    "body_face_landmarks_enabled",
    "output.spout_enabled",
    "output.spout_size",
    "output.spout_fps",
    "body_backend",
};

namespace {

bool is_tuning_key(const std::string& key) {
  return std::find(TUNING_KEYS.begin(), TUNING_KEYS.end(), key) != TUNING_KEYS.end();
}

// A path as the operating system writes it.
std::string os_path(const fs::path& p) { return fs::path(p).make_preferred().string(); }

// ['a', 'b']
std::string key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(keys[i]);
  }
  return out + "]";
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The OS error in the form "[Errno 2] No such file or directory: '<path>'".
FileError os_error(const std::error_code& ec, const fs::path& path) {
  return FileError(
      "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + os_path(path) + "'",
      ec, path.string());
}

FileError not_found(const std::string& message, const fs::path& path) {
  return FileError(message, std::make_error_code(std::errc::no_such_file_or_directory),
                   path.string());
}

fs::path executable_dir() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf).parent_path();
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
#endif
}

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

// The first-run copy: the shipped bytes unchanged, with the source's
// modification time and permission bits, put in place by one rename.
void copy_shipped_defaults(const fs::path& from, const fs::path& to) {
  fs::path tmp = to;
  tmp += ".tmp";
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  fs::file_status status;
  fs::file_time_type mtime;
  if (!ec) status = fs::status(from, ec);
  if (!ec) fs::permissions(tmp, status.permissions(), ec);
  if (!ec) mtime = fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(tmp, mtime, ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw os_error(ec, to);
  }
}

}  // namespace

InstallPaths compute_paths(const fs::path& project_root, bool compiled, bool is_linux,
                           bool is_windows, const fs::path& home) {
  InstallPaths p;
  p.project_root = project_root;
  p.compiled = compiled;
  bool per_user = compiled && !is_linux;
  if (per_user) {
    p.user_root = home / "Documents" / "Quillmote";
    p.user_content = p.user_root / "Content";
    p.user_themes = p.user_root / "Themes";
    p.user_intro = p.user_root / "Intro Videos";
  } else {
    p.user_root = project_root;
    p.user_content = project_root / "content" / "pages";
    p.user_themes = project_root / "data" / "themes";
    p.user_intro = project_root / "data" / "intro";
  }
  p.rtmw_packages = p.user_root / "RTMW";
  p.downloaded_models = p.user_root / "models";
  if (is_windows) {
    p.shell_exe = compiled ? project_root / "shell" / "quillmote-shell.exe"
                           : project_root / "build" / "shell" / "quillmote-shell.exe";
    p.shell_cache = project_root / "data" / "shell_cache";
  }
  p.user_defaults = project_root / "defaults";
  p.persistent_config = project_root / "data" / "config" / "edge_settings.json";
  p.code_config = project_root / "edge" / "config" / "edge_settings.json";
  p.tuning_config = project_root / "edge" / "config" / "tuning.json";
  return p;
}

const InstallPaths& paths() {
  static const InstallPaths p = [] {
    bool compiled = QM_COMPILED != 0;
#ifdef _WIN32
    const bool is_linux = false, is_windows = true;
    const char* home_env = std::getenv("USERPROFILE");
#else
    const bool is_linux =
#ifdef __linux__
        true;
#else
        false;
#endif
    const bool is_windows = false;
    const char* home_env = std::getenv("HOME");
#endif
    fs::path root = compiled ? executable_dir() : fs::path(QM_SOURCE_DIR);
    InstallPaths computed =
        compute_paths(root, compiled, is_linux, is_windows, home_env ? home_env : "");
    apply_torch_home(computed);
    return computed;
  }();
  return p;
}

const secure_json::FileKey& process_file_key() {
  static const secure_json::FileKey key =
      secure_json::installation_key(paths().project_root, paths().compiled);
  return key;
}

void configure_logging(const EdgeConfig& cfg) {
  const SettingsReader diagnostics(cfg.section("diagnostics").get(), "diagnostics");
  configure_logging(diagnostics.text("log_level"), cfg.project_path("data/logs"));
}

void apply_torch_home(const InstallPaths& p) {
  set_env("TORCH_HOME", os_path(p.downloaded_models / "rtmw"));
}

// --- dotted paths ---

const ojson& read_path(const ojson& cfg, const std::string& path) {
  const ojson* node = &cfg;
  for (const std::string& part : split_path(path)) {
    if (!node->is_object()) {
      throw TypeError(std::string("'") + node->type_name() + "' object is not subscriptable");
    }
    auto it = node->find(part);
    if (it == node->end()) throw KeyError(part);
    node = &*it;
  }
  return *node;
}

bool has_path(const ojson& cfg, const std::string& path) {
  try {
    read_path(cfg, path);
    return true;
  } catch (const KeyError&) {
    return false;
  } catch (const TypeError&) {
    return false;
  }
}

void write_path(ojson& cfg, const std::string& path, const ojson& value,
                 const std::string& config_file) {
  std::vector<std::string> parts = split_path(path);
  ojson* node = &cfg;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = node->find(parts[i]);
    if (it == node->end() || !it->is_object()) {
      // A reinstall never touches the operator file, so the message names it.
      std::string where = config_file.empty() ? "the existing config" : os_path(config_file);
      throw KeyError("Cannot seed '" + path + "': section '" + parts[i] + "' is missing from " +
                     where +
                     ". Restore that section in the file, or remove the file to start again "
                     "from the shipped defaults (its operator settings are then lost).");
    }
    node = &*it;
  }
  (*node)[parts.back()] = value;
}

// --- Section ---

Section::Section(std::function<RawSnapshot()> source, std::string name)
    : _source(std::move(source)), _name(std::move(name)) {}

ojson Section::get() const {
  RawSnapshot snap = _source();
  auto it = snap->find(_name);
  if (it == snap->end()) throw KeyError(_name);
  return *it;
}

ojson Section::at(const std::string& key) const {
  RawSnapshot snap = _source();
  auto it = snap->find(_name);
  if (it == snap->end()) throw KeyError(_name);
  if (!it->is_object()) {
    throw TypeError(_name + " is not a section (" + it->type_name() + ")");
  }
  auto kt = it->find(key);
  if (kt == it->end()) throw KeyError(key);
  return *kt;
}

bool Section::contains(const std::string& key) const {
  RawSnapshot snap = _source();
  auto it = snap->find(_name);
  return it != snap->end() && it->is_object() && it->contains(key);
}

// --- EdgeConfig ---

EdgeConfig::EdgeConfig(std::optional<std::string> config_path)
    : EdgeConfig(paths(), std::move(config_path)) {}

EdgeConfig::EdgeConfig(const InstallPaths& p, std::optional<std::string> config_path)
    : _paths(p),
      _raw(std::make_shared<SnapshotCell<ojson>>()),
      _write_mutex(std::make_shared<std::mutex>()),
      _key(std::make_shared<LazyKey>()) {
  auto log = get_logger("edge.config");
  std::error_code ec;
  if (!config_path) {
    bool have_operator = fs::exists(p.persistent_config, ec);
    bool have_shipped = fs::exists(p.code_config, ec);
    if (!have_operator && !have_shipped) {
      throw not_found("No config to start from.\nExpected the shipped defaults at " +
                          os_path(p.code_config) + "\nand no existing config at " +
                          os_path(p.persistent_config) +
                          ".\nThe install is incomplete; reinstall to fix it.",
                      p.code_config);
    }
    if (!have_operator) {
      fs::create_directories(p.persistent_config.parent_path(), ec);
      if (ec) throw os_error(ec, p.persistent_config.parent_path());
      copy_shipped_defaults(p.code_config, p.persistent_config);
      log->info("First run: created {} from the shipped defaults", os_path(p.persistent_config));
    }
    config_path = os_path(p.persistent_config);
  }
  if (!fs::exists(*config_path, ec)) {
    throw not_found("Edge config not found: " + *config_path, *config_path);
  }
  _config_path = *config_path;
  ojson raw = secure_json::load(_config_path, file_key());
  if (!raw.is_object()) {
    throw TypeError(_config_path + " does not hold a JSON object");
  }
  bool migrated = false;

  std::vector<std::string> stale;
  for (const auto& item : raw.items()) {
    if (is_tuning_key(item.key())) stale.push_back(item.key());
  }
  std::sort(stale.begin(), stale.end());
  if (!stale.empty()) {
    for (const auto& k : stale) raw.erase(k);
    log->info(
        "Config migration: {} moved to the shipped tuning file (edge/config/tuning.json); "
        "removed from the operator config",
        key_list(stale));
    migrated = true;
  }

  std::vector<std::string> missing;
  for (const auto& path : KEYS_ADDED_AFTER_SHIP) {
    if (!has_path(raw, path)) missing.push_back(path);
  }
  if (!missing.empty()) {
    if (!fs::exists(p.code_config, ec)) {
      throw not_found("Config at " + _config_path + " is missing new key(s) " + key_list(missing) +
                          " and the shipped defaults at " + os_path(p.code_config) +
                          " are absent. The install is incomplete; reinstall to fix it.",
                      p.code_config);
    }
    ojson defaults = secure_json::load(p.code_config, file_key());
    for (const auto& path : missing) {
      write_path(raw, path, read_path(defaults, path), _config_path);
    }
    log->info("Config migration: seeded new key(s) {} from the shipped defaults",
              key_list(missing));
    migrated = true;
  }

  publish(std::move(raw));
  if (migrated) save();

  if (!fs::exists(p.tuning_config, ec)) {
    throw not_found("Factory tuning file not found: " + os_path(p.tuning_config) +
                        "\nThe install is incomplete; reinstall to fix it.",
                    p.tuning_config);
  }
  ojson tuning = secure_json::load(p.tuning_config, file_key());
  if (!tuning.is_object()) {
    throw TypeError(os_path(p.tuning_config) + " does not hold a JSON object");
  }
  std::vector<std::string> extra;
  for (const auto& item : tuning.items()) {
    if (!is_tuning_key(item.key())) extra.push_back(item.key());
  }
  std::sort(extra.begin(), extra.end());
  if (!extra.empty()) {
    throw KeyError(os_path(p.tuning_config) + " contains key(s) " + key_list(extra) +
                   " that are not in config._TUNING_KEYS. Add them to the list (they will be "
                   "excluded from the persistent operator file) or move them to the operator "
                   "defaults.");
  }
  ojson merged = *this->raw();
  for (auto& item : tuning.items()) merged[item.key()] = std::move(item.value());
  publish(std::move(merged));
  log->info("Loaded edge config: operator {} + tuning {}", _config_path,
            p.tuning_config.filename().string());
}

EdgeConfig::EdgeConfig(FromJson, ojson raw, const InstallPaths& p, std::string config_path)
    : _paths(p),
      _config_path(std::move(config_path)),
      _raw(std::make_shared<SnapshotCell<ojson>>()),
      _write_mutex(std::make_shared<std::mutex>()),
      _key(std::make_shared<LazyKey>()) {
  publish(std::move(raw));
}

std::shared_ptr<EdgeConfig> EdgeConfig::from_json(ojson raw, std::string config_path) {
  return from_json(std::move(raw), paths(), std::move(config_path));
}

std::shared_ptr<EdgeConfig> EdgeConfig::from_json(ojson raw, const InstallPaths& p,
                                                  std::string config_path) {
  return std::shared_ptr<EdgeConfig>(
      new EdgeConfig(FromJson{}, std::move(raw), p, std::move(config_path)));
}

RawSnapshot EdgeConfig::raw() const { return _raw->load(); }

std::function<RawSnapshot()> EdgeConfig::raw_source() const {
  auto cell = _raw;
  return [cell] { return cell->load(); };
}

Section EdgeConfig::section(const std::string& name) const {
  RawSnapshot snap = raw();
  if (!snap->contains(name)) {
    throw KeyError("Config section missing: '" + name + "' not found in " + _config_path);
  }
  return Section(raw_source(), name);
}

void EdgeConfig::publish(ojson next) {
  _raw->store(std::make_shared<const ojson>(std::move(next)));
}

const secure_json::FileKey& EdgeConfig::file_key() const {
  std::lock_guard<std::mutex> lock(_key->mutex);
  if (!_key->key) {
    _key->key = secure_json::installation_key(_paths.project_root, _paths.compiled);
  }
  return *_key->key;
}

void EdgeConfig::update(const std::function<void(ojson&)>& change) {
  std::lock_guard<std::mutex> lock(*_write_mutex);
  ojson next = *raw();
  change(next);
  publish(std::move(next));
}

void EdgeConfig::save() const {
  std::lock_guard<std::mutex> lock(*_write_mutex);
  write_operator_file(*raw());
}

void EdgeConfig::update_and_save(const std::function<void(ojson&)>& change) {
  std::lock_guard<std::mutex> lock(*_write_mutex);
  ojson next = *raw();
  change(next);
  write_operator_file(next);
  publish(std::move(next));
}

void EdgeConfig::write_operator_file(const ojson& snap) const {
  ojson operator_keys = ojson::object();
  for (const auto& item : snap.items()) {
    if (!is_tuning_key(item.key())) operator_keys[item.key()] = item.value();
  }
  secure_json::save(_config_path, operator_keys, file_key());
  get_logger("edge.config")
      ->info("Saved edge config to {} ({} operator keys)", _config_path, operator_keys.size());
}

std::string EdgeConfig::project_path(const std::string& relative) const {
  return os_path(_paths.project_root / fs::path(relative));
}

std::unique_ptr<EdgeConfig> load_config(std::optional<std::string> config_path) {
  return std::make_unique<EdgeConfig>(std::move(config_path));
}

std::unique_ptr<EdgeConfig> load_config(const InstallPaths& p,
                                        std::optional<std::string> config_path) {
  return std::make_unique<EdgeConfig>(p, std::move(config_path));
}

}  // namespace edge
