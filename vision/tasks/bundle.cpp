/*
 * Opens a ZIP archive, indexes its entries by name and unpacks single members on request. open
 * builds the index from the directory, and member later uses the stored position and size to read
 * the data. A running byte count, kept across calls, limits the total handed out, and failures
 * surface as TaskError.
 */
#include "vision/tasks/bundle.h"

#include <zip.h>

#include <filesystem>

#include "vision/tasks/task_error.h"

namespace vision::tasks {

namespace {

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

ModelBundle ModelBundle::open(const std::string& path, uint64_t max_read_bytes) {
  // With an error code, a path that cannot be examined yields false and so the TaskError, not a
  // filesystem exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw TaskError("model bundle not found: " + path);
  }
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!archive) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string reason = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw TaskError("model bundle " + path + " is damaged or not a ZIP file: " + reason);
  }
  ModelBundle bundle;
  // Owned before the entries are scanned, so a throw in the loop still closes the archive;
  // zip_discard does so without writing anything.
  bundle._archive.reset(archive, zip_discard);
  bundle._path = path;
  bundle._max_read = max_read_bytes;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) {
      throw TaskError("model bundle " + path + " is damaged: entry " + std::to_string(i) +
                      " cannot be read");
    }
    const std::string name = st.name;
    // A trailing slash marks a directory entry, which has no data.
    if (name.empty() || name.back() == '/') continue;
    bundle._members[name] = Entry{static_cast<uint64_t>(i), st.size};
  }
  return bundle;
}

std::vector<uint8_t> ModelBundle::member(const std::string& name) const {
  auto it = _members.find(name);
  if (it == _members.end()) {
    throw TaskError("model bundle " + _path + " has no member " + name);
  }
  const Entry& e = it->second;
  // Subtracting avoids the overflow that adding a huge declared size could cause. With a cap of
  // 100 and 70 read, a member of 40 exceeds the remaining 30 and is refused before its buffer is
  // allocated.
  if (e.size > _max_read - _read) {
    throw TaskError("model bundle " + _path + " is damaged: member " + name + " holds " +
                    std::to_string(e.size) + " bytes, more than the " + std::to_string(_max_read) +
                    " a bundle may hand out in all");
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(_archive.get(), e.index, 0));
  std::vector<uint8_t> bytes(static_cast<size_t>(e.size));
  const zip_int64_t got = file ? zip_fread(file.get(), bytes.data(), e.size) : -1;
  if (got < 0 || static_cast<uint64_t>(got) != e.size) {
    throw TaskError("model bundle " + _path + " is damaged: member " + name + " cannot be read");
  }
  // Charged only after a complete read; reading the same member twice counts twice.
  _read += e.size;
  return bytes;
}

std::vector<std::string> ModelBundle::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : _members) out.push_back(name);
  return out;
}

}  // namespace vision::tasks
