/*
 * Reads the machine's SMBIOS UUID by running a system command through the ProcessRunner it is
 * given, and trims and lower-cases the output. A command that cannot start, times out or exits
 * with a non-zero status becomes a RuntimeError with advice for the operator and the cause nested
 * inside. DeviceIdentity puts a cache in front of such a reader, and get_device_id shares one
 * instance across the process.
 */
#include "edge/ops/device_id.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#include "edge/core/errors.h"

namespace edge {

namespace {

using namespace std::chrono_literals;

constexpr const char* kWhitespace = " \t\r\n\v\f";

std::string strip(const std::string& s) {
  auto a = s.find_first_not_of(kWhitespace);
  // Text of blanks alone ends here as an empty string, which both readers below refuse.
  if (a == std::string::npos) return {};
  auto b = s.find_last_not_of(kWhitespace);
  return s.substr(a, b - a + 1);
}

std::string lower(std::string s) {
  // The character goes in as unsigned char because tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Compared with text that has already been lower-cased, so an entry with capitals would never
// match.
const std::array<const char*, 3> kPlaceholderUuids = {
    "12345678-1234-5678-90ab-cddeefaabbcc",
    "03000200-0400-0500-0006-000700080009",
    "00000000-0000-0000-0000-000000000000",
};

std::string command_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The exit-status failure of a child, as the cause of `message`.
[[noreturn]] void fail_on_exit_status(const std::string& message,
                                      const std::vector<std::string>& argv, int exit_code) {
  // throw_with_nested attaches the exception being handled at that moment, so the cause is thrown
  // and caught here first to make it current.
  try {
    throw RuntimeError("Command '" + command_text(argv) + "' returned non-zero exit status " +
                       std::to_string(exit_code));
  } catch (const RuntimeError&) {
    std::throw_with_nested(RuntimeError(message));
  }
}

}  // namespace

std::string read_linux_smbios_uuid(const ProcessRunner& run) {
  // With -n sudo fails at once where it would otherwise ask for a password, so a missing sudoers
  // entry shows up as a non-zero exit and not as a wait for input.
  const std::vector<std::string> argv = {"sudo", "-n", "dmidecode", "-s", "system-uuid"};
  process::ProcessResult r;
  try {
    r = run(argv, 5s);
  } catch (const process::ProcessStartError&) {
    std::throw_with_nested(
        RuntimeError("dmidecode not installed. Fix: sudo apt install dmidecode"));
  } catch (const process::ProcessTimeout&) {
    std::throw_with_nested(RuntimeError(
        "dmidecode timed out after 5s. With sudo -n this should never happen; if it did, the "
        "system is overloaded or dmidecode is blocked on something below the kernel."));
  }
  if (r.exit_code != 0) {
    std::string err = strip(r.err);
    fail_on_exit_status("dmidecode failed (exit " + std::to_string(r.exit_code) +
                            "): " + (err.empty() ? "no stderr" : err) +
                            ". Most likely the quillmote NOPASSWD sudoers entry for "
                            "'/usr/bin/dmidecode -s system-uuid' is missing or the path doesn't "
                            "match \u2014 check /etc/sudoers.d/quillmote.",
                        argv, r.exit_code);
  }
  std::string value = lower(strip(r.out));
  if (value.empty()) {
    throw RuntimeError(
        "dmidecode returned empty output for system-uuid. Check `sudo dmidecode -s system-uuid` "
        "manually.");
  }
  return value;
}

std::string read_windows_smbios_uuid(const ProcessRunner& run) {
  const std::vector<std::string> argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                         "(Get-CimInstance Win32_ComputerSystemProduct).UUID"};
  const std::string check =
      ". Check: powershell (Get-CimInstance Win32_ComputerSystemProduct).UUID";
  process::ProcessResult r;
  try {
    r = run(argv, 15s);
  } catch (const process::ProcessStartError& e) {
    std::throw_with_nested(
        RuntimeError("Could not read the SMBIOS UUID via WMI: " + std::string(e.what()) + check));
  } catch (const process::ProcessTimeout& e) {
    std::throw_with_nested(
        RuntimeError("Could not read the SMBIOS UUID via WMI: " + std::string(e.what()) + check));
  }
  if (r.exit_code != 0) {
    // The exit status goes into the outer message as well as the nested cause, so what() alone
    // shows it.
    std::string failure = "Command '" + command_text(argv) + "' returned non-zero exit status " +
                          std::to_string(r.exit_code);
    fail_on_exit_status("Could not read the SMBIOS UUID via WMI: " + failure + check, argv,
                        r.exit_code);
  }
  std::string value = lower(strip(r.out));
  // rfind with position 0 tests only the start of the text, so any value beginning with eight f's
  // is refused. Empty output counts as a placeholder too.
  bool placeholder = value.empty() || value.rfind("ffffffff", 0) == 0 ||
                     std::find(kPlaceholderUuids.begin(), kPlaceholderUuids.end(), value) !=
                         kPlaceholderUuids.end();
  if (placeholder) {
    throw RuntimeError("SMBIOS UUID is missing or a well-known placeholder ('" + value +
                       "'); this board does not carry a usable hardware identity.");
  }
  return value;
}

DeviceIdentity::DeviceIdentity(std::function<std::string()> reader) : _reader(std::move(reader)) {}

std::string DeviceIdentity::get() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_cache.empty()) return _cache;
  }
  // The reader runs without the lock, so a slow command does not block other callers on the mutex.
  // Threads that arrive before the first value is stored may each run it. If it throws, nothing is
  // cached and the next call tries again.
  std::string value = _reader();
  std::lock_guard<std::mutex> lock(_mutex);
  // The first value stored wins: a thread that finishes later drops its own and returns the cached
  // one, so callers agree.
  if (_cache.empty()) _cache = value;
  return _cache;
}

std::string get_device_id() {
  // Built on the first call; the language makes that initialisation safe when several threads
  // arrive together.
  static DeviceIdentity identity(platform_device_id_reader());
  return identity.get();
}

}  // namespace edge
