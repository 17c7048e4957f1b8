/*
 * Checks the whole-body pose code in two layers. The Wholebody3dPieces tests call the separate
 * steps with numbers worked by hand: letterboxing, box decoding, the pose region and the SimCC
 * decoding. The Wholebody3d tests then run the class that joins these steps, using scripted
 * sessions that the runtime hook picks by model file name. Weights supplies the model files and
 * their settings, and Simcc builds the pose model's three outputs.
 */
#include "edge/gpu/wholebody3d.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "edge/gpu/http_fetch.h"
#include "edge/gpu/rtmw_landmarks.h"
#include "tests/edge/gpu/gpu_test_support.h"
#include "tests/edge/gpu/http_test_server.h"
#include "tests/testing/temp_folder.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using gpu_testing::FakeSession;
using gpu_testing::ScriptedGpu;
using testing::TempFolder;
using testing::write_file;

// Values go in flat, last dimension fastest. There must not be more of them than the shape holds,
// since the copy does not check; with fewer, the rest stay 0.
HostTensor tensor(std::vector<std::int64_t> shape, std::vector<float> values) {
  HostTensor t = HostTensor::filled(std::move(shape), ElementType::float32, 0.0f);
  std::copy(values.begin(), values.end(), t.data.ptr<float>());
  return t;
}

TEST(Wholebody3dPieces, LetterboxScalesIntoTheCornerOfAGreySquare) {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));
  const Letterbox lb = letterbox(frame, {640, 640});
  // The smaller of 640 / 1280 and 640 / 720 wins, so the picture fills 640x360 in the top left
  // corner and rows from 360 down are grey.
  EXPECT_DOUBLE_EQ(lb.ratio, 0.5);
  EXPECT_EQ(lb.image.size(), cv::Size(640, 640));
  EXPECT_EQ(lb.image.at<cv::Vec3b>(100, 100), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(lb.image.at<cv::Vec3b>(400, 100), cv::Vec3b(114, 114, 114));
}

TEST(Wholebody3dPieces, PersonBoxesAreClassZeroAboveTheScoreInFramePixels) {
  const HostTensor dets =
      tensor({1, 3, 5}, {10, 20, 110, 220, 0.9f, 0, 0, 5, 5, 0.2f, 50, 50, 60, 60, 0.95f});
  const HostTensor labels = tensor({1, 3}, {0, 0, 1});
  const auto boxes = decode_person_boxes(dets, labels, 0.5, 0.3);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0][0], 20);
  EXPECT_EQ(boxes[0][3], 440);
  EXPECT_FLOAT_EQ(static_cast<float>(boxes[0][4]), 0.9f);
  // The last dimension is 3 instead of 5, which must throw and not be read as boxes.
  EXPECT_THROW(decode_person_boxes(tensor({1, 3}, {0, 0, 0}), labels, 1.0, 0.3), ValueError);
}

TEST(Wholebody3dPieces, PoseRegionPadsFixesTheAspectAndMapsOntoTheInput) {
  // The box is 125x250 around (162.5, 225). Padding by 1.25 gives 156.25 x 312.5; to reach the
  // input's 288 / 384 = 0.75 the width grows to 234.375 and the height stays.
  const PoseRegion r = pose_region({100, 100, 225, 350}, {288, 384});
  EXPECT_DOUBLE_EQ(r.center[0], 162.5);
  EXPECT_DOUBLE_EQ(r.center[1], 225.0);
  EXPECT_DOUBLE_EQ(r.scale[1], 312.5);
  EXPECT_DOUBLE_EQ(r.scale[0], 312.5 * 0.75);
  // Applies the affine matrix to a frame point, with the trailing 1 bringing in the translation,
  // and returns the point in model input pixels.
  auto map = [&](double x, double y) {
    const cv::Mat p = r.to_input * (cv::Mat_<double>(3, 1) << x, y, 1.0);
    return std::array<double, 2>{p.at<double>(0), p.at<double>(1)};
  };
  const auto c = map(162.5, 225.0);
  EXPECT_NEAR(c[0], 144.0, 1e-3);
  EXPECT_NEAR(c[1], 192.0, 1e-3);
  // Half the region's width is 312.5 * 0.375 and half its height 156.25, so this is the top left
  // corner and must land on the input's origin.
  const auto tl = map(162.5 - 312.5 * 0.375, 225.0 - 156.25);
  EXPECT_NEAR(tl[0], 0.0, 1e-3);
  EXPECT_NEAR(tl[1], 0.0, 1e-3);
}

