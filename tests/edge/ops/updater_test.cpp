/*
 * Tests the updater at three levels: parsing its command line, running run_update against a
 * scripted system, and running the built program as a separate process. The scripted level
 * replaces process checks, sleeping, running, starting and the clock with functions that
 * FakeSystem supplies, so a wait of sixty seconds takes no real time and the log and report can be
 * compared exactly. The program level uses real processes and files, so it matches time stamps by
 * pattern and polls for files with deadlines. Both levels read their results from the log under
 * the data folder and the report in the updates folder beside it.
 */
#include "edge/ops/updater.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "edge/core/json_io.h"
#include "edge/core/utf8_path.h"
#include "tests/edge/ops/ops_fixtures.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

// Mixes both spellings of an option: name and value as two arguments, and the two joined by an
// equals sign. The starting version is left out on purpose, which is how its default of "unknown"
// gets checked.
TEST(UpdaterCommandLine, ReadsTheSixOptions) {
  auto cl = parse_updater_command_line({"--installer", "C:/u/Q-6-Setup.exe", "--wait-for", "4242",
                                        "--app", "C:/Q/Quillmote.exe", "--data-dir=C:/Q/data",
                                        "--to-version", "6.0.1"});
  ASSERT_TRUE(cl.options);
  EXPECT_EQ(cl.options->installer, "C:/u/Q-6-Setup.exe");
  EXPECT_EQ(cl.options->wait_for, 4242);
  EXPECT_EQ(cl.options->app, "C:/Q/Quillmote.exe");
  EXPECT_EQ(cl.options->data_dir, "C:/Q/data");
  EXPECT_EQ(cl.options->from_version, "unknown");
  EXPECT_EQ(cl.options->to_version, "6.0.1");
}

TEST(UpdaterCommandLine, AnInvalidCommandLineGivesUsageAndStatusTwo) {
  // The smallest valid command line: four required options, each as a name followed by its value,
  // so the names sit at the even indexes.
  const std::vector<std::string> base = {"--installer", "i", "--wait-for", "1",
                                         "--app",       "a", "--data-dir", "d"};
  // Builds a variation of the base line. `drop_from` is the index of an option's name, and that
  // entry and the one after it are left out: 0 drops "--installer" and "i". The default of 99 lies
  // past the eight entries, so nothing is dropped. The extra arguments go last.
  auto with = [&](std::vector<std::string> extra, std::size_t drop_from = 99) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < base.size(); ++i) {
      if (i != drop_from && i != drop_from + 1) args.push_back(base[i]);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The empty line must name all four missing options in one message, in this order. In the "12a"
  // case a valid --wait-for already stands in the base, so a repeated option has its value checked
  // too.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {with({}, 0), "the following arguments are required: --installer"},
      {{}, "the following arguments are required: --installer, --wait-for, --app, --data-dir"},
      {with({"--force"}), "unrecognized arguments: --force"},
      {with({"stray"}), "unrecognized arguments: stray"},
      {with({"--wait-for", "12a"}), "argument --wait-for: invalid int value: '12a'"},
      {with({"--to-version"}), "argument --to-version: expected one argument"},
  };
  for (const auto& [args, message] : cases) {
    auto cl = parse_updater_command_line(args);
    EXPECT_FALSE(cl.options);
    EXPECT_EQ(cl.exit_code, 2);
    EXPECT_TRUE(cl.out.empty());
    // A search from the end limited to position 0 is a prefix test: the usage text has to open the
    // error output, with the specific message somewhere after it.
    EXPECT_EQ(cl.err.rfind("usage: QuillmoteUpdater [-h] --installer INSTALLER --wait-for PID", 0),
              0u);
    EXPECT_NE(cl.err.find("QuillmoteUpdater: error: " + message + "\n"), std::string::npos)
        << cl.err;
  }
}

TEST(UpdaterCommandLine, HelpPrintsUsageDescriptionAndOptions) {
  // Three required options are missing here, yet the status is 0: a request for help wins over the
  // check for required options.
  auto cl = parse_updater_command_line({"--app", "x", "-h"});
  EXPECT_FALSE(cl.options);
  EXPECT_EQ(cl.exit_code, 0);
  EXPECT_NE(cl.out.find("\nQuillmote Desktop updater.\n\nA separate program from the app, "
                        "compiled to its own QuillmoteUpdater.exe."),
            std::string::npos);
  for (const char* help :
       {"the signed installer to run", "process id of the app to wait for",
        "the app to start once the install is done", "where the log and the report go"}) {
    EXPECT_NE(cl.out.find(help), std::string::npos) << help;
  }
}

