/*
 * Creates a new file with POSIX calls and writes all the bytes, or throws and removes what it had
 * begun. An empty string skips the write loop and leaves an empty file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "edge/api/safe_files.h"
#include "edge/core/errors.h"

namespace edge {

void write_new_file(const std::filesystem::path& path, const std::string& bytes) {
  // Reads errno, so clean-up calls that may change it must be followed by restoring the saved
  // value.
  auto fail = [&](const char* what) {
    const std::error_code code(errno, std::generic_category());
    throw FileError(std::string("cannot ") + what + " " + path.string() + ": " + code.message(),
                    code, path.string());
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail("create");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked: if 4 of 10 go out, the next round sends the remaining
    // 6.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      ::unlink(path.c_str());
      errno = saved;
      fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this counts as a write failure too.
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
    fail("write");
  }
}

}  // namespace edge
