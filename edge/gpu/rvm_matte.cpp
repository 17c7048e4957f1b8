/*
 * Turns camera frames into full-size alpha mattes with a recurrent network, each run feeding on
 * the states the previous one returned. initialize() obtains the model file, builds the session,
 * reads the input's element type and zeroes the states; until it succeeds matte() returns null.
 * matte() shrinks the frame, binds it with the four states, runs the session, keeps the new states
 * and scales the alpha back up. A change of frame size clears the states by itself, while other
 * breaks in the sequence need a reset() from the caller. Failures in initialize() and matte() are
 * logged and returned, not thrown.
 */
#include "edge/gpu/rvm_matte.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <system_error>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/gpu/http_fetch.h"

namespace edge {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("edge.rvm_matte");
  return log;
}

// The GPU-stack download job and a first switch-on may both fetch the file.
std::mutex& download_mutex() {
  static std::mutex m;
  return m;
}

// Absent and null both become an empty string, so ensure_file() has one case to test for an unset
// address or hash.
std::string optional_text(const SettingsReader& cfg, const char* key) {
  if (!cfg.contains(key) || cfg.at(key).is_null()) return "";
  return cfg.text(key);
}

// The even number not above round(x), at least 2.
int even_size(double x) {
  // The remainder is taken after rounding: 888.9 rounds to 889 and gives 888, while 0.4 rounds to
  // 0 and is raised to 2.
  const long long r = round_half_even_int(x);
  return static_cast<int>(std::max<long long>(2, r - (r % 2)));
}

// The frame as the network input: RGB, 0 to 1, [1, 3, h, w].
HostTensor blob_of(const cv::Mat& bgr) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::Mat scaled;
  rgb.convertTo(scaled, CV_32FC3, 1.0 / 255.0);
  HostTensor t;
  t.shape = {1, 3, bgr.rows, bgr.cols};
  t.data = cv::Mat(1, 3 * bgr.rows * bgr.cols, CV_32F);
  const int plane = bgr.rows * bgr.cols;
  // The three channel headers point into the tensor's own buffer, one plane after another. They
  // already have the size and type that split writes, so it fills the tensor directly and the
  // interleaved pixels become planar.
  std::vector<cv::Mat> channels;
  for (int c = 0; c < 3; ++c)
    channels.emplace_back(bgr.rows, bgr.cols, CV_32F, t.data.ptr<float>() + c * plane);
  cv::split(scaled, channels);
  return t;
}

}  // namespace

RvmMatteTuning RvmMatteTuning::from(const SettingsReader& s) {
  RvmMatteTuning t;
  t.model = s.text("model");
  t.model_url = optional_text(s, "model_url");
  t.model_sha256 = optional_text(s, "model_sha256");
  t.device = s.text("device");
  t.encoder_short_side_px = s.number("encoder_short_side_px");
  t.input_short_side_px = s.number("input_short_side_px");
  return t;
}

// The runtime is held by reference and must outlive this object.
RvmMatte::RvmMatte(const RvmMatteTuning& t, fs::path models_dir, GpuRuntime& runtime)
    : _runtime(runtime),
      _models_dir(std::move(models_dir)),
      _file(t.model),
      _url(t.model_url),
      _sha256(t.model_sha256),
      _device(t.device),
      _short_px(t.encoder_short_side_px),
      _in_short(t.input_short_side_px) {}

RvmMatte::RvmMatte(const ojson& cfg, fs::path models_dir, GpuRuntime& runtime)
    : RvmMatte(RvmMatteTuning::from(SettingsReader(cfg, "rtmw.matte")), std::move(models_dir),
               runtime) {}

fs::path RvmMatte::ensure_file() {
  // The lock is held from the file check to the end of the download, so a second caller waits and
  // then finds the finished file instead of fetching it again.
  std::lock_guard lock(download_mutex());
  const fs::path path = _models_dir / _file;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  const std::string url = _url.empty() ? std::string(RELEASE) + _file : _url;
  if (_url.empty() && std::string(RELEASE).empty()) {
    throw RuntimeError("the matting model " + _file + " is not in " + _models_dir.string() +
                       " and no download address is set (rtmw.matte.model_url)");
  }
  // A SHA-256 in hexadecimal has 64 digits. Only the length is tested here; the comparison with
  // the file's content is left to download_checked.
  if (_sha256.size() != 64) {
    throw RuntimeError(
        "the matting model has no pinned SHA-256 (rtmw.matte.model_sha256), so "
        "its download from " +
        url + " cannot be checked; refusing to fetch it");
  }
  fs::create_directories(_models_dir, ec);
  if (ec) throw FileError("could not make " + _models_dir.string() + ": " + ec.message(), ec);
  logger()->info("Downloading the matting model {} from {}", _file, url);
  const std::size_t bytes = download_checked(url, path, _sha256, std::chrono::seconds(60));
  logger()->info("Matting model saved: {} ({} MB)", path.string(),
                 fixed(static_cast<double>(bytes) / 1e6, 1));
  return path;
}

