// The library-path shim on Linux.
#include <cstdlib>

#include "edge/gpu/rtmw_runtime_internal.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

// Linux has no DLL directories: the libraries are loaded by full path from
// the shim's search folders.
class LinuxLibraryShim : public ProcessLibraryShim {
 public:
  void add_dll_directory(const fs::path&) override {}
};

}  // namespace

void set_process_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::shared_ptr<LibraryShim> platform_library_shim() {
  static const auto shim = std::make_shared<LinuxLibraryShim>();
  return shim;
}

const char* path_list_separator() { return ":"; }

}  // namespace edge