// SimCC outputs with one peak per keypoint at the given bins.
struct Simcc {
  // There are two bins per input pixel: 576 for the width of 288 and 768 for the height of 384.
  HostTensor x = HostTensor::filled({1, 133, 576}, ElementType::float32, 0.0f);
  HostTensor y = HostTensor::filled({1, 133, 768}, ElementType::float32, 0.0f);
  HostTensor z = HostTensor::filled({1, 133, 576}, ElementType::float32, 0.0f);
  // Bins must lie below 576 for x and z and below 768 for y; a larger one would land in the next
  // keypoint's row. Keypoints without a peak stay all zero.
  void peak(int k, int bx, int by, int bz, float vx = 0.8f, float vy = 0.6f) {
    x.data.ptr<float>()[k * 576 + bx] = vx;
    y.data.ptr<float>()[k * 768 + by] = vy;
    z.data.ptr<float>()[k * 576 + bz] = 1.0f;
  }
};

TEST(Wholebody3dPieces, SimccPeaksDecodeToFramePixelsScoresAndTheWrappersDepth) {
  const PoseRegion r = pose_region({100, 100, 225, 350}, {288, 384});
  Simcc s;
  s.peak(0, 288, 384, 288);  // the input centre; depth bin at the codec's zero
  s.peak(5, 0, 0, 384);      // the region's top-left corner
  const DecodedPose d = decode_simcc(s.x, s.y, s.z, r, {288, 384});
  ASSERT_EQ(d.keypoints.size(), 133u);
  EXPECT_NEAR(d.keypoints[0][0], 162.5, 1e-9);
  EXPECT_NEAR(d.keypoints[0][1], 225.0, 1e-9);
  // Bin 384 decodes to 0 and bin 288 to a quarter of the range below it, which fits (288 / 384 -
  // 1) * Z_RANGE. correct_z then moves that value to 0.
  EXPECT_NEAR(d.keypoints[0][2], -Z_RANGE / 4.0, 1e-9);
  EXPECT_NEAR(correct_z(d.keypoints[0][2]), 0.0, 1e-9);
  EXPECT_NEAR(d.keypoints[5][0], 162.5 - 312.5 * 0.375, 1e-9);
  EXPECT_NEAR(d.keypoints[5][2], 0.0, 1e-9);
  // The score is the mean of the x and y peaks, (0.8 + 0.6) / 2; the z peak of 1.0 does not count.
  EXPECT_NEAR(d.scores[0], 0.7, 1e-6);
}

// Both model files exist and only the "balanced" mode is set up, so a test changes one thing at a
// time to provoke an error.
struct Weights {
  TempFolder dir;
  ojson cfg = ojson::parse(R"({"balanced": {
      "det": {"file": "det.onnx", "url": "", "sha256": ""},
      "pose": {"file": "pose.onnx", "url": "", "sha256": ""}}})");
  Weights() {
    write_file(dir / "det.onnx", "d");
    write_file(dir / "pose.onnx", "p");
  }
};

