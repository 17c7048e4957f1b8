// What the two platform files of the GPU runtime share: the library shim's
// own list of search folders and its environment access.
#pragma once

#include <mutex>

#include "edge/gpu/rtmw_runtime.h"

namespace edge {

// The search folders are the program's own list, the one the runtime loader
// reads; the environment is the process's, read and written under one lock.
class ProcessLibraryShim : public LibraryShim {
 public:
  std::vector<std::filesystem::path> search_path() const override;
  void prepend_search_path(const std::filesystem::path& folder) override;
  std::optional<std::string> get_env(const std::string& name) const override;
  void set_env(const std::string& name, const std::string& value) override;

 private:
  mutable std::mutex _mutex;
  std::vector<std::filesystem::path> _folders;
};

// Sets one variable of the process environment (platform file).
void set_process_env(const std::string& name, const std::string& value);

}  // namespace edge
