#include "edge/core/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "edge/core/atomic_file_internal.h"
#include "edge/core/errors.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    long n = file_calls::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      file_calls::close(fd);
      throw_file_error(path, err);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Flushes `fd` to the disk and closes it; when either fails, removes `tmp`
// and throws for `path`.
void finish(int fd, const fs::path& tmp, const fs::path& path) {
  if (file_calls::sync(fd) != 0) {
    int err = errno;
    file_calls::close(fd);
    file_calls::remove(tmp);
    throw_file_error(path, err);
  }
  if (file_calls::close(fd) != 0) {
    int err = errno;
    file_calls::remove(tmp);
    throw_file_error(path, err);
  }
}

}  // namespace

std::string read_head(const fs::path& path, std::size_t limit) {
  std::string out;
  int fd = file_calls::open_read(path);
  if (fd < 0) throw_file_error(path, errno);
  char buf[65536];
  while (out.size() < limit) {
    long n = file_calls::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      file_calls::close(fd);
      throw_file_error(path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  file_calls::close(fd);
  return out;
}

std::string read_bytes(const fs::path& path) { return read_head(path, std::string::npos); }

void write_bytes_atomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  // The temporary file is made afresh: whatever stands under its name (a
  // leftover, or a planted link) is removed, never written through.
  if (file_calls::remove(tmp) != 0) throw_file_error(tmp, errno);
  int fd = file_calls::open_new(tmp, path);
  if (fd < 0) throw_file_error(path, errno);
  write_all(fd, bytes, path);
  finish(fd, tmp, path);
  try {
    file_calls::replace(tmp, path);
  } catch (const FileError&) {
    file_calls::remove(tmp);
    throw;
  }
}

bool create_private_file(const fs::path& path, std::string_view bytes) {
  // Written under a name of this process's own, then given the final name,
  // which fails when another process made it first.
  fs::path tmp = path;
  tmp += ".tmp" + file_calls::process_suffix();
  int fd = file_calls::open_private(tmp);
  if (fd < 0) throw_file_error(tmp, errno);
  write_all(fd, bytes, tmp);
  finish(fd, tmp, tmp);
  bool made = false;
  try {
    made = file_calls::claim_name(tmp, path);
  } catch (const FileError&) {
    file_calls::remove(tmp);
    throw;
  }
  file_calls::remove(tmp);
  return made;
}

void throw_file_error(const fs::path& path, int error_number) {
  std::error_code code(error_number, std::generic_category());
  throw FileError("[Errno " + std::to_string(error_number) + "] " + code.message() + ": '" +
                      path.string() + "'",
                  code, path.string());
}

}  // namespace edge