// A scripted system: a clock that the sleeps move, a process that ends after
// a number of polls, a scripted installer and a recorded restart.
struct FakeSystem {
  // 09:30:00 UTC. Only sleep_one_second moves this clock, so a reported finish time shows how many
  // sleeps came before it.
  std::chrono::system_clock::time_point clock =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + 9h + 30min;
  int polls = 0, sleeps = 0;
  int running_polls = 0;  // the process answers "running" this many times
  std::vector<std::vector<std::string>> runs;
  // The default installer succeeds and prints nothing, so it adds no "installer:" lines to the
  // log. Tests replace it to print, fail, throw or touch files.
  std::function<process::ProcessResult()> installer = [] {
    return process::ProcessResult{0, "", ""};
  };
  std::vector<fs::path> started;
  bool start_fails = false;

  // The functions capture `this` and read the fields when they are called. A test can therefore
  // set running_polls, installer or start_fails after the system was built, but this object must
  // stay in place for as long as the returned system is used.
  UpdaterSystem system() {
    UpdaterSystem s;
    // Compares before counting: with running_polls at 3 the polls numbered 0, 1 and 2 answer true
    // and the fourth answers false, leaving `polls` at 4.
    s.process_is_running = [this](long) { return polls++ < running_polls; };
    s.sleep_one_second = [this] {
      ++sleeps;
      clock += 1s;
    };
    s.make_runnable = [](const fs::path&) {};
    // Records the arguments before the installer function gets a chance to throw, so a failed run
    // is counted as well. The time limit is ignored; a timeout is played by throwing
    // ProcessTimeout.
    s.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      runs.push_back(argv);
      return installer();
    };
    s.start_app = [this](const fs::path& app) {
      if (start_fails)
        throw process::ProcessStartError("Cannot start app: No such file or directory", 2);
      started.push_back(app);
    };
    s.now = [this] { return clock; };
    // A fixed text, one hour ahead of the UTC clock. It keeps the log lines comparable and makes a
    // mix-up of local time in the log and UTC in the report visible.
    s.local_stamp = [](std::chrono::system_clock::time_point) {
      return std::string("2026-12-21 10:30:00");
    };
    return s;
  }
};

// Runs run_update in a temporary install folder. `fake` has to be declared before `sys`, since
// members are initialised in order of declaration and `sys` is built from it.
struct UpdaterFixture : ::testing::Test {
  TempFolder tmp;
  FakeSystem fake;
  UpdaterSystem sys = fake.system();
  UpdaterOptions options;

  void SetUp() override {
    options.installer = tmp / "Q/updates/Quillmote-6.0.1-Setup.exe";
    options.wait_for = 4242;
    options.app = tmp / "Q/Quillmote";
    options.data_dir = tmp / "Q/data";
    options.from_version = "6.0.0";
    options.to_version = "6.0.1";
    testing::write_file(options.installer, "installer");
    testing::write_file(options.installer.string() + ".sig", "sig");
  }
  // The log's messages without their stamps.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    // The stamp has 19 characters and two spaces follow it, so the message starts at index 21.
    // Installer output keeps its own two-space indent. The check is an EXPECT because ASSERT
    // macros cannot be used in a function that returns a value.
    for (auto& line : testing::lines_of(testing::read_file(tmp / "Q/data/logs/update.log"))) {
      EXPECT_EQ(line.rfind("2026-12-21 10:30:00  ", 0), 0u) << line;
      out.push_back(line.substr(21));
    }
    return out;
  }
  ojson report() const {
    return ojson::parse(testing::read_file(tmp / "Q/updates/last_update_report.json"));
  }
};

