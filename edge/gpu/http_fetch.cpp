/*
 * Fetches bodies over libcurl and hashes files with OpenSSL. Both http_get and http_download run
 * through perform, which sets the transfer up, hands the body to a writer callback and turns
 * failures into exceptions; the callbacks differ only in their sink, a string or a chunked file.
 * download_checked builds on the file variant: it downloads, hashes the result from disk and
 * renames it last.
 */
#include "edge/gpu/http_fetch.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace edge {

namespace fs = std::filesystem;

namespace {

// libcurl's global set-up is process-wide, so call_once keeps concurrent first downloads from
// running it twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets unique_ptr release the handle on each path out of perform, the throwing ones included.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

using Writer = size_t (*)(char*, size_t, size_t, void*);

// Runs one GET; the body goes to `writer`. Throws NetworkError.
void perform(const std::string& url, std::chrono::seconds timeout, Writer writer, void* sink,
             const std::function<void()>& after_body = {}) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw NetworkError("could not start a download of " + url);
  // Zeroed so that an empty buffer shows libcurl left no detail; the generic text for the code is
  // used then.
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
  // No byte for `timeout` seconds ends the transfer; a slow one goes on.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl reads these options as long, hence the casts. A timeout of 0 would switch this stall
  // check off and select libcurl's own default for connecting.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
  const CURLcode rc = curl_easy_perform(c);
  // Runs before the result is examined, so the file sink is flushed and closed after a failed
  // transfer too.
  if (after_body) after_body();
  if (rc != CURLE_OK) {
    const std::string why = error[0] ? error : curl_easy_strerror(rc);
    throw NetworkError("download of " + url + " failed: " + why);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error is a completed transfer to libcurl, so the sink already holds the error page's
  // body here; only the exception tells the caller not to use it.
  if (status >= 400) {
    throw NetworkError("download of " + url + " failed: HTTP status " + std::to_string(status));
  }
}

size_t append_to_string(char* data, size_t size, size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * n);
  // Any count other than the one received makes libcurl abort the transfer.
  return size * n;
}

// Collects the body into a buffer of `chunk` bytes and writes it out whenever
// it is full.
struct ChunkedFile {
  std::ofstream out;
  std::vector<char> buffer;
  std::size_t used = 0;
  std::size_t written = 0;
  bool failed = false;

  bool flush() {
    if (used == 0) return true;
    out.write(buffer.data(), static_cast<std::streamsize>(used));
    written += used;
    used = 0;
    failed = !out;
    return !failed;
  }
};

// With a buffer of 10 bytes, 8 of them used, a piece of 5 is split: 2 fill the buffer, it is
// flushed, and 3 start the next round. A full buffer never survives the loop, so each pass has
// room for at least one byte. Returning 0 after a failed write aborts the transfer.
size_t append_to_file(char* data, size_t size, size_t n, void* sink) {
  auto* f = static_cast<ChunkedFile*>(sink);
  std::size_t left = size * n;
  while (left > 0) {
    const std::size_t take = std::min(left, f->buffer.size() - f->used);
    std::copy(data, data + take, f->buffer.begin() + static_cast<long>(f->used));
    f->used += take;
    data += take;
    left -= take;
    if (f->used == f->buffer.size() && !f->flush()) return 0;
  }
  return size * n;
}

}  // namespace

std::string http_get(const std::string& url, std::chrono::seconds timeout) {
  std::string body;
  perform(url, timeout, append_to_string, &body);
  return body;
}

std::size_t http_download(const std::string& url, const fs::path& path,
                          std::chrono::seconds timeout, std::size_t chunk_bytes) {
  ChunkedFile file;
  // Opened before the request, so a path that cannot be created fails without network traffic.
  file.out.open(path, std::ios::binary | std::ios::trunc);
  if (!file.out) {
    throw FileError("could not create " + path.string(),
                    std::error_code(errno, std::generic_category()), path.string());
  }
  // At least one byte, because append_to_file would never advance with an empty buffer.
  file.buffer.resize(std::max<std::size_t>(1, chunk_bytes));
  perform(url, timeout, append_to_file, &file, [&file] {
    if (!file.failed) file.flush();
    file.out.close();
  });
  // Checked after close, which can itself reveal a failed write of data the stream still held.
  if (file.failed || file.out.fail()) {
    throw FileError("could not write " + path.string(),
                    std::error_code(errno, std::generic_category()), path.string());
  }
  return file.written;
}

std::size_t download_checked(const std::string& url, const fs::path& path,
                             const std::string& sha256, std::chrono::seconds timeout) {
  // The part file lies in the same folder as the target, so the rename stays within one directory.
  const fs::path part = path.string() + ".part";
  http_download(url, part, timeout, 1048576);
  const std::string got = file_sha256(part);
  std::error_code ec;
  if (got != sha256) {
    // The removal's own error is ignored, so the mismatch is what the caller sees.
    fs::remove(part, ec);
    throw ValueError("the download from " + url + " has the SHA-256 " + got + ", not the pinned " +
                     sha256 + "; refusing to use it");
  }
  fs::rename(part, path, ec);
  if (ec) throw FileError("could not save " + path.string() + ": " + ec.message(), ec);
  return static_cast<std::size_t>(fs::file_size(path));
}

// The authority is cut out first, so an '@' or ':' in the path plays no part. For "u:p@h:80" the
// user part goes up to the last '@', leaving "h:80" and then "h"; done the other way round, the
// colon in "u:p" would end the host. For "[x]:80" the text inside the brackets is returned, as
// colons there belong to the host.
std::string url_host(const std::string& url) {
  const auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  const auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return authority.substr(1, close == std::string::npos ? close : close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw FileError("could not read " + path.string(),
                    std::error_code(errno, std::generic_category()), path.string());
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes still count, so
    // gcount decides rather than the stream state.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw FileError("could not read " + path.string(), {}, path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af", so 32 digest bytes give 64 digits.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace edge
