// Whole files as bytes: read in one piece, and replaced in one piece. A file
// the program rewrites is written to <file>.tmp, flushed to disk and renamed
// over the old one, so a reader finds the old content or the new, never a
// part of either. The system calls are in atomic_file_linux.cpp and
// atomic_file_win32.cpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace edge {

// The whole file (FileError with the OS error when it cannot be read).
std::string read_bytes(const std::filesystem::path& path);

// Up to `limit` bytes from the start of the file (all of it for npos).
std::string read_head(const std::filesystem::path& path, std::size_t limit);

// Replaces the file's content through <file>.tmp, flushed to disk, and a
// rename. Whatever stands under the temporary name is removed first, never
// written through; on Linux the new file keeps the old one's permission bits.
// The folder must exist. FileError naming the file when any step fails; the
// old content is then untouched.
void write_bytes_atomic(const std::filesystem::path& path, std::string_view bytes);

// Makes a file holding `bytes`, unless a file of that name exists: false
// then, and that file is left as it is. On Linux only its owner may read it
// (mode 0600); on Windows it takes the access rights of its folder. The file
// appears under its name only when complete, so a second process that races
// for it finds either no file or the whole of the winner's.
bool create_private_file(const std::filesystem::path& path, std::string_view bytes);

// FileError "[Errno 2] No such file or directory: '<path>'" for a C library
// error number.
[[noreturn]] void throw_file_error(const std::filesystem::path& path, int error_number);

}  // namespace edge
