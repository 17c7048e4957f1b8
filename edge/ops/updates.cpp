/*
 * Answers which version is installed, fetches and checks an offered update, and hands over to the
 * updater program. A download claims its version under the mutex, then download_checked streams
 * the package and its signature into two PartFile objects and renames them after the digest and
 * the signature have passed. An apply finds the installer again through the same installer_path,
 * starts a temporary copy of the updater and only then requests the shutdown. Refusals are
 * returned as a JsonReply with a status; a std::exception that reaches the top of either request
 * is logged and answered with 500.
 */
#include "edge/ops/updates.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/portable.h"
#include "edge/core/secure_json.h"
#include "edge/core/text.h"
#include "edge/core/utf8_path.h"
#include "edge/core/version.h"
#include "edge/ops/http_client.h"
#include "process/run.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto logger = get_logger("edge.updates");
  return logger;
}

JsonReply failure(int status, const std::string& error) {
  return {status, ojson{{"ok", false}, {"error", error}}};
}

JsonReply missing_field(const std::string& name) {
  return failure(400, "Missing field: '" + name + "'");
}

// A version becomes part of one file name: no folder, no drive, no stream.
bool version_is_refused(const std::string& version) {
  return version.find_first_of("/\\:") != std::string::npos;
}

JsonReply refused_version(const std::string& version) {
  return failure(400, "Refused version " + py_repr(version) +
                          ": a version must not contain a slash, a backslash or a colon");
}

// The request's object: ValueError for text that is not JSON, TypeError for
// JSON that is not an object.
ojson parse_object(const std::string& body_text, const char* what) {
  ojson body = parse_json(body_text, what);
  if (!body.is_object()) throw TypeError(std::string(what) + " must be a JSON object");
  return body;
}

// The callers test for the name first, so that a missing field gets its own 400 answer; a value
// that is present but not text, such as the number 12, throws instead.
std::string text_field(const ojson& body, const std::string& name) {
  const ojson& v = body.at(name);
  if (!v.is_string()) throw TypeError(name + " must be text, found " + v.dump());
  return v.get<std::string>();
}

