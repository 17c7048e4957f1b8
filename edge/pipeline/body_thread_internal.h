// The body thread (BodyDetector): the body model at its own cadence on the
// newest frame the frame loop hands over, the live swap of the body backend,
// the frozen pose and, on the body-tracking path, the 3-D solve, the bone
// chain, the "body_state" message and the OSC/VMC send. It owns the live
// detector and the records it publishes for the frame loop; the frame loop
// only stores frames into `_body_frame` and fills `_body_hands` and
// `_body_face` on its body-tracking path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/core/logging.h"
#include "edge/core/snapshot_cell.h"
#include "edge/core/stop_event.h"
#include "edge/media/mask_filter.h"
#include "edge/output/bone_filter.h"
#include "edge/output/bone_solve.h"
#include "edge/output/bone_solve_settings.h"
#include "edge/output/osc_output.h"
#include "edge/output/seam_handoff.h"
#include "edge/pipeline/broadcaster.h"
#include "edge/pipeline/capture_supervisor_internal.h"
#include "edge/pipeline/pipeline_env.h"
#include "edge/pipeline/pipeline_shared_internal.h"
#include "edge/pipeline/pipeline_tuning.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/face_tracker.h"
#include "edge/tracking/pnp_solver.h"

namespace edge {

// A saved pose read from data/frozen_pose/ACTIVE.json, checked whole when it
// is loaded so that applying it cannot fail.
struct FrozenPose {
  bool empty = true;  // the file held an empty object: armed, replaces nothing
  std::vector<WorldPoint> body_world;
  std::vector<KeypointPx> body_px;
  std::optional<double> frame_w;
  std::optional<HandLandmarks> hand_right;
  std::optional<HandLandmarks> hand_left;
};

// Parses a frozen-pose file's text; ValueError naming what is wrong.
FrozenPose parse_frozen_pose(const std::string& text);

class BodyThread {
 public:
  // What the body thread uses of the pipeline it belongs to; every reference
  // outlives it. `on_broadcast` is read at each use, so a replacement is seen.
  struct Parts {
    const PipelineEnv& env;
    const EdgeConfig& cfg;
    std::function<RawSnapshot()> cfg_raw;
    StopEvent& stop;
    const OnBroadcast& on_broadcast;
    Broadcaster& broadcaster;
    OscOutput& osc_output;
    const SnapshotCell<SinkSet>& sinks;
    const CaptureSupervisor& capture;
    // The resolved `roi` section the GPU backend's hands are built with.
    const ojson& roi_cfg;
    // Loads the pose landmarker's hand trackers when they are not yet loaded.
    std::function<void()> ensure_hands;
  };

  // Reads the `body_detection` section (resolved for the capture height), the
  // per-backend tables of `rtmw`, `bone_solve` and `body_3d` and the live
  // `body_backend`, and builds the pose landmarker's detector
  // (loading nothing). `limits`: the `pipeline` section as read; its
  // max_failed_passes ends the thread after that many failing cycles in a row.
  BodyThread(Parts parts, const PipelineTuning& limits);

  // Replaces the first detector by the GPU one when that backend is the
  // configured one.
  void build_configured_backend();
  // Loads the configured backend's model and takes its cadence; RuntimeError
  // when it does not load.
  void initialize();
  // Starts the BodyDetector thread; it holds `owner` until it ends.
  void start(std::shared_ptr<const void> owner);
  bool join_for(std::chrono::milliseconds timeout) { return _thread.join_for(timeout); }
  void close_detector() { _body->close(); }

  bool rtmw() const { return _rtmw.load(); }
  std::string backend() const { return *_backend.load(); }
  double rate() const { return _body_fps_timestamps.rate(); }

  // --- the loop ---
  void _body_loop();
  struct BodyLoopState {
    std::vector<double> infer_samples, mask_samples, interval_samples;
    std::optional<double> prev_start;
    long long dupes_since = 0;
  };
  // One cycle; returns the cadence to pace it by.
  double _body_cycle(BodyLoopState& st, double t_start);
  void _body_timing_window(BodyLoopState& st);
  void _send_mask_frame(const BodyResult& body, std::int64_t ts);

  // --- backends ---
  void _ensure_backend();
  std::shared_ptr<BodyDetector> _make_backend(const std::string& name);
  bool _init_backend(BodyDetector& det, const std::string& name);
  double _backend_interval_s(const std::string& name) const;
  void _set_backend(std::shared_ptr<BodyDetector> det, const std::string& name);

  void _apply_frozen_pose(BodyResult& result);

  // ---------------- fields ----------------
  std::shared_ptr<spdlog::logger> _log;
  Parts _parts;
  BodyDetectionTuning _body_tuning;  // the resolved body_detection section, read once
  int _max_failed_cycles;
  double _backend_retry_initial_s;
  double _backend_retry_max_s;

  // Body backend.
  SnapshotCell<std::string> _backend;
  std::atomic<bool> _rtmw{false};
  std::atomic<double> _body_interval_s{0.0};
  std::map<std::string, ojson> _bone_smoothing;
  std::map<std::string, std::shared_ptr<const BoneSolveSettings>> _bone_solve_by_backend;
  std::map<std::string, double> _pnp_min_vis_by_backend;
  std::map<std::string, double> _pnp_hold_by_backend;
  std::map<std::string, double> _interval_by_backend;
  SeamHandoff _seam_handoff;
  PnPSolver _pnp;
  std::shared_ptr<BodyDetector> _body;
  std::unique_ptr<BoneFilter> _bone_filter;
  std::shared_ptr<const BoneSolveSettings> _bone_solve;
  double _pnp_hold_ms = 0.0;
  std::optional<Pose3DResult> _pnp_last_valid;
  std::int64_t _pnp_last_valid_ts = 0;
  GateState _bone_gate;
  // The swap's bookkeeping: the last bad name logged and the back-off of a
  // failing load.
  std::string _bad_backend_logged;
  std::string _retry_backend;
  double _retry_after = 0.0;
  double _retry_wait_s = 0.0;

  // The thread, its heartbeat, its last delivery (an inference) and its
  // reason for failing cycles (none while they succeed).
  ThreadSlot _thread;
  std::atomic<double> _hb_body{0.0};
  std::atomic<double> _inferred_s{0.0};
  SnapshotCell<std::string> _body_error;

  // Hand-offs with the frame loop.
  SnapshotCell<StampedFrame> _body_frame;
  SnapshotCell<BodyResult> _body_result;
  SnapshotCell<HandsMap> _body_hands;
  SnapshotCell<FaceResult> _body_face;
  SnapshotCell<BodyTiming> _body_timing;
  SnapshotCell<Pose3DResult> _body_pose3d;
  std::atomic<double> _camera_horizon_rad{0.0};
  // A backend swap asks the frame loop to reset its hand followers.
  std::atomic<bool> _reset_followers_requested{false};
  RateWindow _body_fps_timestamps{15};

  // The loop's own.
  std::int64_t _body_last_frame_ts = -1;
  long long _body_dupes_skipped = 0;
  std::int64_t _body_last_ts = 0;
  int _body_failed_cycles = 0;
  const char* _stage_body = "";
  MotionGauge _mask_motion;

  // Frozen pose.
  std::optional<FrozenPose> _frozen;
  std::optional<std::filesystem::file_time_type> _frozen_mtime;
  std::optional<std::filesystem::file_time_type> _frozen_bad_mtime;
};

}  // namespace edge
