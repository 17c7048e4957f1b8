// The library-path shim on Windows.
#include <windows.h>

#include <cstdlib>

#include "edge/core/errors.h"
#include "edge/gpu/rtmw_runtime_internal.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

// Adds only the Windows folder registration; the folder list and environment access come from the
// base class.
class WindowsLibraryShim : public ProcessLibraryShim {
 public:
  void add_dll_directory(const fs::path& folder) override {
    if (::AddDllDirectory(folder.wstring().c_str()) == nullptr) {
      // The error code is read before the message is built, since later calls may overwrite it.
      const DWORD err = ::GetLastError();
      throw FileError("could not add the DLL directory " + folder.string(),
                      std::error_code(static_cast<int>(err), std::system_category()),
                      folder.string());
    }
  }
};

}  // namespace

void set_process_env(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

std::shared_ptr<LibraryShim> platform_library_shim() {
  // Built on first use; every caller shares this one shim and its folder list.
  static const auto shim = std::make_shared<WindowsLibraryShim>();
  return shim;
}

const char* path_list_separator() { return ";"; }

}  // namespace edge
