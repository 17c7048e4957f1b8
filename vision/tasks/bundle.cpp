#include "vision/tasks/bundle.h"

#include <zip.h>

#include <filesystem>
#include <memory>

#include "vision/tasks/landmarkers.h"

namespace vision::tasks {

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Members larger than this are refused: no model of ours comes near it, and a damaged
// directory could otherwise ask for an absurd allocation.
constexpr zip_uint64_t kMaxMemberBytes = 512ull << 20;

}  // namespace

ModelBundle ModelBundle::open(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw TaskError("model bundle not found: " + path);
  }
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!archive) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string reason = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw TaskError("model bundle " + path + " is damaged or not a ZIP file: " + reason);
  }
  ModelBundle bundle;
  bundle._path = path;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) {
      throw TaskError("model bundle " + path + " is damaged: entry " + std::to_string(i) +
                      " cannot be read");
    }
    std::string name = st.name;
    if (name.empty() || name.back() == '/') continue;
    if (st.size > kMaxMemberBytes) {
      throw TaskError("model bundle " + path + " is damaged: member " + name + " is too large");
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    std::vector<uint8_t> bytes(st.size);
    zip_int64_t got = file ? zip_fread(file.get(), bytes.data(), st.size) : -1;
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
      throw TaskError("model bundle " + path + " is damaged: member " + name + " cannot be read");
    }
    bundle._members[name] = std::move(bytes);
  }
  return bundle;
}

const std::vector<uint8_t>& ModelBundle::member(const std::string& name) const {
  auto it = _members.find(name);
  if (it == _members.end()) {
    throw TaskError("model bundle " + _path + " has no member " + name);
  }
  return it->second;
}

std::vector<std::string> ModelBundle::names() const {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : _members) out.push_back(name);
  return out;
}

}  // namespace vision::tasks
