// The pipeline's inner object: its fields and the code of its threads. Kept
// out of the public header; tests and tools reach it through
// EdgePipeline::core().
//
// Hand-offs between the frame loop, the capture thread and the body thread
// are whole immutable records in SnapshotCells (a frame is never written after
// it is published), scalars in atomics, and the few one-writer-many-readers
// structures behind short locks. The threads hold the core by shared pointer,
// so a thread that outlives `stop` keeps what it uses alive.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/config.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/snapshot_cell.h"
#include "edge/core/stop_event.h"
#include "edge/core/worker_pool.h"
#include "edge/engines/engine_chain.h"
#include "edge/media/diagnostic_overlay.h"
#include "edge/media/mask_worker.h"
#include "edge/pipeline/body_thread_internal.h"
#include "edge/pipeline/broadcaster.h"
#include "edge/pipeline/camera_stream.h"
#include "edge/pipeline/capture_supervisor_internal.h"
#include "edge/pipeline/pipeline.h"
#include "edge/pipeline/pipeline_shared_internal.h"
#include "edge/pipeline/pipeline_tuning.h"
#include "edge/pipeline/recording_mode_internal.h"
#include "edge/tracking/hand_crop.h"
#include "edge/tracking/hand_side.h"
#include "edge/tracking/hand_tracker.h"
#include "edge/tracking/ptz_tracker.h"
#include "edge/tracking/roi_pipeline.h"

namespace edge {

// The smallest hand crop the pipeline configures, pixels.
inline constexpr int MIN_HAND_CROP_PX = 224;

// The per-frame records of one processed frame.
struct FrameRecords {
  BodyResult body;
  std::optional<RoiResult> roi;
  HandResult hand;
  PoseResult pose;
  CursorResult cursor;
  ClickResult click;
  GestureResult gesture;
  bool hand_presented = false;
};

class PipelineCore : public std::enable_shared_from_this<PipelineCore> {
 public:
  PipelineCore(const EdgeConfig& cfg, OnBroadcast on_broadcast, OnClick on_click,
               OnGesture on_gesture, OnCursorMove on_cursor_move,
               WantsDiagnostics wants_diagnostics, PipelineEnv env);
  ~PipelineCore();

  // --- lifecycle (pipeline.cpp) ---
  void start();
  void stop();
  void _run();
  void _startup();
  void _frame_pass(std::int64_t& last_processed_ts, double& last_loop,
                   std::int64_t& last_status_ts);
  void _cleanup();

  // --- per-frame stages (pipeline_frame.cpp) ---
  void _process_frame(const cv::Mat& frame, std::int64_t ts, double cam_read_ms = 0.0,
                      double loop_interval_ms = 0.0, std::int64_t capture_ts_ms = 0);
  void _interaction_path(const cv::Mat& frame, std::int64_t ts, std::int64_t capture_ts_ms,
                         FrameRecords& rec, double t0, double t_body, double cam_read_ms,
                         double loop_interval_ms, const LiveSwitches& on);
  void _body_tracking_path(const cv::Mat& frame, std::int64_t ts, std::int64_t capture_ts_ms,
                           FrameRecords& rec, double t0, double t_body, double cam_read_ms,
                           double loop_interval_ms, const LiveSwitches& on);
  void _send_messages(const FrameRecords& rec, std::int64_t ts, std::int64_t capture_ts_ms);
  void _record_timing(double t0, double t_body, double t_roi, double t_hand, double t_engines,
                      double t_end, double cam_read_ms, double loop_interval_ms);
  std::optional<std::shared_future<FaceResult>> _submit_face(const BodyResult& body,
                                                             const cv::Mat& frame, int w, int h,
                                                             std::int64_t ts, bool face_on);
  void _collect_face(std::optional<std::shared_future<FaceResult>> fut, std::int64_t ts);

  // --- frame sinks and rates (pipeline_sinks.cpp) ---
  void _send_diag_frame(const cv::Mat& frame, const FrameRecords& rec, std::int64_t ts);
  void _send_setup_frame(const cv::Mat& frame, const BodyResult& body, const HandResult& hand,
                         const std::optional<RoiResult>& roi, std::int64_t ts);
  double _current_fps() const { return _fps_timestamps.rate(); }
  double _current_body_fps() const { return _body_thread.rate(); }
  double delivered_fps() const { return _capture.delivered_fps(); }
  ojson get_health() const;
  ojson get_setup_metrics() const;
  LiveCapture get_live_capture() const;
  void set_sinks(const std::function<void(SinkSet&)>& change);
  std::shared_ptr<const SinkSet> sinks() const { return _sinks.load(); }

  // Loads the pose landmarker's three hand trackers.
  void _load_hands();

  // --- recording mode's frame path (pipeline_sinks.cpp) ---
  void _handle_recording_frame(const cv::Mat& frame, std::int64_t capture_ts_ms);

