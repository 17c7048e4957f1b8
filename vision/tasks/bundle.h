// A .task model bundle: a ZIP file whose members are the models of one landmarker.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct zip;

namespace vision::tasks {

// Opening reads the ZIP directory only; a member is read when it is asked for, so a landmarker
// reads just the models it runs, and what one bundle hands out in all is capped. One thread at
// a time.
class ModelBundle {
 public:
  // The most one bundle hands out in all: far above the models of any landmarker (about 30 MB)
  // and as much as the model runtime lets one model take.
  static constexpr uint64_t kMaxReadBytes = uint64_t{256} << 20;

  // Throws TaskError naming the file when it is missing or not a ZIP file.
  static ModelBundle open(const std::string& path, uint64_t max_read_bytes = kMaxReadBytes);

  const std::string& path() const { return _path; }
  bool has(const std::string& member) const { return _members.count(member) != 0; }
  std::vector<std::string> names() const;
  // Reads one member. Throws TaskError naming the file and the member when the bundle lacks it,
  // when it cannot be read, or when it would take what this bundle has handed out past the cap.
  std::vector<uint8_t> member(const std::string& name) const;

 private:
  struct Entry {
    uint64_t index = 0;
    uint64_t size = 0;  // as the directory gives it
  };
  std::string _path;
  std::shared_ptr<struct zip> _archive;
  std::map<std::string, Entry> _members;
  uint64_t _max_read = kMaxReadBytes;
  mutable uint64_t _read = 0;  // bytes handed out so far
};

}  // namespace vision::tasks
