// The setup step that assembles the landmarker bundles, run on stand-in model files in a
// folder of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vision/tasks/bundle.h"

namespace vision::tasks {
namespace {

namespace fs = std::filesystem;

// Each test gets a small copy of the source tree under _root: the script at its usual relative
// path, the models it reads, and the sum list. run() does not change directory, yet the tests look
// for the results under _root, so the copied script has to find its tree from its own location.
class BundleSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path script = fs::path(QM_SOURCE_DIR) / "scripts/setup.d/20-bundles.sh";
    // A skip here or below returns before _root is set. GoogleTest then leaves out the test body
    // but still calls TearDown.
    if (!fs::exists(script)) GTEST_SKIP() << "missing " << script;
    if (std::system("command -v zip >/dev/null && command -v unzip >/dev/null") != 0) {
      GTEST_SKIP() << "zip and unzip are needed";
    }
    // Test name and process id together keep tests that run at the same time out of each other's
    // folders.
    _root = fs::temp_directory_path() /
            ("qm_bundle_setup_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(::getpid()));
    fs::create_directories(_root / "scripts/setup.d");
    fs::create_directories(_root / "models/tflite");
    fs::copy_file(script, _root / "scripts/setup.d/20-bundles.sh");
    // A stand-in for the face bundle the repository ships, listed with its sum.
    fs::create_directories(_root / "models-shipped");
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // sum is taken.
    std::ofstream(_root / "models-shipped/face_landmarker.task") << "the shipped bundle";
    list_shipped_sum();
    for (const char* stem : {"pose_detection", "pose_landmark_lite", "palm_detection_full",
                             "hand_landmark_full", "face_detection_short_range", "face_landmark"}) {
      std::ofstream(_root / "models/tflite" / (std::string(stem) + ".tflite")) << stem;
    }
  }
  void TearDown() override {
    // An empty _root means SetUp skipped and there is nothing to remove.
    if (!_root.empty()) fs::remove_all(_root);
  }

  // Runs only in SetUp, so a shipped bundle changed later no longer matches the list. The cd makes
  // the listed path relative to the tree's root.
  void list_shipped_sum() const {
    const std::string cmd = "cd '" + _root.string() +
                            "' && sha256sum models-shipped/face_landmarker.task > "
                            "scripts/models.sha256";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Returns the raw status of std::system, so compare it with 0 only; another value is not the
  // script's exit code as such.
  int run() const {
    const std::string cmd =
        "bash '" + (_root / "scripts/setup.d/20-bundles.sh").string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  // A file that cannot be opened reads as empty, which fails a comparison with the expected text.
  std::string file(const fs::path& p) const {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string text(const ModelBundle& b, const std::string& member) const {
    const auto& bytes = b.member(member);
    return std::string(bytes.begin(), bytes.end());
  }

  fs::path _root;
};

TEST_F(BundleSetup, BuildsTheThreeBundlesOnceWithTheirMemberNames) {
  ASSERT_EQ(run(), 0);
  const ModelBundle pose = ModelBundle::open((_root / "models/pose_landmarker_lite.task").string());
  EXPECT_EQ(text(pose, "pose_detector.tflite"), "pose_detection");
  EXPECT_EQ(text(pose, "pose_landmarks_detector.tflite"), "pose_landmark_lite");
  const ModelBundle hand = ModelBundle::open((_root / "models/hand_landmarker.task").string());
  EXPECT_EQ(text(hand, "hand_detector.tflite"), "palm_detection_full");
  EXPECT_EQ(text(hand, "hand_landmarks_detector.tflite"), "hand_landmark_full");
  // The face bundle is the one the repository ships, never one assembled without its
  // blendshape model.
  EXPECT_EQ(file(_root / "models/face_landmarker.task"), "the shipped bundle");

  // A second run leaves the bundles alone; a changed source is rebuilt.
  const auto stamp = fs::last_write_time(_root / "models/hand_landmarker.task");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(fs::last_write_time(_root / "models/hand_landmarker.task"), stamp);
  // Opening for output truncates the file and renews its time, so both content and time differ
  // from what the bundle was built from.
  std::ofstream(_root / "models/tflite/hand_landmark_full.tflite") << "newer";
  ASSERT_EQ(run(), 0);
  const ModelBundle rebuilt = ModelBundle::open((_root / "models/hand_landmarker.task").string());
  EXPECT_EQ(text(rebuilt, "hand_landmarks_detector.tflite"), "newer");
}

TEST_F(BundleSetup, FailsWithoutItsSourcesOrTheShippedFaceBundle) {
  // A shipped bundle that is not the listed one is never copied.
  std::ofstream(_root / "models-shipped/face_landmarker.task") << "altered";
  EXPECT_NE(run(), 0);
  EXPECT_FALSE(fs::exists(_root / "models/face_landmarker.task"));
  fs::remove(_root / "models-shipped/face_landmarker.task");
  EXPECT_NE(run(), 0);
  EXPECT_FALSE(fs::exists(_root / "models/face_landmarker.task"));

  // The same bytes as in SetUp match the listed sum again, so this run succeeds and builds the
  // pose bundle.
  std::ofstream(_root / "models-shipped/face_landmarker.task") << "the shipped bundle";
  ASSERT_EQ(run(), 0);
  fs::remove(_root / "models/tflite/pose_detection.tflite");
  // The finished bundle goes too; otherwise the last check could not tell a leftover of the good
  // run from a newly built one.
  fs::remove(_root / "models/pose_landmarker_lite.task");
  EXPECT_NE(run(), 0);
  EXPECT_FALSE(fs::exists(_root / "models/pose_landmarker_lite.task"));
}

}  // namespace
}  // namespace vision::tasks
