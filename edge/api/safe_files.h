// The one way the operator routes write a file, and the one test of a name
// that a caller hands in to become part of a path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace edge {

// Writes `bytes` to `path` through "<path>.tmp" and a rename, so a reader
// never finds half a file. The temporary file is made afresh (whatever stands
// under its name, a planted link included, is removed first) and created
// exclusively; a `path` that is a symbolic link is refused with FileError, so
// nothing is ever written through a link. The parent folder must exist.
void write_file_replacing(const std::filesystem::path& path, const std::string& bytes);

// `text` with the platform's line ends (CR LF on Windows): what a file
// written in text mode holds.
std::string platform_line_ends(std::string text);

// Why `name` cannot stand for one file or folder on every platform the
// program runs on: it holds a NUL or another control character, or it is a
// device name Windows reserves (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any
// letter case, with or without an extension). None when it can.
std::optional<std::string> unsafe_name_reason(std::string_view name);

// The whole content of a file; FileError when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// True when `path`, with every link resolved, lies inside `folder` (also
// resolved). A path that cannot be resolved is not inside.
bool stays_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// True for a relative path that names something below its base: not empty,
// not absolute, no root or drive, no ".." step, and every step a name that
// unsafe_name_reason accepts.
bool is_plain_relative(const std::filesystem::path& path);

// Creates `path` exclusively, without following a link under that name, and
// writes `bytes` into it (platform layer). FileError on any failure.
void write_new_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace edge