TEST_F(UpdaterFixture, ASuccessfulUpdateLogsReportsCleansUpAndRestarts) {
  fake.running_polls = 3;  // ends between the third and the fourth poll
  // One line ends in CRLF and the other in LF; the log must show both without a trailing carriage
  // return.
  fake.installer = [] { return process::ProcessResult{0, "step one\r\nstep two\n", ""}; };
  EXPECT_EQ(run_update(options, sys), 0);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "=== update 6.0.0 -> 6.0.1 ===", "app (process 4242) exited after 3 seconds",
                       "running Quillmote-6.0.1-Setup.exe", "  installer: step one",
                       "  installer: step two", "installed", "update complete", "restarted"}));
  ASSERT_EQ(fake.runs.size(), 1u);
  EXPECT_EQ(fake.runs[0],
            (std::vector<std::string>{options.installer.string(), "/VERYSILENT",
                                      "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCANCEL"}));
  // A successful install removes the download and its signature; the failure tests below expect
  // both to stay.
  EXPECT_FALSE(fs::exists(options.installer));
  EXPECT_FALSE(fs::exists(options.installer.string() + ".sig"));
  EXPECT_EQ(fake.started, std::vector<fs::path>{options.app});
  // Compares the raw bytes, which fixes the key order, the indent, the CRLF line ends and the
  // final newline. The finish time is 09:30:00 plus the three one-second sleeps, given in UTC,
  // while the log shows local time.
  std::string bytes = testing::read_file(tmp / "Q/updates/last_update_report.json");
  EXPECT_EQ(bytes,
            "{\r\n  \"delivered\": false,\r\n  \"status\": \"ok\",\r\n  \"failed_step\": null,\r\n"
            "  \"from_version\": \"6.0.0\",\r\n  \"to_version\": \"6.0.1\",\r\n"
            "  \"finished_at\": \"2026-12-21T09:30:03+00:00\"\r\n}\r\n");
}

TEST_F(UpdaterFixture, AProcessIdOfNoProcessEndsTheWaitAtOnce) {
  // The first poll already answers "not running", so no sleep happens and the waiting time is
  // logged as 0 seconds.
  fake.running_polls = 0;
  EXPECT_EQ(run_update(options, sys), 0);
  EXPECT_EQ(log().at(1), "app (process 4242) exited after 0 seconds");
  EXPECT_EQ(fake.sleeps, 0);
}

TEST_F(UpdaterFixture, AnAppThatNeverEndsFailsAfterSixtyPollsAndIsStartedAgain) {
  // Far more than the updater is willing to poll, so its own limit ends the wait. Equal counts of
  // 60 polls and 60 sleeps mean that the last poll is followed by a sleep as well.
  fake.running_polls = 1000;
  EXPECT_EQ(run_update(options, sys), 1);
  EXPECT_EQ(fake.polls, 60);
  EXPECT_EQ(fake.sleeps, 60);
  // A wait that fails must not reach the installer, whose file stays for another try. The old app
  // is still started again, so the user is not left without it.
  EXPECT_TRUE(fake.runs.empty());
  EXPECT_TRUE(fs::exists(options.installer));
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "=== update 6.0.0 -> 6.0.1 ===",
                       "FAILED at wait-for-exit: the application (process 4242) is still running "
                       "after 60 seconds",
                       "restarted"}));
  EXPECT_EQ(report()["status"], "failed");
  EXPECT_EQ(report()["failed_step"], "wait-for-exit");
  EXPECT_EQ(fake.started.size(), 1u);
}

TEST_F(UpdaterFixture, InstallerFailuresEndInTheFailedReportAndARestart) {
  struct Case {
    std::function<process::ProcessResult()> installer;
    bool remove_installer;
    std::vector<std::string> tail;  // the lines after "running ..."
  };
  // Three ways to fail: a nonzero exit status, a timeout and a program that cannot be started. The
  // first case also fixes the order of output, with the lines of standard output before those of
  // standard error. The two exceptions bring no output, so their message is the only thing logged
  // before the restart.
  const Case cases[] = {
      {[] {
         return process::ProcessResult{3, "one\ntwo\n", "three\n"};
       },
       false,
       {"  installer: one", "  installer: two", "  installer: three",
        "FAILED at install: installer exited with 3", "restarted"}},
      {[]() -> process::ProcessResult {
         throw process::ProcessTimeout("Command 'x /VERYSILENT' timed out after 600 seconds", 600s);
       },
       false,
       {"FAILED at install: Command 'x /VERYSILENT' timed out after 600 seconds", "restarted"}},
      {[]() -> process::ProcessResult {
         throw process::ProcessStartError("Cannot start x: Exec format error", 8);
       },
       false,
       {"FAILED at install: Cannot start x: Exec format error", "restarted"}},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty log, because the indexes below count from the first line of
    // this run.
    fs::remove(tmp / "Q/data/logs/update.log");
    fake.installer = c.installer;
    EXPECT_EQ(run_update(options, sys), 1);
    auto lines = log();
    // Skips the three lines that the cases share: the heading, the end of the wait and "running
    // ...".
    std::vector<std::string> tail(lines.begin() + 3, lines.end());
    EXPECT_EQ(lines.at(2), "running Quillmote-6.0.1-Setup.exe");
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(report()["failed_step"], "install");
    EXPECT_TRUE(fs::exists(options.installer));
    EXPECT_TRUE(fs::exists(options.installer.string() + ".sig"));
  }
  // With the installer gone, the failure takes index 2, where "running ..." stood before: the file
  // is looked for before the run is announced. The message gives the absolute path.
  fs::remove(options.installer);
  fs::remove(tmp / "Q/data/logs/update.log");
  EXPECT_EQ(run_update(options, sys), 1);
  EXPECT_EQ(log().at(2),
            "FAILED at install: installer not found: " + fs::absolute(options.installer).string());
}

