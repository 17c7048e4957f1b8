/*
 * Finds people in a frame and estimates a whole-body pose for each box, using two separate
 * inference sessions. The constructor resolves both model files, builds the sessions and fixes the
 * two input sizes that all later calls use. detect() letterboxes the frame and divides the
 * resulting boxes by the letterbox ratio to return to frame pixels. estimate() warps one padded
 * region per box onto the pose input, and the same region then carries the decoded bins back to
 * the frame. Wrong output counts or sizes throw instead of giving partial results.
 */
#include "edge/gpu/wholebody3d.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/gpu/http_fetch.h"
#include "edge/gpu/rtmw_landmarks.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("edge.wholebody3d");
  return log;
}

// The pose model's pixel normalisation (RGB order).
constexpr double kMean[3] = {123.675, 116.28, 103.53};
constexpr double kStd[3] = {58.395, 57.12, 57.375};
constexpr double kDetMinScore = 0.3;

// Checks the element type, the declared shape and the real storage before handing out a raw
// pointer, so the decoders can index without further tests. The pointer borrows the tensor's
// memory, which must stay alive while it is used.
const float* floats(const HostTensor& t, std::int64_t need, const char* what) {
  if (t.type() != ElementType::float32 || t.element_count() < need ||
      t.data.total() < static_cast<std::size_t>(need))
    throw ValueError(std::string("the whole-body model's ") + what + " output has the wrong size");
  return t.data.ptr<float>();
}

// NCHW float32 from an 8-bit BGR image: raw BGR values for the detector,
// RGB normalised per channel for the pose model.
HostTensor chw(const cv::Mat& bgr, bool rgb_normalised) {
  cv::Mat f;
  if (rgb_normalised) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(f, CV_32FC3);
    // The mean is subtracted before the division, in RGB order to match the converted image. A red
    // value of 255 becomes (255 - 123.675) / 58.395, about 2.25.
    cv::subtract(f, cv::Scalar(kMean[0], kMean[1], kMean[2]), f);
    cv::divide(f, cv::Scalar(kStd[0], kStd[1], kStd[2]), f);
  } else {
    bgr.convertTo(f, CV_32FC3);
  }
  HostTensor t;
  t.shape = {1, 3, f.rows, f.cols};
  t.data = cv::Mat(1, 3 * f.rows * f.cols, CV_32F);
  const int plane = f.rows * f.cols;
  // These headers are views of the tensor's buffer, so the split below writes the three planes
  // straight into it.
  std::vector<cv::Mat> channels;
  for (int c = 0; c < 3; ++c)
    channels.emplace_back(f.rows, f.cols, CV_32F, t.data.ptr<float>() + c * plane);
  cv::split(f, channels);
  return t;
}

// The (width, height) of an NCHW input, or the fallback where it is open.
cv::Size input_size(const InferenceSession& s, cv::Size fallback) {
  const auto shape = s.input_shape(0);
  // Height comes before width in the tensor shape but after it in cv::Size: [1, 3, 384, 288] gives
  // 288 x 384.
  if (shape.size() == 4 && shape[2] > 0 && shape[3] > 0)
    return {static_cast<int>(shape[3]), static_cast<int>(shape[2])};
  return fallback;
}

fs::path model_file(const SettingsReader& entry, const fs::path& dir,
                    const std::string& override_file) {
  const fs::path name =
      override_file.empty() ? fs::path(entry.text("file")) : fs::path(override_file);
  // A relative name is looked up in the weights folder; an absolute one is used as it stands.
  const fs::path path = name.is_absolute() ? name : dir / name;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  const std::string url =
      entry.contains("url") && !entry.at("url").is_null() ? entry.text("url") : "";
  const std::string sha =
      entry.contains("sha256") && !entry.at("sha256").is_null() ? entry.text("sha256") : "";
  // An override file must already exist. The entry's address and hash describe the configured
  // file, so they are not used to fetch a different one.
  if (!override_file.empty() || url.empty()) {
    throw FileError("the whole-body model file " + path.string() +
                    " is not there and no download address is set (" + entry.path("url") + ")");
  }
  if (sha.size() != 64) {
    throw RuntimeError("the whole-body model file " + path.filename().string() +
                       " has no pinned SHA-256 (" + entry.path("sha256") +
                       "), so its download cannot be checked; refusing to fetch it");
  }
  fs::create_directories(path.parent_path(), ec);
  logger()->info("Downloading the whole-body model {} from {}", path.filename().string(), url);
  download_checked(url, path, sha, std::chrono::seconds(120));
  return path;
}

}  // namespace