  ojson get_output_stats() const { return _osc_output.stats(); }

  // Frame-loop thread only: the publication time of the frame in the stages.
  double processing_frame_published_s() const { return _processing_published_s; }

  // ---------------- fields ----------------
  std::shared_ptr<spdlog::logger> _log;
  // The environment's sleeps are real ones (none was given): the frame loop
  // then waits for the next frame rather than sleeping its 2 ms through.
  const bool _real_sleep;
  PipelineEnv _env;
  EdgeConfig _cfg;
  std::function<RawSnapshot()> _cfg_raw;

  OnBroadcast _on_broadcast;
  OnClick _on_click;
  OnGesture _on_gesture;
  OnCursorMove _on_cursor_move;
  WantsDiagnostics _wants_diagnostics;

  // Configuration held.
  bool _diagnostics_enabled;
  ojson _roi_cfg;
  Section _hand_follow_cfg;
  Section _face_cfg;
  Section _setup_cfg;
  double _brightness_threshold;
  int _setup_interval_ms;
  int _setup_jpeg_quality;
  int _diag_interval_ms = 100;
  BroadcastTuning _broadcast;
  // Sound-behaviour limits (the `pipeline` tuning section).
  PipelineTuning _limits;

  // Objects owned.
  RoiTuning _roi_tuning;  // `_roi_cfg` read once, for the region and both follow crops
  RoiPipeline _roi;
  std::shared_ptr<HandTracker> _hand;
  std::map<HandSide, std::shared_ptr<HandTracker>> _hands_body;
  std::map<HandSide, std::unique_ptr<CropFollower>> _hand_follow;
  std::unique_ptr<WorkerPool> _hand_pool;
  std::shared_ptr<FaceTracker> _face_tracker;
  FaceFollower _face_follow;
  std::unique_ptr<WorkerPool> _face_pool;
  EngineChain _engines;
  Broadcaster _broadcaster;
  OscOutput _osc_output;
  StopEvent _stop_event;
  PtzFollower _ptz_follower;
  // The camera, its thread and pan/tilt/zoom.
  CaptureSupervisor _capture;

  // Threads and heartbeats.
  ThreadSlot _thread;
  std::atomic<double> _hb_main{0.0};
  std::atomic<bool> _started{false};
  std::atomic<bool> _stopped{false};
  // Health: the monotonic time of start and of the frame loop's last
  // processed frame, and its reason for failing passes (none while they pass).
  std::atomic<double> _started_s{0.0};
  std::atomic<double> _processed_s{0.0};
  SnapshotCell<std::string> _main_error;
  bool _fine_timer = false;

  // The frame loop's watch over the body thread.
  bool _body_stall_logged = false;

  // Frame loop's own.
  std::int64_t _last_mp_ts = 0;
  std::atomic<long long> _frame_count{0};
  RateWindow _fps_timestamps{30};
  std::vector<std::array<double, 8>> _timing_samples;
  std::atomic<double> _center_brightness{0.0};
  std::atomic<bool> _lighting_ok{false};
  SnapshotCell<HandResult> _last_hand_for_setup;
  // Inferences whose results came too late for their frame; their trackers
  // are busy until they end.
  std::map<HandSide, std::shared_future<HandResult>> _late_hands;
  std::optional<std::shared_future<FaceResult>> _late_face;
  int _failed_passes = 0;
  const char* _stage = "";
  double _processing_published_s = 0.0;

  // Frame sinks.
  std::mutex _wiring_mutex;
  SnapshotCell<SinkSet> _sinks;
  std::int64_t _diag_last_ts = 0;
  std::int64_t _setup_last_ts = 0;
  std::shared_ptr<MaskFilter> _mask_filter = std::make_shared<MaskFilter>();
  SnapshotCell<CameraProfile> _setup_profile;

  // The body model's thread and what it publishes.
  BodyThread _body_thread;

  // Recording Studio takes.
  RecordingMode _recording_mode{_log, _capture._cam_mode, _capture._camera_reopen_requested,
                                [this] { _body_thread._body_frame.store(nullptr); }};
};

// The `roi` section with its fraction sizes turned into pixels for a capture
// height of `frame_h` (acquiring_size_px, min_size_px, max_size_px).
ojson convert_roi_config(const ojson& roi, int frame_h);
// The `gesture` section with wrist_descent_frac_s as wrist_descent_px_s.
ojson convert_gesture_config(const ojson& gesture, int frame_h);

// A JPEG of `picture`, or none when the encoder refuses it.
std::optional<std::vector<unsigned char>> encode_jpeg(const cv::Mat& picture, int quality);

// The centre square's mean grey level (0..255) of a BGR frame.
double center_brightness(const cv::Mat& frame_bgr);

}  // namespace edge