TEST_F(UpdaterFixture, CleanupProblemsAreLoggedAndTheUpdateStillCompletes) {
  // A signature that is already missing is no problem worth logging; the search for "could not
  // remove" must find nothing.
  fs::remove(options.installer.string() + ".sig");
  EXPECT_EQ(run_update(options, sys), 0);
  for (const auto& line : log()) EXPECT_EQ(line.find("could not remove"), std::string::npos);

  // The first run removed the installer, so both files are written anew, and the old log goes so
  // that the line index below holds.
  fs::remove(tmp / "Q/data/logs/update.log");
  testing::write_file(options.installer, "installer");
  testing::write_file(options.installer.string() + ".sig", "sig");
  // The installer removes its own download.
  fake.installer = [this] {
    fs::remove(options.installer);
    return process::ProcessResult{0, "", ""};
  };
  EXPECT_EQ(run_update(options, sys), 0);
  auto lines = log();
  // Index 4 follows the heading, the end of the wait, "running ..." and "installed". Once removing
  // the installer has failed, the signature is left in place, and the report still says "ok"
  // because the install itself worked.
  EXPECT_EQ(lines.at(4), "could not remove the downloaded installer: No such file or directory");
  EXPECT_TRUE(fs::exists(options.installer.string() + ".sig"));
  EXPECT_EQ(report()["status"], "ok");
}

TEST_F(UpdaterFixture, AnAppThatCannotStartKeepsTheUpdatesStatus) {
  // The exit status describes the install, not the restart: a failed start adds a last log line
  // and leaves the status at 0.
  fake.start_fails = true;
  EXPECT_EQ(run_update(options, sys), 0);
  EXPECT_EQ(log().back(), "could not restart the app: Cannot start app: No such file or directory");
}

TEST_F(UpdaterFixture, VersionsLeftOutReadUnknownAndUnwritableFilesAreSkipped) {
  options.from_version = options.to_version = "unknown";
  // The log folder cannot be made: the lines are dropped, the update goes on.
  testing::write_file(tmp / "Q/data/logs", "a file in the way");
  // A plain file named "logs" blocks the folder of that name. log() is not used here, as there is
  // no log to read; the report and the restart show that the update ran to its end.
  EXPECT_EQ(run_update(options, sys), 0);
  EXPECT_EQ(report()["from_version"], "unknown");
  EXPECT_EQ(report()["to_version"], "unknown");
  EXPECT_EQ(fake.started.size(), 1u);
}

TEST(UpdaterPaths, TheReportGoesBesideTheDataFolder) {
  // The log lives inside the data folder, while the report goes to "updates" in the parent:
  // /Q/data gives /Q/updates.
  EXPECT_EQ(update_log_path("/Q/data"), fs::path("/Q/data/logs/update.log"));
  EXPECT_EQ(update_report_path("/Q/data"), fs::path("/Q/updates/last_update_report.json"));
}

// The real program, with the stand-in program (updater_stand_in_main.cpp)
// as the installer that prints and exits with a chosen status, as the app
// that is waited for and as the app that is started again.
struct UpdaterProgram : ::testing::Test {
  TempFolder tmp;
  // The paths below build on `install` and `tmp`, so the order of declaration matters. The marker
  // lies outside the install folder.
  fs::path install = tmp / "Q";
  fs::path app = install / process::executable_name("Quillmote");
  fs::path installer = install / "updates" / "Quillmote-6.0.1-Setup.exe";
  fs::path marker = tmp / "restarted.txt";

