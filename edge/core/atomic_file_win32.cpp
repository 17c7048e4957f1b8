// The C runtime's file calls keep the C library's error numbers, so the
// messages read as on Linux; only the renames are the system's own
// (MoveFileExW replaces a file, which _wrename refuses to do).
#include <windows.h>
// windows.h first
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "edge/core/atomic_file_internal.h"
#include "edge/core/errors.h"

namespace edge::file_calls {

namespace fs = std::filesystem;

namespace {

// "[WinError 5] Access is denied: '<path>'", as the system reports it.
[[noreturn]] void throw_system_error(const fs::path& path, DWORD error) {
  std::error_code code(static_cast<int>(error), std::system_category());
  throw FileError(
      "[WinError " + std::to_string(error) + "] " + code.message() + ": '" + path.string() + "'",
      code, path.string());
}

unsigned chunk(std::size_t size) {
  return static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

int open_read(const fs::path& path) {
  return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// Files take the access rights of their folder here.
int open_new(const fs::path& path, const fs::path&) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

int open_private(const fs::path& path) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

long read(int fd, char* buffer, std::size_t size) { return ::_read(fd, buffer, chunk(size)); }

long write(int fd, const char* data, std::size_t size) { return ::_write(fd, data, chunk(size)); }

int sync(int fd) { return ::_commit(fd); }

int close(int fd) { return ::_close(fd); }

int remove(const fs::path& path) {
  return ::_wunlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

void replace(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw_system_error(to, ::GetLastError());
  }
}

bool claim_name(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  throw_system_error(to, error);
}

std::string process_suffix() { return "." + std::to_string(::GetCurrentProcessId()); }

}  // namespace edge::file_calls
