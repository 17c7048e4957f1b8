/*
 * Creates a new file through the Win32 API and writes the bytes in chunks, throwing FileError with
 * the system's error code when creation or a write fails.
 */
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "edge/api/safe_files.h"
#include "edge/core/errors.h"

namespace edge {

void write_new_file(const std::filesystem::path& path, const std::string& bytes) {
  auto fail = [&](const char* what, DWORD error) {
    const std::error_code code(static_cast<int>(error), std::system_category());
    throw FileError(std::string("cannot ") + what + " " + path.string() + ": " + code.message(),
                    code, path.string());
  };
  // CREATE_NEW never opens what already stands under the name, a link included.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("create", GetLastError());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit length, so each call is capped at 1 MiB; 2.5 MiB goes out in three
    // calls if each is written in full.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) {
      // The code is fetched first because the two clean-up calls may overwrite it. The handle
      // closes before the delete, since it was opened without sharing and would block it.
      const DWORD error = GetLastError();
      CloseHandle(h);
      DeleteFileW(path.c_str());
      fail("write", error);
    }
    done += written;
  }
  CloseHandle(h);
}

}  // namespace edge
