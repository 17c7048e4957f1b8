#include <cstdlib>
#include <system_error>
#include <vector>

#include "process/find.h"

namespace process {

namespace fs = std::filesystem;

namespace {

fs::path from_utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> find_executable(const std::string& name,
                                        const std::optional<std::string>& search_path) {
  if (name.empty()) return std::nullopt;
  std::vector<std::string> extensions{""};
  if (fs::path(name).extension().empty()) {
    const char* pathext = std::getenv("PATHEXT");
    std::string list = pathext ? pathext : ".COM;.EXE;.BAT;.CMD";
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t semi = list.find(';', start);
      std::string ext = list.substr(start, semi - start);
      if (!ext.empty()) extensions.push_back(ext);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  auto try_dir = [&](const fs::path& dir) -> std::optional<fs::path> {
    for (const auto& ext : extensions) {
      fs::path candidate = dir / from_utf8(name + ext);
      if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
  };
  if (name.find_first_of("/\\:") != std::string::npos) return try_dir(fs::path());
  std::string list;
  if (search_path) {
    list = *search_path;
  } else if (const char* env = std::getenv("PATH")) {
    list = env;
  }
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t semi = list.find(';', start);
    std::string dir = list.substr(start, semi - start);
    if (!dir.empty()) {
      if (auto found = try_dir(from_utf8(dir))) return found;
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return std::nullopt;
}

}  // namespace process
