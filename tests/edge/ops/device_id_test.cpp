/*
 * Checks how the machine's identifier is read through an outside command on Linux and on Windows,
 * and how the result is kept. The readers take the function that runs the command as a parameter,
 * so a fake can record the command line and time limit and then answer or throw. That lets the
 * tests for both systems run on either one. DeviceIdentity is tested with a counting reader, and
 * the last test runs this machine's own reader for real.
 */
#include "edge/ops/device_id.h"

#include <gtest/gtest.h>

#include "edge/core/errors.h"
#include "tests/edge/ops/ops_fixtures.h"

namespace edge {
namespace {

using namespace std::chrono_literals;

// A runner that answers with a fixed result (or throws) and records its calls.
struct FakeRunner {
  process::ProcessResult result;
  // When set, it is called after the call has been recorded and is meant to throw; `result` is
  // then not returned.
  std::function<void()> fail;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::milliseconds> limits;

  ProcessRunner runner() {
    // Captures the fake by pointer: a test may change `result` between calls, but the fake must
    // outlive the runner.
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
      calls.push_back(argv);
      limits.push_back(limit);
      if (fail) fail();
      return result;
    };
  }
};

std::string nested_text(const std::exception& e) {
  try {
    // Does nothing when `e` carries no nested exception, and the function then falls through to
    // "(none)".
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return "(none)";
}

TEST(LinuxSmbiosUuid, RunsSudoNonInteractivelyAndLowerCasesTheValue) {
  FakeRunner fake;
  fake.result = {0, "  4C4C4544-0042-3510-8051-B7C04F4E3132\n", ""};
  EXPECT_EQ(read_linux_smbios_uuid(fake.runner()), "4c4c4544-0042-3510-8051-b7c04f4e3132");
  ASSERT_EQ(fake.calls.size(), 1u);
  // With -n sudo fails instead of asking for a password, which nobody could type here.
  EXPECT_EQ(fake.calls[0],
            (std::vector<std::string>{"sudo", "-n", "dmidecode", "-s", "system-uuid"}));
  EXPECT_EQ(fake.limits[0], 5s);
  // No placeholder check on Linux.
  fake.result.out = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(read_linux_smbios_uuid(fake.runner()), "00000000-0000-0000-0000-000000000000");
}

TEST(LinuxSmbiosUuid, EachFailureHasItsOwnMessageWithTheCauseNested) {
  // Ends the two messages about a non-zero exit; the other failures do not point at sudoers.
  const std::string sudoers =
      ". Most likely the quillmote NOPASSWD sudoers entry for '/usr/bin/dmidecode -s "
      "system-uuid' is missing or the path doesn't match \u2014 check /etc/sudoers.d/quillmote.";
  struct Case {
    process::ProcessResult result;
    std::function<void()> fail;
    std::string message;
  };
  // In order: the command cannot start, exits 1 with a reason, exits 1 with blank stderr, times
  // out, and succeeds with blank output. Blank text is trimmed first, so "  \n" reads as "no
  // stderr" and " \n" counts as empty output in spite of exit code 0.
  const Case cases[] = {
      {{},
       [] { throw process::ProcessStartError("Cannot start sudo: No such file or directory", 2); },
       "dmidecode not installed. Fix: sudo apt install dmidecode"},
      {{1, "", "sudo: a password is required\n"},
       nullptr,
       "dmidecode failed (exit 1): sudo: a password is required" + sudoers},
      {{1, "", "  \n"}, nullptr, "dmidecode failed (exit 1): no stderr" + sudoers},
      {{},
       [] { throw process::ProcessTimeout("Command 'sudo' timed out after 5 seconds", 5s); },
       "dmidecode timed out after 5s. With sudo -n this should never happen; if it did, the "
       "system is overloaded or dmidecode is blocked on something below the kernel."},
      {{0, " \n", ""},
       nullptr,
       "dmidecode returned empty output for system-uuid. Check `sudo dmidecode -s system-uuid` "
       "manually."},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that a `fail` set by one case cannot leak into the next.
    FakeRunner fake;
    fake.result = c.result;
    fake.fail = c.fail;
    try {
      read_linux_smbios_uuid(fake.runner());
      ADD_FAILURE() << c.message;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  FakeRunner refused;
  refused.result = {1, "", "sudo: a password is required"};
  try {
    read_linux_smbios_uuid(refused.runner());
  } catch (const RuntimeError& e) {
    // The nested cause names the full command and its exit status, while the stderr text stands in
    // the outer message.
    EXPECT_EQ(nested_text(e),
              "Command 'sudo -n dmidecode -s system-uuid' returned non-zero exit status 1");
  }
}

TEST(WindowsSmbiosUuid, QueriesCimAndTrimsAndLowerCases) {
  FakeRunner fake;
  // The text on stderr must not matter when the exit code is 0, and the Windows line end has to be
  // trimmed off.
  fake.result = {0, "4C4C4544-0042-3510-8051-B7C04F4E3132\r\n", "warning\r\n"};
  EXPECT_EQ(read_windows_smbios_uuid(fake.runner()), "4c4c4544-0042-3510-8051-b7c04f4e3132");
  EXPECT_EQ(fake.calls[0],
            (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                      "(Get-CimInstance Win32_ComputerSystemProduct).UUID"}));
  EXPECT_EQ(fake.limits[0], 15s);
}

TEST(WindowsSmbiosUuid, PlaceholdersAndEmptyOutputAreRefusedWithTheValueQuoted) {
  const std::string tail = "); this board does not carry a usable hardware identity.";
  // The value is lower-cased before it is compared and quoted, so the upper-case F's are caught as
  // well. Output that is empty after trimming takes the same path and is quoted as ''.
  const std::pair<std::string, std::string> cases[] = {
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\r\n", "'ffffffff-ffff-ffff-ffff-ffffffffffff'"},
      {"12345678-1234-5678-90AB-CDDEEFAABBCC", "'12345678-1234-5678-90ab-cddeefaabbcc'"},
      {"03000200-0400-0500-0006-000700080009", "'03000200-0400-0500-0006-000700080009'"},
      {"00000000-0000-0000-0000-000000000000", "'00000000-0000-0000-0000-000000000000'"},
      {"\r\n", "''"},
  };
  for (const auto& [out, quoted] : cases) {
    FakeRunner fake;
    fake.result = {0, out, ""};
    try {
      read_windows_smbios_uuid(fake.runner());
      ADD_FAILURE() << out;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.what(), "SMBIOS UUID is missing or a well-known placeholder (" + quoted + tail);
    }
  }
}

TEST(WindowsSmbiosUuid, AFailedQueryNamesItsFailureAndTheCheck) {
  // Both failures end with this hint. Unlike the Linux messages, these carry the cause's own text
  // in the outer message.
  const std::string check =
      ". Check: powershell (Get-CimInstance Win32_ComputerSystemProduct).UUID";
  FakeRunner exit1;
  exit1.result = {1, "", "boom"};
  EXPECT_EQ(testing::error_of([&] { read_windows_smbios_uuid(exit1.runner()); }),
            "Could not read the SMBIOS UUID via WMI: Command 'powershell -NoProfile "
            "-NonInteractive -Command (Get-CimInstance Win32_ComputerSystemProduct).UUID' "
            "returned non-zero exit status 1" +
                check);
  FakeRunner missing;
  missing.fail = [] { throw process::ProcessStartError("Cannot start powershell: not found", 2); };
  EXPECT_EQ(testing::error_of([&] { read_windows_smbios_uuid(missing.runner()); }),
            "Could not read the SMBIOS UUID via WMI: Cannot start powershell: not found" + check);
}

TEST(DeviceIdentity, KeepsTheFirstSuccessAndRetriesAfterEveryFailure) {
  int calls = 0;
  bool fail = true;
  // The reader captures `calls` and `fail` by reference, so the test can switch it between failing
  // and working and see how often it ran.
  DeviceIdentity id([&] {
    ++calls;
    if (fail) throw RuntimeError("no id");
    return std::string("abc");
  });
  EXPECT_THROW(id.get(), RuntimeError);
  EXPECT_THROW(id.get(), RuntimeError);
  // Two failures mean two reads: an error is not remembered.
  EXPECT_EQ(calls, 2);
  fail = false;
  EXPECT_EQ(id.get(), "abc");
  fail = true;
  EXPECT_EQ(id.get(), "abc");
  // The third read succeeded and was kept. The last get() returned "abc" without a fourth read,
  // although the reader would have thrown.
  EXPECT_EQ(calls, 3);
}

TEST(DeviceIdentity, ThisMachinesReaderRunsTheRealSudo) {
  // Whatever this machine has: an identifier, or one of the reader's own
  // messages (no sudo here, or no sudoers entry).
  try {
    std::string id = platform_device_id_reader()();
    EXPECT_FALSE(id.empty());
  } catch (const RuntimeError& e) {
    std::string m = e.what();
    // The five Linux messages tested above all begin with "dmidecode", so the prefix covers them
    // whatever this machine lacks.
    EXPECT_TRUE(m.rfind("dmidecode", 0) == 0) << m;
  }
}

}  // namespace
}  // namespace edge
