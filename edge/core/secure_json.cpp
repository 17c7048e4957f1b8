/*
 * Stores JSON files as a marker followed by a Fernet token and reads them back, accepting files
 * without the marker as plain JSON. Saving dumps the object to text, encrypts and signs it, and
 * writes the file; loading checks the marker and the signature, decrypts, works out the text
 * encoding and parses. One FileKey carries the signing half and the encryption half through all
 * these steps. A token that does not decrypt is an empty optional, which plaintext() turns into an
 * error naming the path.
 */
#include "edge/core/secure_json.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "edge/core/errors.h"

namespace edge::secure_json {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kVersion = 0x80;
// 25 bytes: the IV starts at offset 9 and the ciphertext at 25.
constexpr size_t kHeader = 1 + 8 + 16;  // version, timestamp, IV
constexpr size_t kMac = 32;

using Bytes = std::vector<std::uint8_t>;

const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each three bytes become four characters, and a short last group is filled with "=". The 32 bytes
// of a file key make ten full groups and one of two bytes: 44 characters, the last one "=".
std::string b64url_encode(const std::uint8_t* data, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Gives -1 for a character outside the alphabet. That includes "=", which the decoder handles
// before it calls this.
int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict padded URL-safe base64; nothing on any malformed input.
std::optional<Bytes> b64url_decode(std::string_view s) {
  // Empty text passes and decodes to no bytes, so callers check the length themselves.
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        // A character after padding, as in "AB=C", makes the text malformed.
        if (pad) return std::nullopt;
        v[k] = b64url_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    unsigned w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    // One "=" leaves two bytes in the group, two leave one.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(const FileKey& key, const std::uint8_t* data, size_t n) {
  std::array<std::uint8_t, 32> mac{};
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), key.signing().data(), static_cast<int>(key.signing().size()), data, n,
            mac.data(), &len) ||
      len != mac.size()) {
    throw RuntimeError("HMAC-SHA256 failed");
  }
  return mac;
}

// Frees the context on each way out of aes_cbc, the throws included.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// AES-128-CBC with PKCS7 padding; nothing when decryption fails (bad padding).
std::optional<Bytes> aes_cbc(bool encrypt, const FileKey& key, const std::uint8_t* iv,
                             const std::uint8_t* data, size_t n) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw RuntimeError("EVP_CIPHER_CTX_new failed");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.encryption().data(), iv,
                        encrypt ? 1 : 0) != 1) {
    throw RuntimeError("AES-128-CBC set-up failed");
  }
  // Padding adds 1 to 16 bytes, so 16 spare ones are enough: 32 bytes of text become 48, and so do
  // 33.
  Bytes out(n + 16);
  int len1 = 0;
  int len2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len1, data, static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  // The last block goes behind the `len1` bytes already written. When decrypting, this is the call
  // that checks the padding.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len1, &len2) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(len1 + len2));
  return out;
}

// Does not check `cp`: the callers have already refused surrogates and values above 0x10FFFF.
// 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Little-endian units are walked from their last byte, so AC 20 reads as 0x20AC. The caller makes
// sure that `i + width` lies within `b`.
unsigned read_unit(std::string_view b, size_t i, size_t width, bool big_endian) {
  unsigned v = 0;
  for (size_t k = 0; k < width; ++k) {
    unsigned byte = static_cast<unsigned char>(b[i + (big_endian ? k : width - 1 - k)]);
    v = (v << 8) | byte;
  }
  return v;
}

std::string utf16_to_utf8(std::string_view b, bool big_endian, const std::string& what) {
  if (b.size() % 2) throw ValueError(what + ": truncated UTF-16 text");
  std::string out;
  for (size_t i = 0; i < b.size(); i += 2) {
    unsigned u = read_unit(b, i, 2, big_endian);
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 4 > b.size()) throw ValueError(what + ": truncated UTF-16 surrogate pair");
      unsigned lo = read_unit(b, i + 2, 2, big_endian);
      if (lo < 0xDC00 || lo >= 0xE000) throw ValueError(what + ": invalid UTF-16 surrogate pair");
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low
      // half is then skipped here, on top of the loop's own step.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u < 0xE000) {
      throw ValueError(what + ": invalid UTF-16 surrogate");
    }
    append_utf8(out, u);
  }
  return out;
}

std::string utf32_to_utf8(std::string_view b, bool big_endian, const std::string& what) {
  if (b.size() % 4) throw ValueError(what + ": truncated UTF-32 text");
  std::string out;
  for (size_t i = 0; i < b.size(); i += 4) {
    unsigned u = read_unit(b, i, 4, big_endian);
    // Surrogates exist only for UTF-16 pairs, so one standing as a UTF-32 code point is an error.
    if (u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) {
      throw ValueError(what + ": invalid UTF-32 code point");
    }
    append_utf8(out, u);
  }
  return out;
}

