// The device identifier: the SMBIOS system UUID of the board, in lower case,
// read once through the operating system's own tool and then kept for the
// life of the process. A failed read is not kept, so the next call reads again.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "process/run.h"

namespace edge {

// Runs a program from an argument vector within a limit (run_process, or a
// stand-in in tests).
using ProcessRunner = std::function<process::ProcessResult(const std::vector<std::string>& argv,
                                                           std::chrono::milliseconds limit)>;

// Linux: `sudo -n dmidecode -s system-uuid` within 5 s. RuntimeError with the
// message of each failure (sudo missing, a non-zero exit, the time-out, empty
// output), the underlying failure nested.
std::string read_linux_smbios_uuid(const ProcessRunner& run);

// Windows: the PowerShell CIM query of Win32_ComputerSystemProduct within
// 15 s. RuntimeError for a failed query and for an empty or well-known
// placeholder value.
std::string read_windows_smbios_uuid(const ProcessRunner& run);

// The identifier with its cache. The routes read it on the loop's worker
// pool (the first read may take the child's whole time limit), so the cache
// is read and written under a lock.
class DeviceIdentity {
 public:
  explicit DeviceIdentity(std::function<std::string()> reader);
  // The cached identifier, or the reader's result (kept when it succeeds).
  std::string get();

 private:
  std::function<std::string()> _reader;
  std::mutex _mutex;
  std::string _cache;
};

// This platform's reader over run_process (device_id_linux.cpp,
// device_id_win32.cpp).
std::function<std::string()> platform_device_id_reader();

// The identifier of this machine, cached process-wide.
std::string get_device_id();

}  // namespace edge