  // Creates the parent folders first, since copy_file does not, and overwrites an earlier copy.
  static void copy_stand_in(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(QM_UPDATER_STAND_IN_EXE, to, fs::copy_options::overwrite_existing);
  }
  void SetUp() override {
    copy_stand_in(app);
    // Leaves the marker's path in a file beside the app, in UTF-8, so the started copy can be told
    // where to write without any extra argument.
    testing::write_file(app.string() + ".marker", utf8_path(marker));
  }
  // Prepares a download whose installer exits with `status`, which is passed in a file beside it.
  // Because the execute bits are taken away, a run on a system that has them succeeds only if the
  // updater sets them itself. The signature file is filler that gives the cleanup something to
  // remove.
  void write_installer(int status) {
    copy_stand_in(installer);
    // As downloaded: no execute bit.
    fs::permissions(installer,
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    testing::write_file(installer.string() + ".status", std::to_string(status));
    testing::write_file(installer.string() + ".sig", std::string(64, 's'));
  }
  // The app the updater waits for: a process that ends after `ms`.
  long app_running_for(int ms) {
    return process::spawn_detached({QM_UPDATER_STAND_IN_EXE, "--sleep-ms", std::to_string(ms)},
                                   tmp.path());
  }
  // Puts the updater's path in front of the arguments and gives the whole run 30 seconds, so a
  // stuck updater ends the test instead of hanging it.
  process::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), QM_UPDATER_EXE);
    return process::run_process(args, 30s);
  }
  // The order of the entries matters to the invalid command line test, which overwrites index 3,
  // the value of --wait-for.
  std::vector<std::string> args(long pid, const fs::path& data_dir) {
    return {"--installer",    utf8_path(installer),
            "--wait-for",     std::to_string(pid),
            "--app",          utf8_path(app),
            "--data-dir",     utf8_path(data_dir),
            "--from-version", "6.0.0",
            "--to-version",   "6.0.1"};
  }
  std::vector<std::string> args(long pid) { return args(pid, install / "data"); }
  std::vector<std::string> log_messages(const fs::path& data_dir) {
    std::vector<std::string> out;
    std::string bytes = testing::read_file(data_dir / "logs" / "update.log");
    // The real clock is in use, so stamps are matched by shape. The group starts after exactly two
    // spaces and so keeps the indent of installer lines.
    std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (.*)$)");
    for (const auto& line : testing::lines_of(bytes)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
      out.push_back(m[1]);
    }
    // Checked on the raw bytes, because the split lines no longer carry their line ends.
    EXPECT_NE(bytes.find("\r\n"), std::string::npos);
    return out;
  }
  std::vector<std::string> log_messages() { return log_messages(install / "data"); }
  // The working folder the restarted app found itself in. The marker comes
  // whole through a rename, but a reader may find it still held by the
  // rename for a moment (Windows): an empty read is taken again.
  fs::path restarted_in() {
    const auto end = std::chrono::steady_clock::now() + 5s;
    std::string text;
    while ((text = testing::read_file(marker)).empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    auto lines = testing::lines_of(text);
    if (lines.empty()) {
      // Records the failure without leaving the function, as the fatal macros need a void return
      // type. The caller gets an empty path.
      ADD_FAILURE() << "the app was not started again (no " << marker << ")";
      return {};
    }
    return path_from_utf8(lines.at(0));
  }
};

