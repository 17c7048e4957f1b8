/*
 * Checks names and paths that come from callers, and reads and replaces whole files. Replacement
 * goes through a neighbouring temporary file that write_new_file creates, followed by a rename.
 * The path tests come in two kinds: is_plain_relative judges the text alone, step by step through
 * unsafe_name_reason, while stays_inside consults the disk to resolve links.
 */
#include "edge/api/safe_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

#include "edge/core/errors.h"

namespace edge {

namespace fs = std::filesystem;

void write_file_replacing(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  // symlink_status looks at the link itself, not its target. A path that does not exist yet is no
  // link and passes.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    throw FileError("refusing to write through the symbolic link " + path.string(), {},
                    path.string());
  }
  const fs::path tmp = path.string() + ".tmp";
  // This also notices a dangling link, which a plain exists() would report as absent.
  if (fs::symlink_status(tmp, ec).type() != fs::file_type::not_found) {
    fs::remove(tmp, ec);
    if (ec)
      throw FileError("cannot remove " + tmp.string() + ": " + ec.message(), ec, tmp.string());
  }
  write_new_file(tmp, bytes);
  fs::rename(tmp, path, ec);
  if (ec) {
    // A separate code for the clean-up keeps the rename's own error in ec for the message.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw FileError("cannot replace " + path.string() + ": " + ec.message(), ec, path.string());
  }
}

// Expects bare LF line ends. On Windows "a\nb\n" grows from four characters to six.
std::string platform_line_ends(std::string text) {
#ifdef _WIN32
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

std::optional<std::string> unsafe_name_reason(std::string_view name) {
  // Bytes are read as unsigned, so UTF-8 bytes from 0x80 up are not mistaken for control
  // characters.
  for (unsigned char c : name) {
    if (c == 0) return "it holds a NUL character";
    if (c < 0x20 || c == 0x7f) return "it holds a control character";
  }
  // Only the part before the first dot counts, less trailing spaces: "nul .tar.gz" is reduced to
  // "NUL" and refused.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const std::array<const char*, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  bool reserved = std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end();
  // Exactly four characters with a digit from 1 to 9, so "COM1" is reserved while "COM0" and
  // "COM10" pass.
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
      stem[3] >= '1' && stem[3] <= '9') {
    reserved = true;
  }
  if (reserved) return "it is a device name Windows reserves";
  return std::nullopt;
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw FileError("cannot open " + path.string(), std::make_error_code(std::errc::io_error),
                    path.string());
  }
  std::ostringstream out;
  // An empty file sets the fail bit on out, not on in, so it comes back as an empty string and not
  // as an error.
  out << in.rdbuf();
  if (in.bad()) {
    throw FileError("cannot read " + path.string(), std::make_error_code(std::errc::io_error),
                    path.string());
  }
  return out.str();
}

// Compares whole path steps, not characters: with folder /data/tests, the path /data/tests2/x
// fails at "tests2" although the text begins alike. The folder itself counts as inside, and the
// end of the path need not exist.
bool stays_inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path full = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto b = base.begin(), f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (f == full.end() || *f != *b) return false;
  }
  return true;
}

// Purely lexical: "a/../b" is refused although it would end up below the base.
bool is_plain_relative(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory())
    return false;
  for (const fs::path& step : path) {
    const std::string s = step.string();
    if (s == ".." || unsafe_name_reason(s)) return false;
  }
  return true;
}

}  // namespace edge