bool RvmMatte::initialize() {
  try {
    _runtime.setup_cuda_dlls();
    const fs::path path = ensure_file();
    ProviderChain providers;
    // CUDA comes first in the chain when configured, with the CPU provider after it. Any other
    // device setting gives a chain of the CPU alone.
    if (_device == "cuda") providers.push_back({kCudaProvider, std::nullopt});
    providers.push_back({kCpuProvider, std::nullopt});
    session = _runtime.load_runtime()->create_session(path, providers);
    if (_device == "cuda") assert_sessions_cuda(*this, "RVM");
    _in_dtype = session->input_type(0);
    // Must follow the reading of the input type, because the zero states are created in that type.
    reset();
    logger()->info("Matting model ready: {} ({}, {})", _file, _device,
                   element_type_name(_in_dtype));
    return true;
  } catch (const std::exception& e) {
    logger()->error("Matting model failed to initialize: {}", e.what());
    // Dropping the session makes ready() false and matte() return null, even if the failure came
    // after the session was built.
    session.reset();
    return false;
  }
}

void RvmMatte::reset() {
  // Each state starts as a single zero in host memory, whatever the frame size. The first
  // successful run replaces all four with the network's own outputs. Clearing the remembered size
  // as well makes the next frame count as a new sequence.
  BoundValue zeros;
  zeros.host = HostTensor::filled({1, 1, 1, 1}, _in_dtype, 0.0f);
  _rec = std::array<BoundValue, 4>{zeros, zeros, zeros, zeros};
  _src_hw.reset();
}

void RvmMatte::close() {
  // The binding was made from the session, so it is released first.
  _io.reset();
  _rec.reset();
  session.reset();
}

std::shared_ptr<const cv::Mat> RvmMatte::matte(const cv::Mat& frame_bgr) {
  if (!session) return nullptr;
  try {
    if (frame_bgr.empty() || frame_bgr.type() != CV_8UC3)
      throw ValueError("the frame is not an 8-bit 3-channel image");
    const int h = frame_bgr.rows, w = frame_bgr.cols;
    // The short side is brought down to the configured length, and a smaller frame is never
    // enlarged. With a setting of 500, a 1920 x 1080 frame has s = 0.463 and becomes 888 x 500,
    // both sides forced even.
    const double s = std::min(1.0, _in_short / std::min(h, w));
    const int mw = even_size(w * s), mh = even_size(h * s);
    const std::array<int, 4> key{h, w, mh, mw};
    // States computed for one input size do not fit another, so a change in either the frame size
    // or the reduced size starts a new sequence.
    if (_src_hw != key) {
      reset();
      _src_hw = key;
    }
    cv::Mat small = frame_bgr;
    if (mw != w || mh != h) cv::resize(frame_bgr, small, cv::Size(mw, mh), 0, 0, cv::INTER_AREA);
    HostTensor src = blob_of(small);
    if (src.type() != _in_dtype) src = src.as(_in_dtype);
    // The ratio is relative to the already reduced image: an encoder side of 250 on an 888 x 500
    // input gives 0.5. It stays float32 even when the image tensor is converted to another type.
    HostTensor ratio = HostTensor::filled(
        {1}, ElementType::float32, static_cast<float>(std::min(1.0, _short_px / std::min(mh, mw))));

    if (!_io) _io = session->io_binding();
    _io->clear_inputs();
    _io->bind_input("src", src);
    _io->bind_input("downsample_ratio", ratio);
    static const char* kRecIn[] = {"r1i", "r2i", "r3i", "r4i"};
    static const char* kRecOut[] = {"r1o", "r2o", "r3o", "r4o"};
    // A state is bound from wherever the last run left it. After a reset it is in host memory even
    // on a CUDA session.
    for (std::size_t k = 0; k < 4; ++k) {
      const BoundValue& r = (*_rec)[k];
      if (r.device) {
        _io->bind_input(kRecIn[k], r.device);
      } else {
        _io->bind_input(kRecIn[k], *r.host);
      }
    }
    _io->bind_output_host("pha");
    // The states stay on the GPU between frames; a session on the CPU keeps
    // them in host memory instead, since it cannot write device memory.
    for (const char* name : kRecOut) {
      if (_device == "cuda") {
        _io->bind_output_device(name, _device_id);
      } else {
        _io->bind_output_host(name);
      }
    }
    _io->run();
    std::vector<BoundValue> outs = _io->outputs();
    // Outputs are read by position, in the order they were bound: the alpha first, then the four
    // states.
    if (outs.size() != 5)
      throw RuntimeError("the matting model gave " + std::to_string(outs.size()) +
                         " outputs, not 5");
    if (!outs[0].host) throw RuntimeError("the matte output is not in host memory");
    const HostTensor pha = outs[0].host->as(ElementType::float32);
    if (pha.element_count() < static_cast<std::int64_t>(mh) * mw)
      throw RuntimeError("the matte output is smaller than the model input");
    // The states are replaced only after the outputs pass the checks. A run that fails earlier
    // leaves the previous states in place for the next frame.
    _rec = std::array<BoundValue, 4>{outs[1], outs[2], outs[3], outs[4]};
    cv::Mat plane(mh, mw, CV_32F);
    // Copied into a matrix of its own, so the returned matte does not depend on the runtime's
    // output buffer.
    std::copy_n(pha.data.ptr<float>(), static_cast<std::size_t>(mh) * mw, plane.ptr<float>());
    if (plane.rows != h || plane.cols != w) {
      cv::Mat full;
      cv::resize(plane, full, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
      plane = full;
    }
    return std::make_shared<const cv::Mat>(std::move(plane));
  } catch (const std::exception& e) {
    logger()->error("Matting inference failed: {}", e.what());
    return nullptr;
  }
}

}  // namespace edge
