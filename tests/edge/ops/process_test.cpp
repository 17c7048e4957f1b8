/*
 * Exercises the process helpers with real programs, mostly small shell scripts written into a
 * temporary folder. run_process is checked for output, exit status, program lookup, start errors
 * and time-outs, and timeout_message for its wording. spawn_detached returns without the child's
 * output, so its test has the child describe itself in a file and waits for that file. The last
 * test follows a forked child through ending and being reaped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "edge/core/portable.h"
#include "process/run.h"
#include "tests/edge/ops/ops_fixtures.h"

namespace edge {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

TEST(RunProcess, CapturesBothStreamsAndTheExitStatusFromAnArgumentVector) {
  TempFolder tmp;
  // printf repeats its format for each argument, so every argument appears on its own "out:" line
  // and a split one would show as an extra line.
  auto prog =
      testing::write_script(tmp / "prog", R"(printf 'out:%s\n' "$@"; echo err >&2; exit 3)");
  // An argument with a blank and a shell character stays one argument.
  auto r = process::run_process({prog.string(), "a b", "$(touch x)"}, 5s);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out:a b\nout:$(touch x)\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "x"));
}

TEST(RunProcess, FindsTheProgramOnTheGivenSearchPathOnly) {
  TempFolder tmp;
  testing::write_script(tmp / "bin" / "tool", "echo found");
  process::RunOptions opts;
  opts.search_path = (tmp / "bin").string();
  EXPECT_EQ(process::run_process({"tool"}, 5s, opts).out, "found\n");
  try {
    // The folder does not exist, so the lookup fails with ENOENT, and the message names the
    // program as it was given.
    process::RunOptions none;
    none.search_path = (tmp / "none").string();
    process::run_process({"tool"}, 5s, none);
    FAIL();
  } catch (const process::ProcessStartError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_STREQ(e.what(), "Cannot start tool: No such file or directory");
  }
}

TEST(RunProcess, AProgramThatCannotBeExecutedIsAStartError) {
  TempFolder tmp;
  // A proper script, but without the execute permission; the second file has the permission and
  // content the system cannot load.
  testing::write_file(tmp / "plain", "#!/bin/sh\necho hi\n");
  EXPECT_THROW(process::run_process({(tmp / "plain").string()}, 5s), process::ProcessStartError);
  auto bad = tmp / "bad";
  // The literal is in two parts because a hex escape takes in all hex digits that follow: joined,
  // the E of ELF would become part of it.
  testing::write_file(bad,
                      "\x7f"
                      "ELF garbage");
  std::filesystem::permissions(bad, std::filesystem::perms::owner_all);
  EXPECT_THROW(process::run_process({bad.string()}, 5s), process::ProcessStartError);
}

TEST(RunProcess, ATimeOutKillsTheProgramAndItsChildrenAndMasksSecrets) {
  TempFolder tmp;
  // The child keeps the output pipe open: the kill must take it too, or the
  // read would wait for it.
  auto prog = testing::write_script(tmp / "slow", "sleep 30 & echo started; wait");
  auto t0 = std::chrono::steady_clock::now();
  try {
    process::RunOptions secret;
    // Index 2 of the vector, counting the program as 0, is "hunter2"; the word "password" before
    // it stays readable in the message.
    secret.secret_args = {2};
    process::run_process({prog.string(), "password", "hunter2"}, 300ms, secret);
    FAIL();
  } catch (const process::ProcessTimeout& e) {
    EXPECT_EQ(std::string(e.what()),
              "Command '" + prog.string() + " password ********' timed out after 0.3 seconds");
    EXPECT_EQ(e.limit(), 300ms);
  }
  // Well below the 30 seconds the child sleeps, so a run that waited for the child would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Exit codes are 0 to 255, so a negative value can only mean a signal. In the script, $$ is the
// shell itself.
TEST(RunProcess, ASignalEndingTheProgramGivesMinusItsNumber) {
  TempFolder tmp;
  auto prog = testing::write_script(tmp / "die", "kill -TERM $$");
  EXPECT_EQ(process::run_process({prog.string()}, 5s).exit_code, -SIGTERM);
}

TEST(TimeoutMessage, WholeSecondsAreWrittenAsIntegers) {
  EXPECT_EQ(process::timeout_message({"setup.exe", "/VERYSILENT"}, 600s, {}),
            "Command 'setup.exe /VERYSILENT' timed out after 600 seconds");
}

TEST(TimeoutMessage, OtherLimitsAreWrittenWithThePlacesTheyNeed) {
  // Trailing zeros are dropped and the zeros after the point are kept: 1250 ms is 1.25, and 5 ms
  // is 0.005.
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {300ms, "0.3"}, {1250ms, "1.25"}, {5ms, "0.005"}, {60010ms, "60.01"}, {1001ms, "1.001"}};
  for (const auto& [limit, shown] : cases) {
    EXPECT_EQ(process::timeout_message({"nmcli"}, limit, {}),
              std::string("Command 'nmcli' timed out after ") + shown + " seconds");
  }
}

TEST(SpawnDetached, StartsInItsFolderWithNullStreamsAndNoInheritedDescriptors) {
  TempFolder tmp;
  std::filesystem::create_directories(tmp / "work");
  auto report = tmp / "report.txt";
  // The report is written under a temporary name and then renamed, so the file waited for is
  // complete as soon as it exists. Its lines are the working folder, the argument, the open
  // descriptors, the target of standard input and the session id.
  auto prog = testing::write_script(
      tmp / "child",
      "{ pwd; echo \"$1\"; ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo; "
      "readlink /proc/$$/fd/0; ps -o sid= -p $$ | tr -d ' '; } > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"");
  // A descriptor of ours without the close-on-exec mark must not pass over.
  // (Numbered from 100: the child's shell keeps its script open on a
  // descriptor of its own from 10 on, which the lowest free number, once 3
  // to 9 are taken by whoever started the tests, would have matched.)
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // F_DUPFD takes the lowest free number from 100 up and leaves the close-on-exec mark off, which
  // is what makes the copy a real test.
  const int leaked = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaked, 100);
  long pid = process::spawn_detached({prog.string(), "one arg", report.string()}, tmp / "work");
  ::close(leaked);
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(testing::wait_for_file(report, 5s));
  auto lines = testing::lines_of(testing::read_file(report));
  // Four lines are enough: where ps gives no output, the session line is missing and its check is
  // skipped.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], (tmp / "work").string());
  EXPECT_EQ(lines[1], "one arg");
  // 0, 1, 2 and the descriptor ls itself opens for /proc/<pid>/fd.
  EXPECT_EQ(lines[2].find(std::to_string(leaked) + " "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "/dev/null");
  if (lines.size() > 4) {
    EXPECT_NE(lines[4], std::to_string(::getsid(0)));  // a session of its own
  }
}

TEST(SpawnDetached, AMissingProgramOrFolderIsAStartError) {
  TempFolder tmp;
  EXPECT_THROW(process::spawn_detached({(tmp / "none").string()}, tmp.path()),
               process::ProcessStartError);
  // The program exists here, so ENOENT can only come from the folder.
  auto prog = testing::write_script(tmp / "ok", "exit 0");
  try {
    process::spawn_detached({prog.string()}, tmp / "no-such-folder");
    FAIL();
  } catch (const process::ProcessStartError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

TEST(ProcessIsRunning, SeesLiveEndedAndUnreapedProcesses) {
  EXPECT_TRUE(process::process_is_running(current_process_id()));
  pid_t child = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test program.
  if (child == 0) ::_exit(0);
  // Ended but not reaped yet: it has ended all the same.
  for (int i = 0; i < 200 && process::process_is_running(child); ++i)
    std::this_thread::sleep_for(5ms);
  // An unreaped child keeps its process id, so a test for the id alone would still call it
  // running. The loop above gives it about a second (200 times 5 ms) to end.
  EXPECT_FALSE(process::process_is_running(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process::process_is_running(child));
  // To kill(), 0 and negative numbers mean process groups and not one process, so they must give
  // false.
  EXPECT_FALSE(process::process_is_running(0));
  EXPECT_FALSE(process::process_is_running(-5));
}

}  // namespace
}  // namespace edge
