// The landmarkers' contract: creation errors, the video-mode rules, close, and the optional
// outputs.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <numbers>

#include "tests/vision/tasks/tasks_test_support.h"
#include "vision/tasks/bundle.h"
#include "vision/tasks/pipelines.h"

namespace vision::tasks {
namespace {

using testing::bundle;
using testing::load_rgb;
using testing::options_for;
using testing::shared_dir;

// A folder of its own per test, removed afterwards.
class TempDir {
 public:
  // current_test_info() is null outside a running test, so create a TempDir only inside a test
  // body. The process id keeps parallel runs of the same test apart.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    _path = std::filesystem::temp_directory_path() /
            ("qm_tasks_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(_path);
  }
  // The tests declare the TempDir before the bundles and landmarkers that use its files, so those
  // are destroyed before the folder goes.
  ~TempDir() { std::filesystem::remove_all(_path); }
  std::filesystem::path operator/(const std::string& name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

// Binary mode keeps the model bytes as they are. A file that cannot be opened gives an empty
// vector.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes a ZIP with the given members (name -> bytes).
void write_zip(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::vector<uint8_t>>>& members) {
  int err = 0;
  // The two flags create the archive, or empty one that is already there, so no old member
  // survives.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : members) {
    // The last argument, 0, leaves the buffer with the caller. libzip reads it only in zip_close,
    // so the vectors in members have to live until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  // Nothing reaches the disk before this call, so its result tells whether the archive was
  // written.
  ASSERT_EQ(zip_close(z), 0);
}

// Rewrites the uncompressed size the ZIP directory gives for `member` (data unchanged).
void set_directory_size(const std::filesystem::path& path, const std::string& member,
                        uint32_t size) {
  // Changes the file in place, at the byte level, because libzip would write the true size. Only
  // the directory entry changes: the member's own header and data stay, so the archive claims one
  // size and holds another.
  std::vector<uint8_t> b = read_file(path);
  bool found = false;
  // Looks for the start of a directory entry at every offset. An entry has 46 fixed bytes before
  // its name, hence the bound.
  for (size_t i = 0; i + 46 <= b.size(); ++i) {
    if (b[i] != 'P' || b[i + 1] != 'K' || b[i + 2] != 1 || b[i + 3] != 2) continue;
    // The name length is two bytes, low byte first: 8 and 0 give 8, the length of "junk.bin".
    const size_t name_len = b[i + 28] | (b[i + 29] << 8);
    if (std::string(b.begin() + static_cast<long>(i) + 46,
                    b.begin() + static_cast<long>(i + 46 + name_len)) != member) {
      continue;
    }
    // The uncompressed size is four bytes at offset 24 of the entry. The copy uses the machine's
    // byte order, which matches ZIP on a little-endian machine.
    std::memcpy(&b[i + 24], &size, 4);
    found = true;
  }
  // Without a matching entry the file is not rewritten, and the calling test is marked as failed.
  ASSERT_TRUE(found) << member;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs fn and returns the message of the TaskError it throws. If nothing is thrown there is no
// text to search, so the callers' find() checks fail as they should. An exception of another type
// passes through and fails the test.
template <class Fn>
std::string error_of(Fn fn) {
  try {
    fn();
  } catch (const TaskError& e) {
    return e.what();
  }
  return "";
}

TEST(Bundle, MissingDamagedAndIncompleteBundlesNameTheFile) {
  TempDir dir;
  const std::string missing = (dir / "nothing.task").string();
  EXPECT_NE(error_of([&] { ModelBundle::open(missing); }).find(missing), std::string::npos);

  const std::string garbage = (dir / "garbage.task").string();
  std::ofstream(garbage) << "this is not a zip file";
  std::string e = error_of([&] {
    PoseLandmarker::create_from_options(PoseLandmarkerOptions{{garbage, 1}});
  });
  EXPECT_NE(e.find(garbage), std::string::npos) << e;
  EXPECT_NE(e.find("damaged"), std::string::npos) << e;

  const std::string partial = (dir / "partial.task").string();
  // Opening does not look at whether a member is a usable model, so three bytes are enough to test
  // listing and reading.
  write_zip(partial, {{"pose_detector.tflite", {1, 2, 3}}});
  ModelBundle b = ModelBundle::open(partial);
  EXPECT_EQ(b.names(), std::vector<std::string>{"pose_detector.tflite"});
  EXPECT_EQ(b.member("pose_detector.tflite"), (std::vector<uint8_t>{1, 2, 3}));
  e = error_of([&] { b.member("pose_landmarks_detector.tflite"); });
  // The message has to give both the file and the member, since several bundles can hold members
  // of the same name.
  EXPECT_NE(e.find(partial), std::string::npos) << e;
  EXPECT_NE(e.find("pose_landmarks_detector.tflite"), std::string::npos) << e;

  // A model member that is not a model: the error names the bundle and the member.
  e = error_of([&] { HandLandmarker::create_from_options(HandLandmarkerOptions{{partial, 1}}); });
  EXPECT_NE(e.find(partial), std::string::npos) << e;
}

TEST(Bundle, LandmarkersReadOnlyTheMembersTheyRun) {
  QM_REQUIRE_PATH(bundle("pose_landmarker_lite.task"));
  TempDir dir;
  const ModelBundle real = ModelBundle::open(bundle("pose_landmarker_lite.task"));
  const std::filesystem::path path = dir / "with_junk.task";
  // A member no landmarker reads, which says it holds 400 MiB.
  write_zip(path,
            {{"pose_detector.tflite", real.member("pose_detector.tflite")},
             {"pose_landmarks_detector.tflite", real.member("pose_landmarks_detector.tflite")},
             {"junk.bin", std::vector<uint8_t>(1000, 7)}});
  // 400 << 20 is 419430400, while the member really holds 1000 bytes.
  set_directory_size(path, "junk.bin", 400u << 20);
  // Creation succeeds because the landmarker never asks for junk.bin; a loader that read every
  // member up front would fail here.
  EXPECT_NO_THROW(PoseLandmarker::create_from_options(PoseLandmarkerOptions{{path.string(), 1}}));
  const std::string e = error_of([&] { ModelBundle::open(path.string()).member("junk.bin"); });
  EXPECT_NE(e.find(path.string()), std::string::npos) << e;
  // The number in the message is the claimed size, not the 1000 bytes stored, so the limit is
  // checked against the directory. 268435456 is 256 MiB, the limit when open() is given none.
  EXPECT_NE(e.find("junk.bin holds 419430400 bytes, more than the 268435456"), std::string::npos)
      << e;
}

TEST(Bundle, WhatOneBundleHandsOutIsCapped) {
  TempDir dir;
  const std::string path = (dir / "two.task").string();
  write_zip(path, {{"a.tflite", std::vector<uint8_t>(600, 1)},
                   {"b.tflite", std::vector<uint8_t>(600, 2)}});
  // The limit covers the sum of what is handed out: the first 600 bytes fit into 1000, a further
  // 600 would make 1200.
  const ModelBundle b = ModelBundle::open(path, 1000);
  EXPECT_EQ(b.member("a.tflite").size(), 600u);
  // Asking for a.tflite again is refused as well, so a repeated read counts anew and is not free.
  for (const char* name : {"b.tflite", "a.tflite"}) {
    const std::string e = error_of([&] { b.member(name); });
    EXPECT_NE(e.find(path), std::string::npos) << e;
    EXPECT_NE(e.find(std::string(name) + " holds 600 bytes, more than the 1000"), std::string::npos)
        << e;
  }
}

// No model file is required here, so the option checks have to report before a missing bundle can.
// Each message must name the option that was refused.
TEST(Options, OutOfRangeValuesAreRefused) {
  PoseLandmarkerOptions pose{{"models/pose_landmarker_lite.task", 1}};
  pose.num_poses = 0;
  EXPECT_NE(error_of([&] { PoseLandmarker::create_from_options(pose); }).find("num_poses"),
            std::string::npos);
  HandLandmarkerOptions hand{{"models/hand_landmarker.task", 1}};
  hand.min_hand_presence_confidence = 1.5f;
  EXPECT_NE(error_of([&] {
              HandLandmarker::create_from_options(hand);
            }).find("min_hand_presence_confidence"),
            std::string::npos);
  FaceLandmarkerOptions face{{"", 1}};
  EXPECT_NE(error_of([&] { FaceLandmarker::create_from_options(face); }).find("model_asset_path"),
            std::string::npos);
}

TEST(VideoMode, StampsMustGrowAndCloseEndsTheLandmarker) {
  QM_REQUIRE_PATH(bundle("hand_landmarker.task"));
  auto hand = HandLandmarker::create_from_options(
      options_for<HandLandmarkerOptions>("hand_landmarker.task", RunningMode::VIDEO));
  Image frame(120, 160, CV_8UC3, cv::Scalar(40, 80, 120));
  EXPECT_NO_THROW(hand->detect_for_video(frame, 100));
  std::string e = error_of([&] { hand->detect_for_video(frame, 100); });
  EXPECT_NE(e.find("not larger than the previous"), std::string::npos) << e;
  EXPECT_NE(error_of([&] { hand->detect_for_video(frame, 99); }), "");
  // The refused stamps 100 and 99 did not move the last accepted one, so 101 is still larger.
  EXPECT_NO_THROW(hand->detect_for_video(frame, 101));
  EXPECT_NE(error_of([&] { hand->detect(frame); }).find("IMAGE"), std::string::npos);
  // The stamps 200 and 201 are larger than any before, so only the picture, first empty and then
  // single-channel, can cause the refusal.
  EXPECT_NE(error_of([&] { hand->detect_for_video(Image(), 200); }).find("CV_8UC3"),
            std::string::npos);
  EXPECT_NE(error_of([&] { hand->detect_for_video(Image(4, 4, CV_8UC1), 201); }), "");
  hand->close();
  // 300 would be a valid next stamp; the message must give closing as the reason.
  EXPECT_NE(error_of([&] { hand->detect_for_video(frame, 300); }).find("closed"),
            std::string::npos);
  // Closing twice is allowed, so a caller need not keep track of whether it has closed already.
  EXPECT_NO_THROW(hand->close());
}

TEST(Pose, SegmentationMaskCoversThePerson) {
  QM_REQUIRE_PATH(bundle("pose_landmarker_lite.task"));
  const auto picture = shared_dir() / "testdata/images/pose_yoga_fullbody.jpg";
  QM_REQUIRE_PATH(picture);
  auto options =
      options_for<PoseLandmarkerOptions>("pose_landmarker_lite.task", RunningMode::IMAGE);
  options.output_segmentation_masks = true;
  auto pose = PoseLandmarker::create_from_options(options);
  const Image image = load_rgb(picture);
  PoseLandmarkerResult r = pose->detect(image);
  ASSERT_EQ(r.pose_landmarks.size(), 1u);
  ASSERT_EQ(r.segmentation_masks.size(), 1u);
  const cv::Mat& mask = r.segmentation_masks[0];
  EXPECT_EQ(mask.type(), CV_32FC1);
  // The mask has the size of the input picture, not of the model's output, so picture coordinates
  // index it directly.
  EXPECT_EQ(mask.size(), image.size());
  double lo = 0, hi = 0;
  cv::minMaxLoc(mask, &lo, &hi);
  EXPECT_GE(lo, 0.0);
  EXPECT_LE(hi, 1.0);
  // Mid-hip lies on the person; the picture's corners do not.
  const NormalizedLandmarks lms = r.pose_landmarks[0];
  // Points 23 and 24 are the hips. Coordinates are fractions of the picture: x values of 0.4 and
  // 0.5 in a picture 1000 pixels wide give column 450.
  const int hx = static_cast<int>((lms[23].x + lms[24].x) / 2 * image.cols);
  const int hy = static_cast<int>((lms[23].y + lms[24].y) / 2 * image.rows);
  // at() takes the row first, so y comes before x.
  EXPECT_GT(mask.at<float>(hy, hx), 0.5f);
  EXPECT_LT(mask.at<float>(5, 5), 0.5f);
  EXPECT_LT(mask.at<float>(image.rows - 5, image.cols - 5), 0.5f);

  // Without the option there are no masks, and world landmarks are in metres around the hips.
  auto plain = PoseLandmarker::create_from_options(
      options_for<PoseLandmarkerOptions>("pose_landmarker_lite.task", RunningMode::IMAGE));
  // r is assigned again on the next line; this copy keeps the first result for the comparisons
  // below.
  const PoseLandmarkerResult with_mask = r;
  r = plain->detect(image);
  EXPECT_TRUE(r.segmentation_masks.empty());
  // Exact equality is intended: asking for masks must not change the landmarks at all.
  EXPECT_EQ(r.pose_landmarks[0][0].x, with_mask.pose_landmarks[0][0].x);
  // Masks switched on and off again without a new landmarker: the same mask as one built with
  // the option.
  EXPECT_TRUE(plain->set_output_segmentation_masks(true));
  const PoseLandmarkerResult switched = plain->detect(image);
  ASSERT_EQ(switched.segmentation_masks.size(), 1u);
  // NORM_INF is the largest difference at any pixel, so 0.0 means the two masks are identical.
  EXPECT_EQ(cv::norm(switched.segmentation_masks[0], with_mask.segmentation_masks[0], cv::NORM_INF),
            0.0);
  EXPECT_TRUE(plain->set_output_segmentation_masks(false));
  EXPECT_TRUE(plain->detect(image).segmentation_masks.empty());
  // r is still the first result of the plain landmarker, from before the masks were switched on.
  ASSERT_EQ(r.pose_world_landmarks.size(), 1u);
  const auto& world = r.pose_world_landmarks[0];
  // The origin lies between the hips, so their mean x has to be within 5 cm of 0.
  EXPECT_LT(std::abs(world[23].x + world[24].x) / 2, 0.05f);
  // The shoulder width leaves depth out: points at x 0.15 and -0.15 at the same height are 0.3 m
  // apart, inside the accepted 0.2 to 0.6.
  const float shoulders = std::hypot(world[11].x - world[12].x, world[11].y - world[12].y);
  EXPECT_GT(shoulders, 0.2f);
  EXPECT_LT(shoulders, 0.6f);
  EXPECT_TRUE(lms[0].visibility.has_value() && lms[0].presence.has_value());
}

TEST(Face, BundleWithoutBlendshapesGivesLandmarksAndRefusesBlendshapes) {
  const auto tflite = testing::models_dir() / "tflite";
  QM_REQUIRE_PATH(tflite / "face_landmark.tflite");
  QM_REQUIRE_PATH(tflite / "face_detection_short_range.tflite");
  const auto picture = shared_dir() / "testdata/images/portrait_standing_arms_crossed.jpg";
  QM_REQUIRE_PATH(picture);
  TempDir dir;
  const std::string path = (dir / "face_468.task").string();
  // Packs only a detector and a landmark model under the member names the landmarker looks for,
  // which makes a valid bundle that lacks just the blendshapes.
  write_zip(path,
            {{"face_detector.tflite", read_file(tflite / "face_detection_short_range.tflite")},
             {"face_landmarks_detector.tflite", read_file(tflite / "face_landmark.tflite")}});

  FaceLandmarkerOptions options{{path, 1}};
  options.output_face_blendshapes = true;
  // The refusal comes at creation, so a caller learns of it before the first picture.
  std::string e = error_of([&] { FaceLandmarker::create_from_options(options); });
  EXPECT_NE(e.find("has no blendshape model"), std::string::npos) << e;
  EXPECT_NE(e.find(path), std::string::npos) << e;

  // The same file is accepted once the option is off, which shows that the option alone caused the
  // error.
  options.output_face_blendshapes = false;
  auto face = FaceLandmarker::create_from_options(options);
  FaceLandmarkerResult r = face->detect(load_rgb(picture));
  ASSERT_EQ(r.face_landmarks.size(), 1u);
  EXPECT_EQ(r.face_landmarks[0].size(), 468u);
  EXPECT_TRUE(r.face_blendshapes.empty());
  // The nose tip lies inside the library's face box (upper middle of the portrait).
  EXPECT_NEAR(r.face_landmarks[0][1].x, 0.49, 0.05);
  EXPECT_NEAR(r.face_landmarks[0][1].y, 0.225, 0.05);
}

// An option that cannot be served is an error at creation and not a silently empty output. No
// bundle is required for this test, so the check may not depend on one.
TEST(Face, TransformationMatrixesAreRefused) {
  FaceLandmarkerOptions options{{"models/face_landmarker.task", 1}};
  options.output_facial_transformation_matrixes = true;
  EXPECT_NE(error_of([&] { FaceLandmarker::create_from_options(options); }).find("not supported"),
            std::string::npos);
}

// Finding nothing is a normal result, not an error, and the three lists are empty together.
TEST(Hand, EmptyPictureGivesNoHands) {
  QM_REQUIRE_PATH(bundle("hand_landmarker.task"));
  auto hand = HandLandmarker::create_from_options(
      options_for<HandLandmarkerOptions>("hand_landmarker.task", RunningMode::IMAGE));
  HandLandmarkerResult r = hand->detect(Image(256, 256, CV_8UC3, cv::Scalar::all(128)));
  EXPECT_TRUE(r.hand_landmarks.empty());
  EXPECT_TRUE(r.hand_world_landmarks.empty());
  EXPECT_TRUE(r.handedness.empty());
}

}  // namespace
}  // namespace vision::tasks