TEST_F(UpdaterProgram, WaitsInstallsReportsAndRestartsTheApp) {
  write_installer(0);
  // The app ends when told: once the updater has logged its start (its
  // first look finds the app running) and is into its first second of
  // waiting, however long the programs took to start.
  const fs::path release = tmp / "release";
  long running =
      process::spawn_detached({QM_UPDATER_STAND_IN_EXE, "--until", utf8_path(release)}, tmp.path());
  // The updater runs on another thread because run() blocks until it exits, and this thread still
  // has to release the app it waits for.
  auto updater = std::async(std::launch::async, [&] { return run(args(running)); });
  const fs::path log_file = install / "data" / "logs" / "update.log";
  const auto end = std::chrono::steady_clock::now() + 20s;
  // The heading is the first thing logged, so "===" shows that the updater has started. After the
  // deadline the loop gives up and the release file is still written, so the waiting app can end.
  while (testing::read_file(log_file).find("===") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  // The first poll comes right after the heading and finds the app running. The release at about
  // 300 ms falls into the one-second sleep, so the second poll finds the app gone and the log says
  // 1 second.
  std::this_thread::sleep_for(300ms);
  testing::write_file(release, "");
  process::ProcessResult r = updater.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{
                "=== update 6.0.0 -> 6.0.1 ===",
                "app (process " + std::to_string(running) + ") exited after 1 seconds",
                "running Quillmote-6.0.1-Setup.exe",
                "  installer: args: /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL",
                "  installer: second line", "  installer: to stderr", "installed",
                "update complete", "restarted"}));
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(installer.string() + ".sig"));
  std::string bytes = testing::read_file(install / "updates/last_update_report.json");
  EXPECT_EQ(bytes.substr(bytes.size() - 3), "}\r\n");
  ojson report = ojson::parse(bytes);
  EXPECT_EQ(report["status"], "ok");
  EXPECT_EQ(report["failed_step"], nullptr);
  // The fraction of a second is optional, as the real clock may or may not give one; the offset
  // must be UTC.
  EXPECT_TRUE(std::regex_match(report["finished_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  // Compares the folders themselves and not their spelling, so a temporary path reached through a
  // link still matches. The app has to be started with the install folder as its working folder.
  EXPECT_TRUE(fs::equivalent(restarted_in(), install));
}

TEST_F(UpdaterProgram, AFailedInstallIsReportedAndTheAppStillComesBack) {
  write_installer(3);
  // Ends at once, and the loop then waits until the system no longer reports the process. Only
  // then is "exited after 0 seconds" certain.
  long ended = app_running_for(0);
  while (process::process_is_running(ended)) std::this_thread::sleep_for(5ms);
  process::ProcessResult r = run(args(ended));
  EXPECT_EQ(r.exit_code, 1);
  auto messages = log_messages();
  // Heading, end of the wait, "running ...", three lines of installer output, the failure and the
  // restart. The fatal check guards the indexes used below.
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[1], "app (process " + std::to_string(ended) + ") exited after 0 seconds");
  EXPECT_EQ(messages[6], "FAILED at install: installer exited with 3");
  EXPECT_EQ(messages[7], "restarted");
  ojson report = ojson::parse(testing::read_file(install / "updates/last_update_report.json"));
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["failed_step"], "install");
  EXPECT_TRUE(fs::exists(installer));
  EXPECT_TRUE(fs::equivalent(restarted_in(), install));
}

TEST_F(UpdaterProgram, PathsOutsideTheSystemCodePageArriveWhole) {
  // On Windows a program is also handed its arguments in the system's code
  // page, which holds neither of these letters.
  const fs::path data = install / path_from_utf8("data-\xce\xa9\xd0\xb6");
  write_installer(0);
  process::ProcessResult r = run(args(app_running_for(0), data));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto messages = log_messages(data);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "restarted");
  EXPECT_TRUE(fs::exists(install / "updates/last_update_report.json"));
}

TEST_F(UpdaterProgram, AnInvalidCommandLineStartsNothing) {
  write_installer(0);
  // One line lacks required options, the other has a value that is no number. A third, below, is
  // complete except for a bad process id.
  for (auto bad : {std::vector<std::string>{"--installer", utf8_path(installer)},
                   std::vector<std::string>{"--wait-for", "abc"}}) {
    process::ProcessResult r = run(bad);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("usage: QuillmoteUpdater", 0), 0u) << r.err;
  }
  auto a = args(1);
  a[3] = "x1";
  EXPECT_EQ(run(a).exit_code, 2);
  // Nothing in the fixture creates the data folder, so its absence shows that no log was opened.
  // Together with the missing report and marker this shows that the updater stopped at parsing.
  EXPECT_FALSE(fs::exists(install / "data"));
  EXPECT_FALSE(fs::exists(install / "updates/last_update_report.json"));
  EXPECT_FALSE(fs::exists(marker));
  process::ProcessResult help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Quillmote Desktop updater."), std::string::npos);
}

}  // namespace
}  // namespace edge
