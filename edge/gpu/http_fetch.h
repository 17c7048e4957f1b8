// Outbound HTTP for the GPU stack and its model files: a JSON answer read
// whole, and a body streamed to a file. Only http and https addresses are
// followed (redirects included). The time-out bounds the connection and each
// stretch without data, not the whole transfer, so a slow but live download
// of a large file is not cut off.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "edge/core/errors.h"

namespace edge {

// A transfer that failed: an unreachable host, a time-out, a broken
// connection or an HTTP error status. An I/O failure like a file error.
class NetworkError : public FileError {
 public:
  using FileError::FileError;
};

// The body of a GET; NetworkError on any failure or a status of 400 or above.
std::string http_get(const std::string& url, std::chrono::seconds timeout);

// Streams the body of a GET into `path` (created or truncated), writing it in
// pieces of `chunk_bytes`; returns the bytes written. NetworkError for the
// transfer, FileError for the file.
std::size_t http_download(const std::string& url, const std::filesystem::path& path,
                          std::chrono::seconds timeout, std::size_t chunk_bytes);

// Downloads `url` into "<path>.part", checks it against the pinned SHA-256
// (64 lower-case hex digits) and only then renames it to `path`, so a file
// under the final name is always whole and checked. A mismatch removes the
// part file and throws ValueError; returns the file's size.
std::size_t download_checked(const std::string& url, const std::filesystem::path& path,
                             const std::string& sha256, std::chrono::seconds timeout);

// The host name of an address ("" when it has none).
std::string url_host(const std::string& url);

// The SHA-256 of a file as 64 lower-case hex digits; FileError when it cannot
// be read.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace edge
