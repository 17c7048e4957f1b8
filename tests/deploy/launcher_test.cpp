// The launcher on temporary installs: the missing-bundle report, the
// --selftest switch, the report's rows and verdict, and the built program.
#include "deploy/launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/testing/temp_folder.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// The real bundles in the source tree, which the temporary installs link to instead of copying.
const fs::path kModels = fs::path(QM_SOURCE_DIR) / "models";

// Builds a small install in a temporary folder; passing false for pose or hand leaves out that
// model to provoke a failure.
struct Install {
  TempFolder dir;
  // The launcher works in the install root; the test's own folder comes back.
  fs::path cwd = fs::current_path();
  // Runs before dir is destroyed, so the process is no longer working inside the temporary folder
  // by then.
  ~Install() { fs::current_path(cwd); }
  explicit Install(bool pose = true, bool hand = true) {
    fs::create_directories(dir / "models");
    fs::create_directories(dir / "edge" / "config");
    fs::copy_file(fs::path(QM_SOURCE_DIR) / "edge/config/version.json",
                  dir / "edge/config/version.json");
    if (pose)
      fs::create_symlink(kModels / "pose_landmarker_lite.task",
                         dir / "models/pose_landmarker_lite.task");
    if (hand)
      fs::create_symlink(kModels / "hand_landmarker.task", dir / "models/hand_landmarker.task");
  }
  // Calls the launcher inside the test process, with a counter in place of the real server, so a
  // test can tell whether the server would have started.
  int run(std::vector<std::string> args, int* server_runs = nullptr) {
    std::vector<char*> argv = {const_cast<char*>("Quillmote")};
    // The pointers lead into args, which is taken by value and so stays alive and writable until
    // launcher_main returns.
    for (auto& a : args) argv.push_back(a.data());
    LauncherOptions options;
    options.root = dir.path();
    options.run_server = [server_runs] {
      if (server_runs) ++*server_runs;
    };
    return launcher_main(static_cast<int>(argv.size()), argv.data(), options);
  }
  std::string log(const char* name) { return read_file(dir / "data" / "logs" / name); }
};

// Tests that need a working install skip themselves when the bundles have not been fetched.
bool models_present() {
  return fs::is_regular_file(kModels / "pose_landmarker_lite.task") &&
         fs::is_regular_file(kModels / "hand_landmarker.task");
}

// The check comes before any mode is chosen: a plain start and a self test both return 1, and
// neither starts the server nor writes a self-test report.
TEST(Launcher, AMissingBodyBundleIsReportedAndNothingRuns) {
  const std::string message_end =
      "\n\nbut the tracking model is missing. Reinstalling will fix this.";
  // The second round puts a folder where the model file belongs, which must count as missing just
  // like no entry at all.
  for (bool as_folder : {false, true}) {
    Install install(false, false);
    if (as_folder) fs::create_directories(install.dir / "models" / "pose_landmarker_lite.task");
    write_file(install.dir / "data" / "logs" / "startup_error.log", "old\n");
    int runs = 0;
    EXPECT_EQ(install.run({}, &runs), 1);
    EXPECT_EQ(install.run({"--selftest"}, &runs), 1);
    EXPECT_EQ(runs, 0);
    std::string entry =
        "Quillmote Desktop is not installed correctly.\n\nIts files should sit beside the program, "
        "in\n" +
        install.dir.path().string() + message_end + "\n";
    // The old line followed by two equal entries shows that the error log is appended to, once per
    // run.
    EXPECT_EQ(install.log("startup_error.log"), "old\n" + entry + entry);
    EXPECT_FALSE(fs::exists(install.dir / "data" / "logs" / "selftest.log"));
  }
}

// Other letter case or an added value does not select the self test, so those two runs start the
// server; the exact switch is found even behind another argument.
TEST(Launcher, OnlyTheExactSwitchRunsTheSelfTest) {
  if (!models_present()) GTEST_SKIP() << "models/ has no bundles; run scripts/setup";
  Install install;
  int runs = 0;
  EXPECT_EQ(install.run({"--SELFTEST"}, &runs), 0);
  EXPECT_EQ(install.run({"--selftest=1", "x"}, &runs), 0);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(fs::exists(install.dir / "data" / "logs" / "selftest.log"));
  EXPECT_EQ(install.run({"x", "--selftest"}, &runs), 0);
  // The count stays at 2 because a self test does not start the server.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(fs::exists(install.dir / "data" / "logs" / "selftest.log"));
  // The launcher runs in this process, so the variable it sets can be read here afterwards.
  EXPECT_EQ(getenv("OPENCV_VIDEOIO_MSMF_ENABLE_HW_TRANSFORMS"), std::string("0"));
}

