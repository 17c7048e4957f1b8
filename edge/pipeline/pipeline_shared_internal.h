// What the pipeline's threads share: a frame as published, the rate windows,
// the thread slots, the capture mode asked of the camera and the wiring of
// the frame sinks. Internal to the pipeline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <string>
#include <thread>
#include <vector>

#include "edge/core/config.h"
#include "edge/core/operator_settings.h"
#include "edge/core/settings_reader.h"
#include "edge/media/mask_worker.h"
#include "edge/pipeline/camera_stream.h"
#include "edge/pipeline/pipeline_env.h"

namespace edge {

// The newest monotonic stamps of some event (processed frames, body cycles,
// delivered frames); one writer, any readers, each behind a short lock.
class RateWindow {
 public:
  explicit RateWindow(std::size_t capacity) : _capacity(capacity) {}
  void append(double t);
  std::vector<double> copy() const;
  // (count - 1) / (newest - oldest), 0.0 with fewer than 2 stamps or no span.
  double rate() const;
  // Stamps at most 1.0 s before `now`.
  double count_within_second(double now) const;

 private:
  std::size_t _capacity;
  mutable std::mutex _mutex;
  std::deque<double> _stamps;
};

// One pipeline thread: started once, joined with a time limit, and told
// whether it still runs without touching the thread object.
class ThreadSlot {
 public:
  ~ThreadSlot();
  void start(const std::string& name, std::function<void()> body);
  bool exists() const { return _state.load() != kNone; }
  bool alive() const { return _state.load() == kRunning; }
  // Joins within `timeout`; on a time-out the thread is left to run on
  // (detached) and false is returned. True for a thread never started.
  bool join_for(std::chrono::milliseconds timeout);

 private:
  static constexpr int kNone = 0, kRunning = 1, kEnded = 2;
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
  };
  std::atomic<int> _state{kNone};
  std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
  std::mutex _thread_mutex;
  std::thread _thread;
};

// A frame as the capture thread published it: never written afterwards.
struct StampedFrame {
  cv::Mat frame;
  std::int64_t ts_ms = 0;    // wall-clock capture stamp
  double published_s = 0.0;  // monotonic time of publication
};

// The capture mode the supervisor opens the camera with.
struct CaptureModeRequest {
  int width = 0;
  int height = 0;
  double fps = 0.0;
};

// The wiring of the frame sinks, replaced whole by each wiring call.
struct SinkSet {
  FrameSink on_diag;
  HasConsumers diag_has_consumers;
  FrameSink on_setup;
  HasConsumers setup_has_consumers;
  std::shared_ptr<CameraStreamWorker> camera_worker;
  HasConsumers camera_has_consumers;
  FrameSink on_mask;
  HasConsumers mask_has_consumers;
  std::shared_ptr<MaskWorker> mask_worker;
};

}  // namespace edge
