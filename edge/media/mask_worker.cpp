#include "edge/media/mask_worker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/named_thread.h"
#include "edge/core/text.h"
#include "edge/media/thread_priority.h"

namespace edge {
namespace {

constexpr const char* kLogger = "edge.mask_worker";

// `mask` with every axis of length 1 dropped (the channels counting as the
// last axis), or none when that does not leave exactly two axes.
std::optional<cv::Mat> squeeze_2d(const cv::Mat& mask) {
  std::vector<int> axes;
  for (int i = 0; i < mask.dims; ++i) {
    if (mask.size[i] != 1) axes.push_back(mask.size[i]);
  }
  if (mask.channels() != 1) axes.push_back(mask.channels());
  if (axes.size() != 2) return std::nullopt;
  if (mask.dims == 2 && mask.channels() == 1) return mask;
  const cv::Mat continuous = mask.isContinuous() ? mask : mask.clone();
  return continuous.reshape(1, axes);
}

}  // namespace

MaskWorker::MaskWorker(FrameSink on_frame, std::shared_ptr<MaskFilter> mask_filter, ModeFn mode_fn,
                       double scale, int png_level)
    : _on_frame(std::move(on_frame)),
      _filter(std::move(mask_filter)),
      _mode_fn(std::move(mode_fn)),
      _scale(scale),
      _png_level(png_level) {
  if (!_filter) throw ValueError("MaskWorker needs the pipeline's mask filter");
  // OpenCV builds its codec list on first use without a memory fence; build
  // it here, before the thread exists, so encoder threads only ever read it.
  (void)cv::haveImageWriter(".png");
  _thread = start_named_thread(
      "MaskEncode", [this] { _loop(); }, kLogger);
}

MaskWorker::~MaskWorker() {
  stop();
  if (!_thread.joinable()) return;
  if (_thread.get_id() == std::this_thread::get_id()) {
    _thread.detach();  // the sink let go of the last owner; the loop ends on return
  } else {
    _thread.join();
  }
}

void MaskWorker::submit(std::shared_ptr<const cv::Mat> mask, std::optional<double> motion_px_s,
                        std::int64_t ts_ms) {
  if (_failed.load()) return;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_pending) _dropped.fetch_add(1);
    _pending = Pending{std::move(mask), motion_px_s, ts_ms};
  }
  _cv.notify_one();
}

void MaskWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _running.store(false);
  }
  _cv.notify_one();
}

void MaskWorker::_loop() {
  run_this_thread_below_normal();
  while (true) {
    Pending job;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _cv.wait(lock, [this] { return _pending.has_value() || !_running.load(); });
      if (!_running.load()) return;
      job = std::move(*_pending);
      _pending.reset();
    }
    try {
      const auto t0 = std::chrono::steady_clock::now();
      auto png = job.mask ? _encode(*job.mask, job.motion_px_s) : std::nullopt;
      _last_ms.store(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!png) continue;
      if (_last_png && *_last_png == *png) {
        _repeats.fetch_add(1);
        continue;
      }
      _last_png = std::move(png);
      _on_frame(*_last_png, job.ts_ms);
    } catch (const std::exception& e) {
      _fail(e.what());
      return;
    } catch (...) {
      _fail("unknown error");
      return;
    }
  }
}

void MaskWorker::_fail(const char* what) {
  _failed.store(true);
  _running.store(false);
  get_logger(kLogger)->error(
      "Mask worker stopped: {}. The mask stream will deliver no more frames until the app "
      "restarts.",
      what);
}

std::optional<std::vector<unsigned char>> MaskWorker::_encode(const cv::Mat& mask,
                                                              std::optional<double> motion_px_s) {
  auto squeezed = squeeze_2d(mask);
  if (!squeezed) return std::nullopt;
  cv::Mat m = *squeezed;
  if (_scale != 1.0) {
    const int w = static_cast<int>(std::max(1LL, round_half_even_int(m.cols * _scale)));
    const int h = static_cast<int>(std::max(1LL, round_half_even_int(m.rows * _scale)));
    cv::Mat scaled;
    cv::resize(m, scaled, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    m = scaled;
  }
  cv::Mat m8;
  if (_mode_fn() == "raw") {
    m8 = MaskFilter::to_u8(m);
  } else {
    // The cleaner compares a speed with a fraction of the height it is given,
    // so the speed goes to delivered pixels too.
    std::optional<double> motion;
    if (motion_px_s) motion = *motion_px_s * _scale;
    m8 = _filter->process(m, motion);
  }
  std::vector<unsigned char> png;
  if (!cv::imencode(".png", m8, png, {cv::IMWRITE_PNG_COMPRESSION, _png_level})) {
    throw RuntimeError("PNG encoding of the mask failed");
  }
  return png;
}

}  // namespace edge
