// The capture supervisor: the body of the CameraCapture thread and the only
// user of the capture handle. It opens the configured camera with back-off,
// reads it, reopens it after failures or on request, publishes each frame with
// its wall-clock stamp, drives pan/tilt/zoom after each frame and runs the
// capture-mode probe. Other threads only raise its request flags and read
// what it publishes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>

#include "edge/camera/capture_device.h"
#include "edge/camera/ptz.h"
#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/core/logging.h"
#include "edge/core/snapshot_cell.h"
#include "edge/core/stop_event.h"
#include "edge/pipeline/pipeline_env.h"
#include "edge/pipeline/pipeline_shared_internal.h"

namespace edge {

// What the last open read back from the device.
struct ReadBack {
  int width = 0;
  int height = 0;
  std::string fourcc;
};

// The `camera` section as the supervisor uses it, read once.
struct CaptureSettings {
  int index = 0;
  std::string backend;
  CaptureModeRequest mode;
  int read_fail_threshold = 0;
  int failed_reopen_reset_threshold = 0;
  double open_backoff_initial_s = 0.0;
  double open_backoff_max_s = 0.0;
  int read_timeout_ms = 0;

  static CaptureSettings from_section(const ojson& camera);
};

class CaptureSupervisor {
 public:
  // Called on the capture thread with every good frame and its stamp.
  using OnFrame = std::function<void(const cv::Mat& frame, std::int64_t ts_ms)>;

  // Reads the `camera` section and builds the pan/tilt/zoom control from the
  // `ptz` section; `env` and `stop` are the pipeline's and outlive this object.
  CaptureSupervisor(const EdgeConfig& cfg, const PipelineEnv& env, StopEvent& stop,
                    PtzControl::FollowHooks ptz_hooks, OnFrame on_frame);

  // Starts the CameraCapture thread; it holds `owner` (the object this
  // supervisor belongs to) until it ends.
  void start(std::shared_ptr<const void> owner);
  // Joins the thread within `timeout`; true when it ended (or never started).
  bool join_for(std::chrono::milliseconds timeout) { return _capture_thread.join_for(timeout); }

  // The thread body; returns when the stop event is set, leaving the camera
  // to `_release_cap`.
  void _capture_loop();
  // Logs why the camera gives no frames and keeps it as the loop's reason
  // until the next frame.
  void _capture_failed(spdlog::level::level_enum level, const std::string& why);
  bool _open_camera();
  void _release_cap();
  void _run_format_probe();

  // Any thread.
  void request_camera_reopen();
  bool request_format_probe(std::optional<int> index);
  ojson get_format_probe() const;
  double delivered_fps() const { return _delivered_ts.count_within_second(_env.monotonic()); }
  std::shared_ptr<const StampedFrame> latest() const { return _latest.load(); }
  // Waits up to `seconds` (real time) for a frame stamped other than `ts_ms`.
  void wait_for_frame_after(std::int64_t ts_ms, double seconds) const;
  bool camera_ok() const { return _camera_ok.load(); }
  ReadBack read_back() const { return *_actual.load(); }
  int camera_index() const { return _cam.index; }
  const std::string& backend() const { return _cam.backend; }
  PtzControl& ptz() { return _ptz; }
  const PtzControl& ptz() const { return _ptz; }

  std::shared_ptr<spdlog::logger> _log;
  const PipelineEnv& _env;
  StopEvent& _stop_event;
  OnFrame _on_frame;
  std::string _camera_modes_path;
  const CaptureSettings _cam;
  // The mode to open; a recording take swaps it and asks for a reopen.
  SnapshotCell<CaptureModeRequest> _cam_mode;

  ThreadSlot _capture_thread;
  std::atomic<double> _hb_capture{0.0};
  // The monotonic time of the last published frame, and the loop's reason
  // for publishing none (none while it delivers).
  std::atomic<double> _delivered_s{0.0};
  SnapshotCell<std::string> _capture_error;

  std::unique_ptr<CaptureDevice> _cap;
  SnapshotCell<StampedFrame> _latest;
  // Told of every publication into `_latest`.
  mutable std::mutex _published_mutex;
  mutable std::condition_variable _published;
  RateWindow _delivered_ts{240};
  std::atomic<bool> _camera_ok{false};
  SnapshotCell<ReadBack> _actual;
  int _failed_reopens_in_a_row = 0;
  std::atomic<bool> _camera_reopen_requested{false};
  std::atomic<bool> _format_probe_requested{false};
  mutable std::mutex _probe_mutex;
  std::optional<int> _format_probe_index;
  ojson _format_probe;

  PtzControl _ptz;
};

}  // namespace edge