Letterbox letterbox(const cv::Mat& bgr, cv::Size input) {
  Letterbox out;
  // The smaller of the two ratios makes the whole frame fit. A 1280 x 720 frame in a 640 x 640
  // input gets min(0.889, 0.5) = 0.5 and fills 640 x 360, leaving the lower 280 rows grey.
  out.ratio = std::min(static_cast<double>(input.height) / bgr.rows,
                       static_cast<double>(input.width) / bgr.cols);
  const cv::Size scaled(static_cast<int>(bgr.cols * out.ratio),
                        static_cast<int>(bgr.rows * out.ratio));
  out.image = cv::Mat(input, CV_8UC3, cv::Scalar(114, 114, 114));
  cv::Mat resized;
  cv::resize(bgr, resized, scaled, 0, 0, cv::INTER_LINEAR);
  // The image sits at the top-left corner with no offset, which is why decode_person_boxes can
  // undo the letterbox by a division alone.
  resized.copyTo(out.image(cv::Rect(0, 0, scaled.width, scaled.height)));
  return out;
}

std::vector<std::vector<double>> decode_person_boxes(const HostTensor& dets,
                                                     const HostTensor& labels, double ratio,
                                                     double min_score) {
  if (dets.shape.size() != 3 || dets.shape[2] < 5)
    throw ValueError("the person detector's boxes are not [1, N, 5]");
  const std::int64_t n = dets.shape[1];
  const float* d = floats(dets, n * dets.shape[2], "box");
  // Labels may arrive in another element type, so they are converted first. The converted tensor
  // is kept in a named variable because the pointer below refers to its memory.
  const HostTensor lab = labels.as(ElementType::float32);
  const float* l = floats(lab, n, "label");
  std::vector<std::vector<double>> out;
  for (std::int64_t i = 0; i < n; ++i) {
    const float* row = d + i * dets.shape[2];
    // A score equal to the minimum is dropped too. Only the four corners are divided by the ratio:
    // at 0.5, x = 100 becomes 200 and the score is unchanged.
    if (static_cast<int>(l[i]) != 0 || row[4] <= min_score) continue;
    out.push_back({row[0] / ratio, row[1] / ratio, row[2] / ratio, row[3] / ratio, row[4]});
  }
  return out;
}

PoseRegion pose_region(const std::array<double, 4>& box, cv::Size input, double padding) {
  PoseRegion r;
  r.center = {(box[0] + box[2]) / 2.0, (box[1] + box[3]) / 2.0};
  double w = (box[2] - box[0]) * padding, h = (box[3] - box[1]) * padding;
  const double aspect = static_cast<double>(input.width) / input.height;
  // The shorter side is extended, never the longer one cut. For the box (100, 100, 200, 300) and a
  // 288 x 384 input, padding gives 125 x 250; the aspect is 0.75, so the width grows to 187.5
  // about the centre (150, 200).
  if (w > h * aspect) {
    h = w / aspect;
  } else {
    w = h * aspect;
  }
  r.scale = {w, h};
  // Three point pairs fix the affine map: the region's centre, the middle of its top edge and its
  // top-left corner. Since the region has the input's aspect, the map only scales and shifts,
  // without distortion.
  const cv::Point2f src[3] = {
      {static_cast<float>(r.center[0]), static_cast<float>(r.center[1])},
      {static_cast<float>(r.center[0]), static_cast<float>(r.center[1] - h / 2)},
      {static_cast<float>(r.center[0] - w / 2), static_cast<float>(r.center[1] - h / 2)}};
  const cv::Point2f dst[3] = {
      {input.width / 2.0f, input.height / 2.0f}, {input.width / 2.0f, 0.0f}, {0.0f, 0.0f}};
  r.to_input = cv::getAffineTransform(src, dst);
  return r;
}

DecodedPose decode_simcc(const HostTensor& simcc_x, const HostTensor& simcc_y,
                         const HostTensor& simcc_z, const PoseRegion& region, cv::Size input,
                         double split) {
  const std::int64_t k = NUM_WHOLEBODY;
  // With two bins per pixel, a 288 x 384 input needs 576 x bins and 768 y bins per keypoint. The
  // number of depth bins is taken from the output's last dimension instead.
  const std::int64_t bx = static_cast<std::int64_t>(std::lround(input.width * split));
  const std::int64_t by = static_cast<std::int64_t>(std::lround(input.height * split));
  const std::int64_t bz = simcc_z.shape.empty() ? 0 : simcc_z.shape.back();
  if (bz <= 0) throw ValueError("the pose model's depth output is empty");
  const float* x = floats(simcc_x, k * bx, "x");
  const float* y = floats(simcc_y, k * by, "y");
  const float* z = floats(simcc_z, k * bz, "z");
  auto argmax = [](const float* v, std::int64_t n) {
    // On a tie the first, lowest bin wins.
    return static_cast<std::int64_t>(std::max_element(v, v + n) - v);
  };
  DecodedPose out;
  for (std::int64_t i = 0; i < k; ++i) {
    const std::int64_t ix = argmax(x + i * bx, bx), iy = argmax(y + i * by, by),
                       iz = argmax(z + i * bz, bz);
    const double ux = ix / split, uy = iy / split, uz = iz / split;
    // Bins go to input pixels, then to a fraction of the region, then to the frame. In a region
    // 187.5 wide centred on x = 150, bin 288 is pixel 144, half of the 288 input, and lands on
    // 150.
    const double px = ux / input.width * region.scale[0] + region.center[0] - region.scale[0] / 2;
    const double py = uy / input.height * region.scale[1] + region.center[1] - region.scale[1] / 2;
    // The depth is zero at half the input height: for a height of 384, bin 384 is 192 and gives 0,
    // while bin 288 is 144 and gives -0.25 x Z_RANGE.
    const double depth = (uz / (input.height / 2.0) - 1.0) * Z_RANGE;
    out.keypoints.push_back({px, py, depth});
    // The depth peak has no part in the score, so a weak depth estimate does not show there.
    out.scores.push_back(0.5 * (x[i * bx + ix] + y[i * by + iy]));
  }
  return out;
}

