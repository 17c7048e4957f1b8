/*
 * Reads the version record and the update public key from a config folder, orders dotted version
 * texts, and checks detached Ed25519 signatures against that key. The overloads without a folder
 * use version_config_dir(), which is worked out once. The key file is read again for each
 * signature check, so a changed file counts from the next call.
 */
#include "edge/core/version.h"

#include <sodium.h>

#include <cctype>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "edge/core/atomic_file.h"
#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "edge/core/text.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWhitespace = " \t\r\n\v\f";

// The result is a view into `s`, so the text behind `s` must outlive it.
std::string_view trim(std::string_view s) {
  auto a = s.find_first_not_of(kWhitespace);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(kWhitespace);
  return s.substr(a, b - a + 1);
}

// One integer part of a version: sign and digits, with the leading zeros
// dropped so that parts compare by value.
struct VersionPart {
  bool negative = false;
  // Kept as text, so a part of any length is compared without overflow.
  std::string digits;
};

// "007" gives "7" and "-0" gives a plain "0", so equal values have one form. An empty part, a lone
// sign or "1a" throws, and the message quotes the part untrimmed.
VersionPart parse_part(const std::string& part) {
  std::string_view s = trim(part);
  VersionPart v;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    v.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool ok = !s.empty();
  for (char c : s) ok = ok && std::isdigit(static_cast<unsigned char>(c));
  if (!ok) throw ValueError("invalid literal for int() with base 10: " + py_repr(part));
  size_t nz = s.find_first_not_of('0');
  v.digits = nz == std::string_view::npos ? "0" : std::string(s.substr(nz));
  if (v.digits == "0") v.negative = false;
  return v;
}

std::vector<VersionPart> parse_version(const std::string& text) {
  std::vector<VersionPart> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    // At the last part `dot` is npos, and the count is still large enough to take the rest. An
    // empty text yields one empty part, so "", "1." and "1..2" all throw in parse_part().
    parts.push_back(parse_part(text.substr(start, dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// <0, 0, >0 as a is lower, equal or higher than b.
int compare_part(const VersionPart& a, const VersionPart& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  // With no leading zeros, more digits means a larger value: "10" beats "9" by length, where a
  // plain text comparison would put "9" first. For negative parts the result is turned round, so
  // -10 is below -9.
  int mag = a.digits.size() != b.digits.size() ? (a.digits.size() < b.digits.size() ? -1 : 1)
                                               : a.digits.compare(b.digits);
  mag = mag < 0 ? -1 : (mag > 0 ? 1 : 0);
  return a.negative ? -mag : mag;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a shipped file; `missing` and the path when it is not there.
std::string read_shipped(const fs::path& file, const std::string& missing) {
  std::error_code ec;
  // With an error code, exists() returns false instead of throwing, so a path that cannot be
  // examined is reported as not found too.
  if (!fs::exists(file, ec)) {
    throw FileError(missing + file.string(),
                    std::make_error_code(std::errc::no_such_file_or_directory), file.string());
  }
  return read_bytes(file);
}

void ensure_sodium() {
  // The static runs sodium_init() once, even with several threads calling, and keeps its result,
  // so a failure throws on later calls as well. A result of 1 means already initialised and is
  // accepted.
  static const int ready = sodium_init();
  if (ready < 0) throw RuntimeError("libsodium could not be initialised");
}

}  // namespace

const fs::path& version_config_dir() {
  static const fs::path dir = [] {
    fs::path d = paths().project_root / "edge" / "config";
    std::error_code ec;
    // If the path cannot be resolved, the unresolved one is used.
    fs::path resolved = fs::weakly_canonical(d, ec);
    return ec ? d : resolved;
  }();
  return dir;
}

ojson get_version(const fs::path& config_dir) {
  fs::path file = config_dir / "version.json";
  return parse_json(read_shipped(file, "Version file not found: "), file.string());
}

ojson get_version() { return get_version(version_config_dir()); }

// True only when `latest` is strictly higher: "1.10" against "1.9" is decided by 10 over 9. Both
// texts are parsed first, so a malformed one throws even where the first part would settle it.
bool compare_versions(const std::string& latest, const std::string& current) {
  std::vector<VersionPart> a = parse_version(latest);
  std::vector<VersionPart> b = parse_version(current);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int c = compare_part(a[i], b[i]);
    if (c != 0) return c > 0;
  }
  // When all shared parts are equal, the longer version is higher: "1.2.0" counts as above "1.2".
  return a.size() > b.size();
}

UpdatePublicKey get_update_public_key(const fs::path& config_dir) {
  std::string content =
      read_shipped(config_dir / "update_pubkey.pem", "Update public key not found: ");
  std::string_view hex = trim(content);
  // An even length is what makes `hex[i + 1]` valid in the loop. An empty file passes here and
  // fails the 32-byte check with a count of 0.
  if (hex.size() % 2) throw ValueError("Update public key: odd number of hexadecimal digits");
  std::vector<std::uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]);
    int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) throw ValueError("Update public key: non-hexadecimal digit found");
    // The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (bytes.size() != 32) {
    throw ValueError("The update public key must be exactly 32 bytes long, not " +
                     std::to_string(bytes.size()));
  }
  UpdatePublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

UpdatePublicKey get_update_public_key() { return get_update_public_key(version_config_dir()); }

// False means only that the signature does not match; a missing or malformed key, or a signature
// of the wrong length, throws.
bool verify_signature(std::string_view data, std::string_view signature,
                      const fs::path& config_dir) {
  UpdatePublicKey key = get_update_public_key(config_dir);
  // libsodium is given no signature length and reads crypto_sign_BYTES bytes from the pointer, so
  // a shorter text must be stopped here.
  if (signature.size() != crypto_sign_BYTES) {
    throw ValueError("The signature must be exactly 64 bytes long, not " +
                     std::to_string(signature.size()));
  }
  ensure_sodium();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key.bytes.data()) == 0;
}

bool verify_signature(std::string_view data, std::string_view signature) {
  return verify_signature(data, signature, version_config_dir());
}

}  // namespace edge