// A download under <final>.part: opened at the first byte, renamed to its
// final name only by `keep`, removed by `discard`.
class PartFile {
 public:
  explicit PartFile(fs::path final_path)
      : _final(std::move(final_path)), _part(_final.string() + ".part") {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Closes a handle left open when an exception unwinds the request. Renaming and deleting belong
  // to `keep` and `discard`.
  ~PartFile() { close(); }

  bool started() const { return _started; }
  const fs::path& part() const { return _part; }

  void write(std::string_view chunk) {
    open();
    // A short count means the chunk was not fully taken, a full disk for instance. Throwing from
    // here carries the failure out through the transfer's callback.
    if (std::fwrite(chunk.data(), 1, chunk.size(), _file) != chunk.size()) {
      throw FileError("Cannot write " + _part.string() + ": " + std::strerror(errno),
                      std::error_code(errno, std::generic_category()), _part.string());
    }
  }
  // Ends the body (an empty body still makes an empty file).
  void finish() {
    open();
    // Buffered bytes may reach the disk only now, so a write error can first show in this result.
    // The handle is cleared before the check because fclose may not be called twice on it, even
    // after a failure.
    int rc = std::fclose(_file);
    _file = nullptr;
    if (rc != 0) {
      throw FileError("Cannot write " + _part.string() + ": " + std::strerror(errno),
                      std::error_code(errno, std::generic_category()), _part.string());
    }
  }
  // To be called after `finish`, when the data is flushed and the handle closed. A rename that
  // fails throws and leaves the final name to the caller.
  void keep() { fs::rename(_part, _final); }
  void discard() {
    // Closing comes first because Windows does not delete a file that is held open this way.
    close();
    // The error code keeps the removal from throwing, since this runs inside catch handlers. It
    // also makes a second call, or one after `keep`, harmless: the .part name is simply gone. If
    // nothing was ever opened, no file is touched.
    std::error_code ec;
    if (_started) fs::remove(_part, ec);
  }

 private:
  void open() {
    if (_file) return;
    // A chunk arriving after `finish` would open the file again with "wb" and cut the completed
    // download to nothing, so a second opening is an error.
    if (_started) throw FileError("Cannot reopen " + _part.string());
    _started = true;
    _file = std::fopen(_part.string().c_str(), "wb");
    if (!_file) {
      throw FileError("Cannot create " + _part.string() + ": " + std::strerror(errno),
                      std::error_code(errno, std::generic_category()), _part.string());
    }
  }
  void close() {
    if (_file) std::fclose(_file);
    _file = nullptr;
  }

  // The order matters: members are initialised as declared, and _part is built from _final.
  fs::path _final, _part;
  std::FILE* _file = nullptr;
  bool _started = false;
};

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 failed");
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, then low half: the byte 0x4f becomes "4" and then "f". The digits are lower
    // case, which the comparison in download_checked depends on.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

UpdateService::UpdateService(UpdatePaths paths, std::function<std::string()> device_id,
                             DownloadLimits limits)
    : _paths(std::move(paths)), _device_id(std::move(device_id)), _limits(limits) {}

fs::path UpdateService::installer_path(const std::string& version) const {
  ojson record = get_version(_paths.config_dir);
  if (!record.is_object() || !record.contains("software_id")) throw KeyError("software_id");
  const ojson& id = record["software_id"];
  // An identifier stored as a number is accepted through its JSON text, so 42 gives "42". Calling
  // dump on a string would put quotation marks into the file name.
  std::string software_id = id.is_string() ? id.get<std::string>() : id.dump();
  return updates_dir() / (software_id + "-" + version + "-Setup.exe");
}

fs::path UpdateService::updater_path() const {
  return _paths.install_dir / process::executable_name("QuillmoteUpdater");
}

ojson UpdateService::version_answer() const {
  ojson record = get_version(_paths.config_dir);
  ojson answer{{"ok", true}};
  for (const char* key : {"version", "software_id", "build_date", "channel"}) {
    // These reads stand outside the try block on purpose: a record without one of the four keys
    // has no usable answer, so the exception goes to the caller.
    answer[key] = record.at(key);
  }
  // An identifier that cannot be read (no dmidecode, no sudoers entry) must
  // not hide the version: the Status page and a second start's holder check
  // read this answer.
  try {
    answer["device_id"] = _device_id();
  } catch (const std::exception& e) {
    answer["device_id"] = nullptr;
    answer["device_id_error"] = e.what();
  }
  return answer;
}

JsonReply UpdateService::download(const std::string& body_text) {
  try {
    ojson body = parse_object(body_text, "The update offer");
    for (const char* name : {"download_url", "download_url_sig", "sha256", "version"}) {
      if (!body.contains(name)) return missing_field(name);
    }
    std::string url = text_field(body, "download_url");
    std::string sig_url = text_field(body, "download_url_sig");
    std::string sha256 = text_field(body, "sha256");
    std::string version = text_field(body, "version");
    if (version_is_refused(version)) return refused_version(version);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // insert reports false when the version is already in the set. Two downloads of one version
      // would write to the same .part files; different versions may run side by side. The lock
      // covers only the set, not the transfer.
      if (!_in_flight.insert(version).second) {
        return failure(409, "A download of v" + version + " is already running");
      }
    }
    // Frees the version on every way out of the transfer, exceptions included. It is created after
    // the claim succeeded, so the request answered with 409 never erases the mark of the download
    // that is still running.
    struct Release {
      UpdateService* self;
      std::string version;
      ~Release() {
        std::lock_guard<std::mutex> lock(self->_mutex);
        self->_in_flight.erase(version);
      }
    } release{this, version};
    return download_checked(url, sig_url, sha256, version);
  } catch (const std::exception& e) {
    log()->error("Download failed: {}", e.what());
    return failure(500, e.what());
  }
}