// Leaves out the hand model, so the report must show one detector loaded, the other failed, and a
// failing verdict.
TEST(Launcher, SelfTestReportRowsAndVerdict) {
  if (!models_present()) GTEST_SKIP() << "models/ has no bundles; run scripts/setup";
  Install install(true, false);
  for (auto [name, size] :
       std::vector<std::pair<std::string, std::uintmax_t>>{{"B_size.TASK", 5500000},
                                                           {"a_size.task", 2500000},
                                                           {"c_size.task", 400000},
                                                           {"notes.txt", 10}}) {
    write_file(install.dir / "models" / name, "");
    // Resizing gives the files their length without writing megabytes of content.
    fs::resize_file(install.dir / "models" / name, size);
  }
  write_file(install.dir / "data" / "logs" / "selftest.log", "an earlier run\n");
  // The return value is 0 although the verdict is a failure; the result has to be read from the
  // report.
  EXPECT_EQ(install.run({"--selftest"}), 0);
  std::string report = install.log("selftest.log");
  std::vector<std::string> rows;
  for (std::size_t pos = 0; pos < report.size();) {
    std::size_t end = report.find('\n', pos);
    rows.push_back(report.substr(pos, end - pos));
    pos = end + 1;
  }
  // Stops here if the report is short, as the checks below index up to row 14.
  ASSERT_GE(rows.size(), 15u) << report;
  EXPECT_EQ(rows[0], "install root   " + install.dir.path().string());
  EXPECT_EQ(rows[1], "product        Quillmote 0.1.0 (dev)");
  EXPECT_EQ(rows[2].rfind("shell          MISSING (", 0), 0u);
  EXPECT_EQ(rows[3].rfind("opencv         4.", 0), 0u);
  EXPECT_EQ(rows[4], "mediapipe      present");
  EXPECT_EQ(rows[8].rfind("cryptography   3.", 0), 0u);
  // Sizes are in millions of bytes with halves going to the even number: 2.5 gives 2, 5.5 gives 6
  // and 0.4 gives 0. Names sort without regard to case, so B_size.TASK follows a_size.task, and
  // notes.txt is not listed.
  EXPECT_EQ(rows[9], "model          a_size.task (2 MB)");
  EXPECT_EQ(rows[10], "model          B_size.TASK (6 MB)");
  EXPECT_EQ(rows[11], "model          c_size.task (0 MB)");
  EXPECT_EQ(rows[12], "model          pose_landmarker_lite.task (6 MB)");
  EXPECT_EQ(rows[13], "body detector  loaded");
  EXPECT_EQ(rows[14].rfind("hand tracker   FAILED: ", 0), 0u) << rows[14];
  EXPECT_EQ(rows.back(), "self test FAILED");
  // Unlike the error log, the report replaces the one from an earlier run.
  EXPECT_EQ(report.find("an earlier run"), std::string::npos);
}

// The exception leaves launcher_main, and no half-written report stays behind.
TEST(Launcher, AMissingVersionRecordEndsTheSelfTestWithoutAReport) {
  if (!models_present()) GTEST_SKIP() << "models/ has no bundles; run scripts/setup";
  Install install;
  fs::remove(install.dir / "edge/config/version.json");
  EXPECT_ANY_THROW(install.run({"--selftest"}));
  EXPECT_FALSE(fs::exists(install.dir / "data" / "logs" / "selftest.log"));
}

// Runs the real executable as a child process, so this also covers its main function and the
// install it finds by itself.
TEST(Launcher, TheBuiltProgramPassesItsSelfTest) {
  if (!models_present()) GTEST_SKIP() << "models/ has no bundles; run scripts/setup";
  fs::path program = fs::path(QM_BINARY_DIR) / "Quillmote";
  if (!fs::exists(program)) GTEST_SKIP() << "build/Quillmote is not built";
  TempFolder out;
  EXPECT_EQ(testing::run_program({program.string(), "--selftest"}, out / "report.txt"), 0);
  std::string report = read_file(out / "report.txt");
  EXPECT_NE(report.find("self test passed"), std::string::npos) << report;
}

}  // namespace
}  // namespace edge
