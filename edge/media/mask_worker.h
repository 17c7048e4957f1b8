// The silhouette stream's encoder: scales, cleans and PNG-encodes the body
// mask on a thread of its own ("MaskEncode"), off the body thread, and hands
// the bytes to the stream's sink.
//
// One slot, no queue: a mask that arrives while another is being encoded
// replaces the one waiting, so the stream never falls behind and never
// delivers a burst of stale frames (a consumer keying a live performance
// would rather skip than lag). A failure stops the worker for good and says
// so at error level: a frozen silhouette that looks live is worse than none.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "edge/media/mask_filter.h"

namespace edge {

class MaskWorker {
 public:
  // Called on the worker thread, outside the slot's lock, once per frame sent.
  using FrameSink =
      std::function<void(const std::vector<unsigned char>& png_bytes, std::int64_t ts_ms)>;
  // Answers "raw" for the model's confidence untouched; anything else cleans.
  using ModeFn = std::function<std::string()>;

  // Starts the worker thread at once. `mask_filter` is the pipeline's one
  // cleaner, shared with the workers it creates after this one; `scale` is the
  // fraction of the given mask's size to deliver at; `png_level` the PNG
  // encoder's compression level. ValueError without a cleaner.
  MaskWorker(FrameSink on_frame, std::shared_ptr<MaskFilter> mask_filter, ModeFn mode_fn,
             double scale, int png_level = 1);
  // Stops the worker and waits for its thread, which ends after the frame in
  // hand, if any.
  ~MaskWorker();
  MaskWorker(const MaskWorker&) = delete;
  MaskWorker& operator=(const MaskWorker&) = delete;

  // Hands over the newest mask (confidences 0..1, two-dimensional once axes
  // of length 1 are dropped) with the motion gauge's reading in full-frame
  // pixels per second and the stamp of its frame; returns at once. A mask
  // still waiting is replaced and counted in `dropped`; after a failure the
  // call does nothing.
  void submit(std::shared_ptr<const cv::Mat> mask, std::optional<double> motion_px_s,
              std::int64_t ts_ms);
  // Ends the worker after the frame in hand; a mask waiting in the slot is
  // never encoded. Returns at once without waiting for the thread.
  void stop();

  // Milliseconds the latest encode took (0.0 until the first one finished).
  double last_ms() const { return _last_ms.load(); }
  // Masks replaced in the slot before the worker took them.
  long long dropped() const { return _dropped.load(); }
  // Encodes whose bytes equalled the last frame sent (not sent again).
  long long repeats() const { return _repeats.load(); }
  // Neither stopped nor failed.
  bool alive() const { return _running.load() && !_failed.load(); }

  // The PNG bytes for one mask, or none for a mask that is not
  // two-dimensional. Throws when the cleaner rejects the mask or the encoder
  // fails. The worker thread's step; another thread may call it only on a
  // stopped worker (benchmarks do).
  std::optional<std::vector<unsigned char>> _encode(const cv::Mat& mask,
                                                    std::optional<double> motion_px_s);

 private:
  struct Pending {
    std::shared_ptr<const cv::Mat> mask;
    std::optional<double> motion_px_s;
    std::int64_t ts_ms;
  };

  void _loop();
  void _fail(const char* what);

  FrameSink _on_frame;
  std::shared_ptr<MaskFilter> _filter;
  ModeFn _mode_fn;
  double _scale;
  int _png_level;

  std::mutex _mutex;
  std::condition_variable _cv;
  std::optional<Pending> _pending;
  std::atomic<bool> _running{true};
  std::atomic<bool> _failed{false};
  std::atomic<double> _last_ms{0.0};
  std::atomic<long long> _dropped{0};
  std::atomic<long long> _repeats{0};
  std::optional<std::vector<unsigned char>> _last_png;
  std::thread _thread;
};

}  // namespace edge