JsonReply UpdateService::download_checked(const std::string& url, const std::string& sig_url,
                                          const std::string& sha256, const std::string& version) {
  fs::path installer;
  try {
    installer = installer_path(version);
  } catch (const KeyError& e) {
    return missing_field(e.what());
  }
  fs::create_directories(updates_dir());
  log()->info("Downloading update package v{}...", version);
  PartFile package(installer);
  PartFile signature(fs::path(installer.string() + ".sig"));
  try {
    // Held in an optional so that the client can be destroyed by the reset below, before the
    // package is read and checked.
    std::optional<HttpClient> client(std::in_place);
    long status =
        client->get(url, _limits.installer, [&](std::string_view chunk) { package.write(chunk); });
    if (status != 200)
      return failure(502, "Package download failed: HTTP " + std::to_string(status));
    package.finish();
    status = client->get(sig_url, _limits.signature,
                         [&](std::string_view chunk) { signature.write(chunk); });
    if (status != 200) {
      package.discard();
      return failure(502, "Signature download failed: HTTP " + std::to_string(status));
    }
    signature.finish();
    client.reset();

    // The whole package is loaded into memory, and the digest and the signature check both work on
    // this one buffer.
    std::string data = secure_json::read_bytes(package.part());
    std::string computed = sha256_hex(data);
    // An exact text comparison: an offer that writes its digest in upper-case digits is refused
    // even if the value is the same.
    if (computed != sha256) {
      package.discard();
      signature.discard();
      log()->error("SHA-256 mismatch: expected {}, got {}", sha256, computed);
      return failure(400, "SHA-256 mismatch: expected " + sha256 + ", got " + computed);
    }
    std::string sig = secure_json::read_bytes(signature.part());
    if (!verify_signature(data, sig, _paths.config_dir)) {
      package.discard();
      signature.discard();
      log()->error("Ed25519 signature verification failed for v{}", version);
      return failure(400, "Package signature verification failed \u2014 update rejected");
    }
    // The signature first: an installer under its final name always has its
    // verified signature beside it.
    signature.keep();
    try {
      package.keep();
    } catch (...) {
      std::error_code ec;
      // The signature already has its final name here, so discard, which knows only the .part
      // name, would not remove it. The original exception is then passed on to the outer handler.
      fs::remove(installer.string() + ".sig", ec);
      throw;
    }
    auto size = static_cast<long long>(data.size());
    log()->info("Update v{} downloaded and verified ({} bytes, SHA-256 + Ed25519 OK)", version,
                size);
    return {200, ojson{{"ok", true},
                       {"version", version},
                       {"size", size},
                       {"sha256_verified", true},
                       {"signature_verified", true}}};
  } catch (const TransferError& e) {
    package.discard();
    signature.discard();
    // A transport failure is the remote side's or the network's and is answered with 502. Other
    // kinds are rethrown after the cleanup and become the 500 of `download`.
    if (e.kind() == TransferError::Kind::transport) {
      return failure(502, std::string("Download error: ") + e.what());
    }
    throw;
  } catch (...) {
    package.discard();
    signature.discard();
    throw;
  }
}

JsonReply UpdateService::apply(const std::string& body_text,
                               const std::function<void()>& request_shutdown) {
  try {
    ojson body = parse_object(body_text, "The apply request");
    if (!body.contains("version")) return missing_field("version");
    std::string version = text_field(body, "version");
    if (version_is_refused(version)) return refused_version(version);
    fs::path installer;
    try {
      installer = installer_path(version);
    } catch (const KeyError& e) {
      return missing_field(e.what());
    }
    std::error_code ec;
    // With an error code, exists returns false instead of throwing, so a path that cannot be
    // examined is answered like a missing one.
    if (!fs::exists(installer, ec)) {
      return failure(404, "Update installer not found: " + installer.filename().string());
    }
    fs::path updater = updater_path();
    if (!fs::exists(updater, ec)) {
      return failure(500, "Updater is missing from the install: " + updater.filename().string());
    }
    // The updater runs from this copy, so the file in the install folder is not the one being
    // executed during the update. A copy left by an earlier update is overwritten.
    fs::path copy = _paths.temp_dir / updater.filename();
    fs::copy_file(updater, copy, fs::copy_options::overwrite_existing);
    // Gives the copy the original's modification time, which copy_file does not promise to carry
    // over.
    fs::last_write_time(copy, fs::last_write_time(updater));
    ojson record = get_version(_paths.config_dir);
    // Read before the launch: a record without a version throws here, while no updater has been
    // started and the program can stay up.
    const ojson& from = record.at("version");
    std::string from_version = from.is_string() ? from.get<std::string>() : from.dump();
    log()->info("Launching the updater for v{}, server will exit...", version);
    // --wait-for carries this process's own id, the one the updater has to see end. Both version
    // options are passed as text.
    process::spawn_detached({utf8_path(copy), "--installer", utf8_path(installer), "--wait-for",
                             std::to_string(current_process_id()), "--app",
                             utf8_path(_paths.install_dir / process::executable_name("Quillmote")),
                             "--data-dir", utf8_path(_paths.install_dir / "data"), "--from-version",
                             from_version, "--to-version", version},
                            _paths.temp_dir);
    // Reached only if the launch did not throw; otherwise the program would stop with nobody to
    // restart it. The reply is built after this call, so the callback has to return rather than
    // end the process itself.
    request_shutdown();
    return {200, ojson{{"ok", true},
                       {"message", "Applying update v" + version + ". Server will restart."}}};
  } catch (const std::exception& e) {
    log()->error("Apply failed: {}", e.what());
    return failure(500, e.what());
  }
}

}  // namespace edge
