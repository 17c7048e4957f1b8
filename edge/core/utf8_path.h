// Paths as UTF-8 text and back, the same on every system (a path's own
// string() is in the system's code page on Windows).
#pragma once

#include <filesystem>
#include <string>

namespace edge {

inline std::string utf8_path(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

inline std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace edge
