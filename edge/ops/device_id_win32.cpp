// On Windows the identifier comes from PowerShell's CIM query, run with no
// console window (run_process creates every child with CREATE_NO_WINDOW).
#include "edge/ops/device_id.h"

namespace edge {

std::function<std::string()> platform_device_id_reader() {
  return [] {
    return read_windows_smbios_uuid(
        [](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
          return process::run_process(argv, limit);
        });
  };
}

}  // namespace edge
