// Encrypted JSON files: the settings and tuning files that stay unreadable on
// disk in an installation.
//
// A file is either plain JSON or the 7 bytes "QMENC1\n" followed by a Fernet
// token of the JSON text. Readers take both forms; writers always encrypt.
// One file key of the installation serves every file; it lives in a key file
// outside the encrypted files and outside the source tree, and is never logged.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "edge/core/atomic_file.h"
#include "edge/core/json_io.h"

namespace edge::secure_json {

inline constexpr std::string_view MAGIC{"QMENC1\n", 7};

// The environment variable that names the key file of the installation.
inline constexpr const char* kKeyPathEnv = "QUILLMOTE_FILE_KEY";

// A Fernet key: 16 bytes signing key, 16 bytes encryption key.
class FileKey {
 public:
  // Parses the 44-character URL-safe base64 text of a Fernet key (white space
  // around it is ignored); throws ValueError without repeating the text.
  static FileKey from_text(std::string_view text);
  // A fresh key from the OS random source.
  static FileKey generate();
  // The URL-safe base64 text of the key.
  std::string text() const;

  const std::array<std::uint8_t, 16>& signing() const { return _signing; }
  const std::array<std::uint8_t, 16>& encryption() const { return _encryption; }

 private:
  std::array<std::uint8_t, 16> _signing{};
  std::array<std::uint8_t, 16> _encryption{};
};

// Where the file key of the installation at `root` is kept: the path named by
// QUILLMOTE_FILE_KEY when it is set and not empty, else
// <root>/data/config/file.key.
std::filesystem::path key_path(const std::filesystem::path& root);

// Reads the key file; when it is missing and `may_create` is true (a source
// checkout) creates it with a fresh key, readable by the owner only.
// Throws FileError when the file is missing and may not be created, or cannot
// be read or written; ValueError when it does not hold a key.
FileKey read_key_file(const std::filesystem::path& path, bool may_create);

// The key of the installation at `root`: its key file, created on first use
// when `compiled` is false (a source checkout).
FileKey installation_key(const std::filesystem::path& root, bool compiled);

// Fernet tokens (URL-safe base64 text).
std::string fernet_encrypt(std::string_view plaintext, const FileKey& key);
std::string fernet_encrypt(std::string_view plaintext, const FileKey& key, std::uint64_t timestamp,
                           const std::array<std::uint8_t, 16>& iv);
// The plaintext, or nothing when the token does not decode or verify.
std::optional<std::string> fernet_decrypt(std::string_view token, const FileKey& key);

// True when the file's first 7 bytes are the magic. FileError when the file
// cannot be opened.
bool is_encrypted(const std::filesystem::path& path);

// The JSON bytes of a file in either form: a plain file's bytes, or the
// decrypted token. ValueError "<path> is encrypted with a different key ..."
// when the token does not verify.
std::string plaintext(const std::filesystem::path& path, const FileKey& key);

// The parsed value of a file in either form. FileError when the file cannot
// be read; ValueError "<path> is encrypted with a different key ..." when the
// token does not verify; ValueError when the text is not JSON.
ojson load(const std::filesystem::path& path, const FileKey& key);

// The plaintext a save encrypts: indent 2, ASCII only, one final line feed.
std::string file_text(const ojson& obj);

// Writes `obj` encrypted, replacing the file through <file>.tmp and a rename,
// so the old content stays whole until the new one is complete. The folder
// must exist. ValueError "<path> was not written: <key path> ..." (nothing
// opened) for a value JSON cannot hold: a number that is not finite, text
// that is not valid UTF-8.
void save(const std::filesystem::path& path, const ojson& obj, const FileKey& key);

// Turns a plain JSON file into the encrypted form in place, the plaintext being
// the file's bytes unchanged. False (file untouched) when it is already
// encrypted; ValueError (file untouched) when it is not JSON.
bool encrypt_file(const std::filesystem::path& path, const FileKey& key);

// Whole-file reads and replacements live in atomic_file.h (the updater uses
// them without the cryptography); their names stay here for the readers and
// writers of encrypted and plain files alike.
using edge::read_bytes;
using edge::write_bytes_atomic;

// Parses JSON bytes in UTF-8 (a leading byte-order mark allowed), UTF-16 or
// UTF-32, recognised from the first bytes. `what` names the source in errors.
ojson parse_json_bytes(std::string_view bytes, const std::string& what);

}  // namespace edge::secure_json