TEST(Wholebody3d, BuildsOneSessionPerModelOnTheDeviceAndRunsThem) {
  Weights w;
  ScriptedGpu gpu;
  Simcc simcc;
  simcc.peak(9, 288, 384, 288);
  // The hook and the pose session keep references to simcc, so simcc must be declared before the
  // model and outlive it.
  gpu.loader->runtime->on_create = [&](const fs::path& model, const ProviderChain&) {
    auto s = std::make_shared<FakeSession>(std::vector<std::string>{kCudaProvider});
    if (model.filename() == "det.onnx") {
      s->shapes = {{1, 3, 640, 640}};
      s->on_run = [](const auto& in, const auto&) {
        EXPECT_EQ(in.at(0).second.shape, (std::vector<std::int64_t>{1, 3, 640, 640}));
        return std::vector<HostTensor>{tensor({1, 1, 5}, {100, 50, 300, 350, 0.9f}),
                                       tensor({1, 1}, {0})};
      };
    } else {
      // Session shapes put height before width, whereas model_input_size() below returns width
      // first.
      s->shapes = {{1, 3, 384, 288}};
      s->on_run = [&](const auto& in, const auto&) {
        EXPECT_EQ(in.at(0).second.shape, (std::vector<std::int64_t>{1, 3, 384, 288}));
        return std::vector<HostTensor>{simcc.x, simcc.y, simcc.z};
      };
    }
    return s;
  };
  Wholebody3d model(gpu.runtime, {"balanced", "onnxruntime", "cuda", ""}, w.cfg, w.dir.path());
  // Only CUDA is requested here, with no CPU provider behind it.
  EXPECT_EQ(gpu.loader->runtime->created.at(0).chain,
            (ProviderChain{{kCudaProvider, std::nullopt}}));
  EXPECT_EQ(model.model_input_size(), std::make_pair(288, 384));
  EXPECT_EQ(model.pose_model()->onnx_model, w.dir / "pose.onnx");
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  const auto dets = model.detect(frame);
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 1u);
  EXPECT_EQ((*dets)[0][2], 600);  // back from the 0.5 letterbox
  const WholeBodyPose pose = model.estimate(frame, {{100, 100, 225, 350}});
  ASSERT_EQ(pose.keypoints.size(), 1u);
  // Same box and same bins as in the SimCC test above, so the x of the region's centre comes out
  // again.
  EXPECT_NEAR(pose.keypoints_2d[0][9][0], 162.5, 1e-9);
  // No people in the frame is a normal case and gives an empty result.
  EXPECT_TRUE(model.estimate(frame, {}).keypoints.empty());
}

TEST(Wholebody3d, RefusesAnotherBackendAModeWithoutFilesAndAnUncheckedDownload) {
  Weights w;
  ScriptedGpu gpu;
  EXPECT_THROW(Wholebody3d(gpu.runtime, {"balanced", "openvino", "cuda", ""}, w.cfg, w.dir.path()),
               ValueError);
  EXPECT_EQ(
      testing::error_of([&] {
        Wholebody3d(gpu.runtime, {"lightweight", "onnxruntime", "cuda", ""}, w.cfg, w.dir.path());
      }),
      "rtmw.weights.lightweight is missing");
  // Without the file the code turns to the download address, and the error names the exact setting
  // to fill in.
  fs::remove(w.dir / "det.onnx");
  EXPECT_EQ(
      testing::error_of([&] {
        Wholebody3d(gpu.runtime, {"balanced", "onnxruntime", "cuda", ""}, w.cfg, w.dir.path());
      }),
      "the whole-body model file " + (w.dir / "det.onnx").string() +
          " is not there and no download address is set (rtmw.weights.balanced.det.url)");

  gpu_testing::HttpTestServer server;
  server.set("/det.onnx", {200, "detector weights"});
  w.cfg["balanced"]["det"]["url"] = server.base() + "/det.onnx";
  EXPECT_NE(
      testing::error_of([&] {
        Wholebody3d(gpu.runtime, {"balanced", "onnxruntime", "cuda", ""}, w.cfg, w.dir.path());
      }).find("has no pinned SHA-256"),
      std::string::npos);
  // The pin is computed from a local file with the same bytes as the server's body, so no hash has
  // to be written into the test.
  write_file(w.dir / "pin", "detector weights");
  w.cfg["balanced"]["det"]["sha256"] = file_sha256(w.dir / "pin");
  Wholebody3d fetched(gpu.runtime, {"balanced", "onnxruntime", "cpu", ""}, w.cfg, w.dir.path());
  EXPECT_EQ(testing::read_file(w.dir / "det.onnx"), "detector weights");
  // With the device "cpu" the chain holds just the CPU provider.
  EXPECT_EQ(gpu.loader->runtime->created.back().chain,
            (ProviderChain{{kCpuProvider, std::nullopt}}));
}

}  // namespace
}  // namespace edge
