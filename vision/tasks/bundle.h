// A .task model bundle: a ZIP file whose members are the models of one landmarker.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vision::tasks {

class ModelBundle {
 public:
  // Reads every member into memory. Throws TaskError naming the file when it is missing, not
  // a ZIP file, or a member cannot be read.
  static ModelBundle open(const std::string& path);

  const std::string& path() const { return _path; }
  bool has(const std::string& member) const { return _members.count(member) != 0; }
  // Throws TaskError naming the file and the member when the bundle lacks it.
  const std::vector<uint8_t>& member(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  std::string _path;
  std::map<std::string, std::vector<uint8_t>> _members;
};

}  // namespace vision::tasks