bool starts_with(std::string_view b, std::string_view prefix) {
  return b.substr(0, prefix.size()) == prefix;
}

// The JSON text as UTF-8, the encoding told by the first bytes.
std::string to_utf8(std::string_view b, const std::string& what) {
  using namespace std::string_view_literals;
  // The UTF-32 marks come first because FF FE 00 00 also begins with the UTF-16 mark FF FE.
  if (starts_with(b, "\x00\x00\xFE\xFF"sv)) return utf32_to_utf8(b.substr(4), true, what);
  if (starts_with(b, "\xFF\xFE\x00\x00"sv)) return utf32_to_utf8(b.substr(4), false, what);
  if (starts_with(b, "\xFE\xFF"sv)) return utf16_to_utf8(b.substr(2), true, what);
  if (starts_with(b, "\xFF\xFE"sv)) return utf16_to_utf8(b.substr(2), false, what);
  if (starts_with(b, "\xEF\xBB\xBF"sv)) return std::string(b.substr(3));
  // Without a mark the zero bytes decide, as JSON starts with an ASCII character. For "{", 00 7B
  // is big-endian UTF-16 and 00 00 00 7B big-endian UTF-32; 7B 00 needs the next two bytes to tell
  // the little-endian forms apart.
  if (b.size() >= 4) {
    if (b[0] == 0) return b[1] ? utf16_to_utf8(b, true, what) : utf32_to_utf8(b, true, what);
    if (b[1] == 0) {
      return (b[2] || b[3]) ? utf16_to_utf8(b, false, what) : utf32_to_utf8(b, false, what);
    }
  } else if (b.size() == 2) {
    if (b[0] == 0) return utf16_to_utf8(b, true, what);
    if (b[1] == 0) return utf16_to_utf8(b, false, what);
  }
  // Everything else is taken as UTF-8 and passed on without a check here.
  return std::string(b);
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

FileKey FileKey::from_text(std::string_view text) {
  // Trimming drops the line end that read_key_file writes after the key. Blank text decodes to no
  // bytes and fails the length test.
  auto bytes = b64url_decode(trim(text));
  if (!bytes || bytes->size() != 32) {
    throw ValueError("The file key must be 32 bytes in URL-safe base64 (44 characters)");
  }
  FileKey key;
  // The first half signs and the second encrypts. text() joins them in the same order, so its
  // result read back gives the same key.
  std::memcpy(key._signing.data(), bytes->data(), 16);
  std::memcpy(key._encryption.data(), bytes->data() + 16, 16);
  return key;
}

FileKey FileKey::generate() {
  std::uint8_t raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw RuntimeError("The OS random source failed");
  FileKey key;
  std::memcpy(key._signing.data(), raw, 16);
  std::memcpy(key._encryption.data(), raw + 16, 16);
  // Wipes the raw copy; a plain memset of a buffer that is not read again may be optimised away.
  OPENSSL_cleanse(raw, sizeof raw);
  return key;
}

std::string FileKey::text() const {
  std::uint8_t raw[32];
  std::memcpy(raw, _signing.data(), 16);
  std::memcpy(raw + 16, _encryption.data(), 16);
  std::string out = b64url_encode(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

// An environment variable that is set but empty counts as not set.
fs::path key_path(const fs::path& root) {
  const char* env = std::getenv(kKeyPathEnv);
  if (env && *env) return fs::path(env);
  return root / "data" / "config" / "file.key";
}

FileKey read_key_file(const fs::path& path, bool may_create) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (!may_create) {
      throw FileError("The file key of this installation is missing: " + path.string(),
                      std::make_error_code(std::errc::no_such_file_or_directory), path.string());
    }
    fs::create_directories(path.parent_path(), ec);
    // Another process that creates it first wins, and its key is used.
    create_private_file(path, FileKey::generate().text() + "\n");
  }
  // Read from disk even right after creation, so processes that start together end up with the
  // same key.
  std::string text = read_bytes(path);
  try {
    return FileKey::from_text(text);
  } catch (const ValueError& e) {
    // from_text knows no path, so it is put in front here.
    throw ValueError(path.string() + ": " + e.what());
  }
}

// A compiled program does not create a key: a fresh one could not open files encrypted with the
// missing one.
FileKey installation_key(const fs::path& root, bool compiled) {
  return read_key_file(key_path(root), !compiled);
}

// The same arguments give the same token, so the caller must bring a new IV for each text. Five
// bytes of text make 25 + 16 + 32 = 73 bytes, or 100 characters.
std::string fernet_encrypt(std::string_view plaintext, const FileKey& key, std::uint64_t timestamp,
                           const std::array<std::uint8_t, 16>& iv) {
  auto cipher = aes_cbc(true, key, iv.data(),
                        reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
  if (!cipher) throw RuntimeError("AES-128-CBC encryption failed");
  Bytes token;
  token.reserve(kHeader + cipher->size() + kMac);
  token.push_back(kVersion);
  // The time goes in as eight bytes, highest first.
  for (int shift = 56; shift >= 0; shift -= 8) {
    token.push_back(static_cast<std::uint8_t>(timestamp >> shift));
  }
  token.insert(token.end(), iv.begin(), iv.end());
  token.insert(token.end(), cipher->begin(), cipher->end());
  // Signs all bytes so far, version and time included, and must run before the MAC itself is
  // appended.
  auto mac = hmac_sha256(key, token.data(), token.size());
  token.insert(token.end(), mac.begin(), mac.end());
  return b64url_encode(token.data(), token.size());
}

// The random IV makes two tokens of the same text differ.
std::string fernet_encrypt(std::string_view plaintext, const FileKey& key) {
  std::array<std::uint8_t, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    throw RuntimeError("The OS random source failed");
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return fernet_encrypt(plaintext, key, static_cast<std::uint64_t>(now.count()), iv);
}

std::optional<std::string> fernet_decrypt(std::string_view token, const FileKey& key) {
  auto data = b64url_decode(token);
  if (!data || data->size() < kHeader + kMac || (*data)[0] != kVersion) return std::nullopt;
  size_t body = data->size() - kMac;
  // The ciphertext is whole blocks and at least one, since padding gives even an empty text a
  // block.
  if ((body - kHeader) % 16 != 0 || body == kHeader) return std::nullopt;
  auto mac = hmac_sha256(key, data->data(), body);
  // Compared before decrypting, so altered data or a wrong key stops here. CRYPTO_memcmp takes the
  // same time wherever the first difference lies.
  if (CRYPTO_memcmp(mac.data(), data->data() + body, kMac) != 0) return std::nullopt;
  // Offset 9 is the IV. The time in between is signed but not compared with the clock, so a token
  // does not expire.
  auto plain = aes_cbc(false, key, data->data() + 9, data->data() + kHeader, body - kHeader);
  if (!plain) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

ojson parse_json_bytes(std::string_view bytes, const std::string& what) {
  return parse_json(to_utf8(bytes, what), what);
}

bool is_encrypted(const fs::path& path) { return read_head(path, MAGIC.size()) == MAGIC; }

std::string plaintext(const fs::path& path, const FileKey& key) {
  std::string bytes = read_bytes(path);
  // A file without the marker is returned as it stands, and the key goes unused.
  if (!starts_with(bytes, MAGIC)) return bytes;
  auto plain = fernet_decrypt(std::string_view(bytes).substr(MAGIC.size()), key);
  if (!plain) {
    throw ValueError(path.string() +
                     " is encrypted with a different key than this build carries. It cannot be "
                     "read, and guessing at its contents would be worse than stopping.");
  }
  return std::move(*plain);
}

ojson load(const fs::path& path, const FileKey& key) {
  return parse_json_bytes(plaintext(path, key), path.string());
}

std::string file_text(const ojson& obj) { return dump_file_text(obj) + "\n"; }

void save(const fs::path& path, const ojson& obj, const FileKey& key) {
  std::string text;
  try {
    // The text is complete before any write, so an object that cannot be dumped leaves the
    // existing file as it was.
    text = file_text(obj);
  } catch (const ValueError& e) {
    throw ValueError(path.string() + " was not written: " + e.what());
  }
  std::string token = fernet_encrypt(text, key);
  write_bytes_atomic(path, std::string(MAGIC) + token);
}

bool encrypt_file(const fs::path& path, const FileKey& key) {
  std::string bytes = read_bytes(path);
  // An encrypted file is left alone, so a second run does not encrypt it twice.
  if (starts_with(bytes, MAGIC)) return false;
  // Parsed only for the exception: a file that is not JSON stays unchanged. What gets encrypted is
  // the original bytes, so their layout and encoding survive.
  parse_json_bytes(bytes, path.string());
  write_bytes_atomic(path, std::string(MAGIC) + fernet_encrypt(bytes, key));
  return true;
}

}  // namespace edge::secure_json