Wholebody3d::Wholebody3d(GpuRuntime& runtime, const WholeBodyOptions& options, const ojson& weights,
                         const fs::path& weights_dir) {
  if (options.backend != "onnxruntime") {
    throw ValueError("the whole-body model runs on the backend \"onnxruntime\" only, not \"" +
                     options.backend + "\"");
  }
  const SettingsReader all(weights, "rtmw.weights");
  const SettingsReader mode = all.child(options.mode);
  // Both files are resolved before the runtime is loaded, so a missing model fails first. Only the
  // pose model can be overridden.
  const fs::path det_file = model_file(mode.child("det"), weights_dir, "");
  const fs::path pose_file = model_file(mode.child("pose"), weights_dir, options.pose);
  const ProviderChain chain = {
      {options.device == "cuda" ? kCudaProvider : kCpuProvider, std::nullopt}};
  const auto rt = runtime.load_runtime();
  _det = {rt->create_session(det_file, chain), det_file};
  _pose = {rt->create_session(pose_file, chain), pose_file};
  // The fallback sizes apply only when a model leaves its height or width open. The sizes are read
  // once, so a session rebuilt later must take the same input size.
  _det_in = input_size(*_det.session, {640, 640});
  _pose_in = input_size(*_pose.session, {288, 384});
}

std::optional<std::vector<std::vector<double>>> Wholebody3d::detect(const cv::Mat& frame_bgr) {
  const Letterbox lb = letterbox(frame_bgr, _det_in);
  const auto names = _det.session->input_names();
  if (names.empty()) throw ValueError("the person detector has no input");
  // Outputs are used by position: boxes first, labels second.
  const auto out = _det.session->run({{names[0], chw(lb.image, false)}}, {});
  if (out.size() < 2) throw ValueError("the person detector gave fewer than two outputs");
  // The result always holds a list, which is empty when nobody passes the score limit.
  return decode_person_boxes(out[0], out[1], lb.ratio, kDetMinScore);
}

WholeBodyPose Wholebody3d::estimate(const cv::Mat& frame_bgr,
                                    const std::vector<std::array<double, 4>>& bboxes) {
  WholeBodyPose pose;
  const auto names = _pose.session->input_names();
  if (names.empty()) throw ValueError("the pose model has no input");
  // The model runs once per box, so the time grows with the number of people. Results keep the
  // order of the boxes, and an empty list gives an empty pose without a run.
  for (const auto& box : bboxes) {
    const PoseRegion region = pose_region(box, _pose_in);
    cv::Mat crop;
    // Parts of the region outside the frame are filled with black, the default border of
    // warpAffine.
    cv::warpAffine(frame_bgr, crop, region.to_input, _pose_in, cv::INTER_LINEAR);
    const auto out = _pose.session->run({{names[0], chw(crop, true)}}, {});
    if (out.size() < 3) throw ValueError("the pose model gave fewer than three outputs");
    const DecodedPose d = decode_simcc(out[0], out[1], out[2], region, _pose_in);
    std::vector<std::array<double, 2>> k2;
    for (const auto& p : d.keypoints) k2.push_back({p[0], p[1]});
    pose.keypoints.push_back(d.keypoints);
    pose.scores.push_back(d.scores);
    pose.keypoints_2d.push_back(std::move(k2));
  }
  return pose;
}

WholeBodyFactory wholebody3d_factory(GpuRuntime& runtime, ojson weights, fs::path weights_dir) {
  // The factory keeps only a pointer to the runtime, which must outlive it and the calls made
  // through it. The weights section and folder are owned by the factory, and each call builds a
  // new model with its own sessions.
  GpuRuntime* rt = &runtime;
  return [rt, weights = std::move(weights), dir = std::move(weights_dir)](
             const WholeBodyOptions& o) -> std::unique_ptr<WholeBodyModel> {
    return std::make_unique<Wholebody3d>(*rt, o, weights, dir);
  };
}

}  // namespace edge
