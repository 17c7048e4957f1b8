#include "edge/ops/device_id.h"

namespace edge {

std::function<std::string()> platform_device_id_reader() {
  return [] {
    return read_linux_smbios_uuid(
        [](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
          return process::run_process(argv, limit);
        });
  };
}

}  // namespace edge
