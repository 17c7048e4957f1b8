#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "vision/tasks/detection.h"
#include "vision/tasks/image_to_tensor.h"
#include "vision/tasks/pipeline.h"
#include "vision/tasks/roi.h"

namespace vision::tasks {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

TEST(Anchors, CountsAndLayoutOfTheThreeDetectors) {
  struct Case {
    int size;
    std::vector<int> strides;
    size_t count;
  };
  for (const Case& c : {Case{224, {8, 16, 32, 32, 32}, 2254}, Case{192, {8, 16, 16, 16}, 2016},
                        Case{128, {8, 16, 16, 16}, 896}}) {
    SsdAnchorOptions o;
    o.input_width = o.input_height = c.size;
    o.strides = c.strides;
    std::vector<Anchor> a = generate_anchors(o);
    ASSERT_EQ(a.size(), c.count) << c.size;
    // First layer: two anchors per cell, row by row.
    const float fw = static_cast<float>((c.size + 7) / 8);
    EXPECT_FLOAT_EQ(a[0].x_center, 0.5f / fw);
    EXPECT_FLOAT_EQ(a[1].x_center, 0.5f / fw);
    EXPECT_FLOAT_EQ(a[2].x_center, 1.5f / fw);
    EXPECT_FLOAT_EQ(a[0].width, 1.0f);
    EXPECT_FLOAT_EQ(a.back().x_center,
                    1.0f - 0.5f / static_cast<float>((c.size + 15) / 16 / (c.size == 224 ? 2 : 1)));
  }
}

TEST(Decode, OffsetsScaleByInputSizeAndScoresGate) {
  std::vector<Anchor> anchors = {{0.5f, 0.5f, 1.0f, 1.0f}, {0.25f, 0.75f, 1.0f, 1.0f}};
  // 4 box values + 1 keypoint.
  std::vector<float> boxes = {12.8f, -25.6f, 64.0f, 32.0f, 0.0f, 12.8f,  //
                              0.0f,  0.0f,   10.0f, 10.0f, 0.0f, 0.0f};
  std::vector<float> scores = {2.0f, -3.0f};  // sigmoid 0.88, 0.047
  BoxDecodeOptions o{6, 1, 128, 128, 128, 128, 100, 0.5f};
  std::vector<Detection> d = decode_detections(boxes.data(), scores.data(), anchors, o);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NEAR(d[0].score, 0.8808f, 1e-4);
  EXPECT_NEAR(d[0].xmin, 0.6f - 0.25f, 1e-6);
  EXPECT_NEAR(d[0].ymin, 0.3f - 0.125f, 1e-6);
  EXPECT_NEAR(d[0].width, 0.5f, 1e-6);
  EXPECT_NEAR(d[0].height, 0.25f, 1e-6);
  EXPECT_NEAR(d[0].keypoints[0].x, 0.5f, 1e-6);
  EXPECT_NEAR(d[0].keypoints[0].y, 0.6f, 1e-6);
  // Negative sizes and NaN scores are dropped.
  boxes[2] = -1.0f;
  scores[0] = std::nanf("");
  EXPECT_TRUE(decode_detections(boxes.data(), scores.data(), anchors, o).empty());
}

Detection box(float score, float x, float y, float w, float kp) {
  return Detection{score, x, y, w, w, {{kp, kp}}};
}

TEST(WeightedNms, MergesOverlapsByScoreAndKeepsDisjointBoxes) {
  std::vector<Detection> in = {box(0.6f, 0.12f, 0.1f, 0.2f, 0.4f),
                               box(0.9f, 0.1f, 0.1f, 0.2f, 0.1f),
                               box(0.7f, 0.6f, 0.6f, 0.2f, 0.7f)};
  std::vector<Detection> out = weighted_nms(in, 0.3f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
  EXPECT_NEAR(out[0].xmin, (0.9f * 0.1f + 0.6f * 0.12f) / 1.5f, 1e-6);
  EXPECT_NEAR(out[0].width, 0.2f, 1e-6);
  EXPECT_NEAR(out[0].keypoints[0].x, (0.9f * 0.1f + 0.6f * 0.4f) / 1.5f, 1e-6);
  EXPECT_FLOAT_EQ(out[1].score, 0.7f);
  EXPECT_FLOAT_EQ(out[1].keypoints[0].x, 0.7f);
  EXPECT_TRUE(weighted_nms({}, 0.3f).empty());
}

TEST(Roi, AngleNormalisationAndRotationFromPoints) {
  EXPECT_NEAR(normalize_angle(3 * kPi / 2), -kPi / 2, 1e-6);
  EXPECT_NEAR(normalize_angle(kPi), -kPi, 1e-6);
  EXPECT_NEAR(normalize_angle(-kPi), -kPi, 1e-6);
  // Upright body: hip centre below the shoulders gives no rotation with target 90 degrees.
  EXPECT_NEAR(rotation_from_points({0.5f, 0.6f}, {0.5f, 0.4f}, 640, 480, kPi / 2), 0.0f, 1e-6);
  // Pointing right in the image: rotated a quarter turn clockwise.
  EXPECT_NEAR(rotation_from_points({0.4f, 0.5f}, {0.6f, 0.5f}, 640, 480, kPi / 2), kPi / 2, 1e-6);
}

TEST(Roi, TransformShiftsAlongTheRotatedAxesThenSquaresAndScales) {
  NormRect r{0.5f, 0.5f, 0.2f, 0.1f, 0.0f};
  NormRect t = transform_rect(r, 1000, 500, {2.0f, 2.0f, 0.0f, -0.5f, true});
  EXPECT_NEAR(t.y_center, 0.45f, 1e-6);
  EXPECT_NEAR(t.width, 0.4f, 1e-6);   // long side 200 px
  EXPECT_NEAR(t.height, 0.8f, 1e-6);  // 200 px of 500
  r.rotation = kPi / 2;
  t = transform_rect(r, 1000, 500, {1.0f, 1.0f, 0.0f, -0.5f, false});
  // The shift of half the height (25 px) points along -x after a quarter turn clockwise.
  EXPECT_NEAR(t.x_center, 0.5f + 0.025f, 1e-6);
  EXPECT_NEAR(t.y_center, 0.5f, 1e-6);
}

TEST(Roi, IouAndProjection) {
  NormRect a{0.5f, 0.5f, 0.2f, 0.2f, 0.0f};
  NormRect b{0.6f, 0.5f, 0.2f, 0.2f, 1.0f};
  EXPECT_NEAR(rect_iou(a, b), 0.02f / 0.06f, 1e-6);
  EXPECT_EQ(rect_iou(a, NormRect{0.9f, 0.9f, 0.1f, 0.1f, 0.0f}), 0.0f);

  NormalizedLandmarks lms = {{0.5f, 0.5f, 0.1f, {}, {}}, {1.0f, 0.5f, 0.0f, {}, {}}};
  NormRect r{0.4f, 0.6f, 0.2f, 0.4f, kPi / 2};  // 200 x 200 px in a 1000 x 500 image
  project_landmarks(lms, r, 1000, 500, DepthScale::RECT_WIDTH);
  EXPECT_NEAR(lms[0].x, 0.4f, 1e-6);
  EXPECT_NEAR(lms[0].y, 0.6f, 1e-6);
  EXPECT_NEAR(lms[0].z, 0.02f, 1e-6);
  EXPECT_NEAR(lms[1].x, 0.4f, 1e-6);  // the crop's right edge lies below after a quarter turn
  EXPECT_NEAR(lms[1].y, 0.6f + 100.0f / 500.0f, 1e-6);

  Detection d = remove_letterbox(Detection{1.0f, 0.5f, 0.25f, 0.5f, 0.25f, {{0.5f, 0.125f}}},
                                 Letterbox{0.0f, 0.125f, 0.0f, 0.125f});
  EXPECT_NEAR(d.ymin, 0.125f / 0.75f, 1e-6);
  EXPECT_NEAR(d.height, 0.25f / 0.75f, 1e-6);
  EXPECT_NEAR(d.keypoints[0].y, 0.0f, 1e-6);
}

TEST(Roi, HandRectFollowsTheHandDirection) {
  // A hand pointing up: wrist at the bottom, finger bases above, all on a vertical line.
  NormalizedLandmarks lms(21, NormalizedLandmark{0.5f, 0.5f, 0.0f, {}, {}});
  lms[0].y = 0.6f;
  for (size_t i : {5, 9, 13}) lms[i].y = 0.4f;
  lms[5].x = 0.45f;
  lms[13].x = 0.55f;
  lms[17].x = 0.58f;
  NormRect r = hand_landmarks_to_rect(lms, 800, 800);
  EXPECT_NEAR(r.rotation, 0.0f, 1e-6);
  EXPECT_NEAR(r.y_center, 0.5f, 1e-6);
  EXPECT_NEAR(r.height, 0.2f, 1e-6);
  EXPECT_NEAR(r.width, 0.13f, 1e-6);
  // The same hand turned a quarter clockwise (fingers pointing right) turns the rect with it.
  for (NormalizedLandmark& lm : lms) {
    float dx = lm.x - 0.5f, dy = lm.y - 0.5f;
    lm.x = 0.5f - dy;
    lm.y = 0.5f + dx;
  }
  r = hand_landmarks_to_rect(lms, 800, 800);
  EXPECT_NEAR(r.rotation, kPi / 2, 1e-5);
  EXPECT_NEAR(r.height, 0.2f, 1e-5);
  EXPECT_NEAR(r.width, 0.13f, 1e-5);
}

TEST(Merge, FreshRegionsReplaceOrJoinTrackedOnes) {
  const NormRect tracked_a{0.30f, 0.5f, 0.2f, 0.2f, 0.0f};
  const NormRect tracked_b{0.70f, 0.5f, 0.2f, 0.2f, 0.0f};
  const NormRect near_a{0.32f, 0.5f, 0.2f, 0.2f, 0.3f};  // IoU with a about 0.82
  const NormRect elsewhere{0.5f, 0.1f, 0.1f, 0.1f, 0.0f};
  // Replacing: the fresh region takes the place of the tracked one it overlaps, at the end.
  std::vector<NormRect> r = merge_replacing({tracked_a, tracked_b}, {near_a, elsewhere}, 0.5f);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FLOAT_EQ(r[0].x_center, 0.70f);
  EXPECT_FLOAT_EQ(r[1].rotation, 0.3f);
  EXPECT_FLOAT_EQ(r[2].y_center, 0.1f);
  // Keeping: tracked regions stay; an overlapping fresh one is dropped.
  r = merge_keeping({tracked_a, tracked_b}, {near_a, elsewhere}, 0.5f);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FLOAT_EQ(r[0].x_center, 0.30f);
  EXPECT_FLOAT_EQ(r[1].x_center, 0.70f);
  EXPECT_FLOAT_EQ(r[2].y_center, 0.1f);
  // The threshold is strict: an IoU equal to it does not count as the same region.
  EXPECT_EQ(merge_keeping({tracked_a}, {near_a}, rect_iou(tracked_a, near_a)).size(), 2u);
  EXPECT_TRUE(unusable_rect(NormRect{0.5f, 0.5f, 0.0f, 0.0f, 0.0f}));
  EXPECT_TRUE(unusable_rect(NormRect{0.5f, std::nanf(""), 0.1f, 0.1f, 0.0f}));
  EXPECT_FALSE(unusable_rect(tracked_a));
}

std::filesystem::path shared_dir() { return QM_SHARED_DIR; }

TEST(ImageToTensor, MatchesTheReferenceCrops) {
  const auto dir = shared_dir() / "testdata/images/image_to_tensor";
  if (!std::filesystem::exists(dir / "cases.json")) GTEST_SKIP() << "missing " << dir;
  nlohmann::json cases = nlohmann::json::parse(std::ifstream(dir / "cases.json"));
  cv::Mat input = cv::imread((dir / cases.at("input").get<std::string>()).string());
  cv::cvtColor(input, input, cv::COLOR_BGR2RGB);
  const int tolerance = cases.at("tolerance_0_255").get<int>();
  for (const auto& c : cases.at("cases")) {
    const std::string name = c.at("expected").get<std::string>();
    const auto& roi = c.at("roi");
    NormRect rect{roi.at("x_center"), roi.at("y_center"), roi.at("width"), roi.at("height"),
                  roi.at("rotation")};
    TensorSpec spec;
    spec.width = c.at("output_size_wh")[0];
    spec.height = c.at("output_size_wh")[1];
    spec.range_min = c.at("range")[0];
    spec.range_max = c.at("range")[1];
    spec.keep_aspect = c.at("keep_aspect_ratio");
    spec.border = c.at("border") == "zero" ? BorderMode::ZERO : BorderMode::REPLICATE;
    std::vector<float> tensor(static_cast<size_t>(spec.width) * spec.height * 3);
    image_to_tensor(input, rect, spec, tensor.data());

    cv::Mat expected = cv::imread((dir / name).string());
    cv::cvtColor(expected, expected, cv::COLOR_BGR2RGB);
    ASSERT_EQ(expected.cols, spec.width) << name;
    ASSERT_EQ(expected.rows, spec.height) << name;
    int worst = 0;
    size_t over = 0;
    for (int y = 0; y < spec.height; ++y) {
      for (int x = 0; x < spec.width; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          float v = tensor[(static_cast<size_t>(y) * spec.width + x) * 3 + ch];
          int got = static_cast<int>(
              std::lround((v - spec.range_min) / (spec.range_max - spec.range_min) * 255.0f));
          int diff = std::abs(got - expected.at<cv::Vec3b>(y, x)[ch]);
          worst = std::max(worst, diff);
          if (diff > tolerance) ++over;
        }
      }
    }
    // OpenCV quantises sample positions to 1/32 pixel; on the sharp edges of this picture that
    // costs a rotated crop up to one level more than the tolerance on a handful of pixels.
    EXPECT_LE(worst, tolerance + 2) << name;
    EXPECT_LE(over * 1000, tensor.size())
        << name << ": " << over << " values off by more than " << tolerance << ", worst " << worst;
  }
}

// A picture whose pixels start right after, or end right before, a page that cannot be read:
// a sampling loop that reads outside the picture faults.
class GuardedPicture {
 public:
  GuardedPicture(cv::Size size, bool guard_after) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = static_cast<size_t>(size.area()) * 3;
    const size_t pages = (bytes + page - 1) / page;
    _length = (pages + 2) * page;
    _map = static_cast<uint8_t*>(
        mmap(nullptr, _length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(_map, page, PROT_NONE);
    mprotect(_map + (pages + 1) * page, page, PROT_NONE);
    uint8_t* data = guard_after ? _map + (pages + 1) * page - bytes : _map + page;
    image = Image(size, CV_8UC3, data);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
  }
  ~GuardedPicture() { munmap(_map, _length); }
  Image image;

 private:
  uint8_t* _map = nullptr;
  size_t _length = 0;
};

// The vector rows give exactly the bytes of the one-pixel-at-a-time loop: crops inside the
// picture, across its edges, rotated, letterboxed, from pictures of odd widths, and they read
// nothing outside the picture.
TEST(ImageToTensor, VectorRowsGiveTheSameValues) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (cv::Size size : {cv::Size(640, 480), cv::Size(333, 127), cv::Size(17, 9)})
    for (bool guard_after : {true, false}) {
      GuardedPicture guarded(size, guard_after);
      const Image& picture = guarded.image;
      for (int k = 0; k < 40; ++k) {
        const NormRect rect{u(rng) * 1.2f - 0.1f, u(rng) * 1.2f - 0.1f, 0.05f + u(rng),
                            0.05f + u(rng), (u(rng) - 0.5f) * 7.0f * (k % 3 != 0)};
        TensorSpec spec{k % 2 ? 256 : 37,
                        k % 2 ? 256 : 53,
                        k % 4 < 2 ? 0.0f : -1.0f,
                        1.0f,
                        k % 5 == 0,
                        k % 7 == 0 ? BorderMode::ZERO : BorderMode::REPLICATE};
        const size_t n = static_cast<size_t>(spec.width) * spec.height * 3;
        std::vector<float> fast(n), plain(n);
        image_to_tensor(picture, rect, spec, fast.data(), CropPath::fastest);
        image_to_tensor(picture, rect, spec, plain.data(), CropPath::portable);
        ASSERT_EQ(fast, plain) << size << " case " << k;
      }
    }
}

// The same bytes, -0 and NaN included, from crops that reach past the picture: on each side,
// across its corners, around it, wholly beside it, at positions far off or not finite, with
// both borders, from pictures down to one pixel wide, into odd and one-pixel-wide tensors; and
// they read nothing outside the picture.
TEST(ImageToTensor, VectorRowsAcrossTheEdgesGiveTheSameBytes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    NormRect rect;
    bool keep_aspect = false;
  };
  const Case cases[] = {
      {"left", {0.1f, 0.5f, 0.5f, 0.5f, 0.3f}},
      {"right", {0.95f, 0.5f, 0.6f, 0.4f, -0.4f}},
      {"top", {0.5f, 0.02f, 0.3f, 0.7f, 0.2f}},
      {"bottom", {0.5f, 1.0f, 0.5f, 0.8f, 0.15f}},
      {"lower left corner", {0.0f, 1.0f, 0.7f, 0.7f, kPi / 4}},
      {"upper right corner", {1.0f, 0.0f, 0.5f, 0.9f, -2.5f}},
      {"upside down", {0.3f, 0.8f, 0.9f, 0.9f, kPi}},
      {"around the picture", {0.5f, 0.5f, 3.0f, 3.0f, 1.0f}},
      {"letterboxed", {0.5f, 0.5f, 1.0f, 1.0f, 0.0f}, true},
      {"letterboxed, turned", {0.4f, 0.6f, 1.0f, 0.6f, kPi / 2}, true},
      {"beside", {-0.6f, 0.5f, 0.3f, 0.3f, 0.0f}},
      {"below", {0.5f, 1.6f, 0.3f, 0.3f, 0.0f}},
      {"wholly outside, turned", {2.5f, -1.5f, 0.4f, 0.4f, 0.6f}},
      {"magnified at the edge", {0.999f, 0.5f, 0.01f, 0.01f, 0.1f}},
      {"far off", {0.5f, 0.5f, 1e7f, 1e7f, 0.3f}},
      {"no centre", {nan, 0.5f, 0.5f, 0.5f, 0.0f}},
      {"endless", {0.5f, 0.5f, inf, 0.5f, 0.2f}},
      {"endlessly turned", {0.5f, 0.5f, 0.5f, 0.5f, inf}},
  };
  // Value ranges: the usual two, and a minimum of -0 that a zero sum turns into +0.
  const float ranges[][2] = {{0.0f, 1.0f}, {-1.0f, 1.0f}, {-0.0f, 1.0f}};
  int k = 0;
  for (cv::Size size :
       {cv::Size(640, 480), cv::Size(333, 127), cv::Size(3, 2), cv::Size(2, 2), cv::Size(1, 7)})
    for (bool guard_after : {true, false}) {
      GuardedPicture guarded(size, guard_after);
      for (const Case& c : cases)
        for (cv::Size out : {cv::Size(37, 53), cv::Size(256, 256), cv::Size(1, 5)})
          for (BorderMode border : {BorderMode::ZERO, BorderMode::REPLICATE}) {
            const float* range = ranges[k++ % 3];
            const TensorSpec spec{out.width, out.height, range[0], range[1], c.keep_aspect, border};
            const size_t n = static_cast<size_t>(out.area()) * 3;
            std::vector<float> fast(n), plain(n);
            image_to_tensor(guarded.image, c.rect, spec, fast.data(), CropPath::fastest);
            image_to_tensor(guarded.image, c.rect, spec, plain.data(), CropPath::portable);
            ASSERT_EQ(std::memcmp(fast.data(), plain.data(), n * sizeof(float)), 0)
                << c.name << " from " << size << " into " << out
                << (border == BorderMode::ZERO ? ", zero border" : ", replicated border")
                << ", range from " << range[0];
          }
    }
}

}  // namespace
}  // namespace vision::tasks
