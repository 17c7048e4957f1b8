// The system calls beneath atomic_file.h, one twin per system
// (atomic_file_linux.cpp, atomic_file_win32.cpp). Calls that return a number
// leave the C library's error number in errno when they fail (-1).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace edge::file_calls {

int open_read(const std::filesystem::path& path);
// A file that did not exist, for writing: on Linux with the permission bits
// of `replaced` when that file exists, else 0644.
int open_new(const std::filesystem::path& path, const std::filesystem::path& replaced);
// A file for writing that only its owner may read (Linux), made afresh.
int open_private(const std::filesystem::path& path);
long read(int fd, char* buffer, std::size_t size);
long write(int fd, const char* data, std::size_t size);
// Flushes the file's content to the disk.
int sync(int fd);
int close(int fd);
// 0 also when there was nothing to remove.
int remove(const std::filesystem::path& path);
// Renames `from` over `to`, replacing it; FileError naming `to` when it fails.
void replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Gives the file `from` the name `to` unless a file has that name (false);
// FileError naming `to` for any other failure. The caller removes `from`
// afterwards where it is still there.
bool claim_name(const std::filesystem::path& from, const std::filesystem::path& to);
// A name suffix no other process uses at the same time.
std::string process_suffix();

}  // namespace edge::file_calls
