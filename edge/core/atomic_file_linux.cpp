#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "edge/core/atomic_file.h"
#include "edge/core/atomic_file_internal.h"

namespace edge::file_calls {

namespace fs = std::filesystem;

int open_read(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int open_new(const fs::path& path, const fs::path& replaced) {
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(replaced.c_str(), &st) == 0) mode = st.st_mode & 07777;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  // The process's umask does not narrow the bits kept from the old file.
  if (fd >= 0) ::fchmod(fd, mode);
  return fd;
}

int open_private(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

long read(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }

long write(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }

int sync(int fd) { return ::fsync(fd); }

int close(int fd) { return ::close(fd); }

int remove(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1; }

void replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_file_error(to, errno);
}

bool claim_name(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  throw_file_error(to, errno);
}

std::string process_suffix() { return "." + std::to_string(::getpid()); }

}  // namespace edge::file_calls
