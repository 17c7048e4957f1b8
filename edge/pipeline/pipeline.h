// The frame pipeline: one object that owns the camera, the frame loop, the
// capture supervisor and the body thread, the inference pools, every detector
// and engine, and the message builder. Each new camera frame goes through the
// stages in order; clicks, gesture actions and cursor moves leave through the
// callbacks it was built with, live messages through `on_broadcast`, pictures
// through the frame sinks wired after construction.
//
// Built once, started once, stopped once: a change of capture mode builds a
// new pipeline. The operator switches are read from the live settings on
// every frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edge/camera/camera_formats.h"
#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/engines/gesture_detector.h"
#include "edge/media/video_frame_recorder.h"
#include "edge/pipeline/camera_stream.h"
#include "edge/pipeline/pipeline_env.h"

namespace edge {

// The capture geometry the camera is really delivering (0/"" while unknown).
struct LiveCapture {
  int width = 0;
  int height = 0;
  double fps = 0.0;
  std::string fourcc;
};

class PipelineCore;

class EdgePipeline {
 public:
  // Reads every setting it needs and builds every object (loading only the
  // face model); starts nothing. Throws the settings record's errors for a
  // missing section or key, and RuntimeError "face model failed to load:
  // models/face_landmarker.task" when the face model does not load.
  EdgePipeline(const EdgeConfig& cfg, OnBroadcast on_broadcast = {}, OnClick on_click = {},
               OnGesture on_gesture = {}, OnCursorMove on_cursor_move = {},
               WantsDiagnostics wants_diagnostics = {},
               PipelineEnv env = PipelineEnv::from_environment());
  // Stops the pipeline when it still runs.
  ~EdgePipeline();
  EdgePipeline(const EdgePipeline&) = delete;
  EdgePipeline& operator=(const EdgePipeline&) = delete;

  void start();
  // Ends the threads (up to 5 s each), shuts the pools, releases the camera
  // and closes the models; a resource a thread that did not end still uses is
  // left to that thread.
  void stop();

  // Frame sinks, wired before start.
  void set_diag_callbacks(FrameSink on_diag_frame, HasConsumers has_consumers);
  void set_setup_callbacks(FrameSink on_setup_frame, HasConsumers has_consumers);
  void set_camera_callbacks(FrameSink on_camera_frame, HasConsumers has_consumers, int stream_width,
                            int quality);
  void set_mask_callbacks(FrameSink on_mask_frame, HasConsumers has_consumers,
                          MaskModeGetter mode = {});

  // For the routes.
  ojson get_health() const;
  ojson get_setup_metrics() const;
  LiveCapture get_live_capture() const;
  double delivered_fps() const;
  void request_home();
  void request_camera_reopen();
  bool request_format_probe(std::optional<int> index = std::nullopt);
  ojson get_format_probe() const;
  void set_setup_profile(std::optional<CameraProfile> profile);
  std::optional<CameraProfile> get_setup_camera_profile() const;
  GestureDetector& gesture_detector();
  // The OSC/VMC transmitter's counters (the Output page).
  ojson get_output_stats() const;

  // For the Recording Studio.
  // `recorder` is a new writer, not started: the first frame of the take's
  // size opens it.
  void start_recording(std::shared_ptr<VideoFrameRecorder> recorder, const std::string& path,
                       int width, int height, double fps);
  ojson stop_recording();
  ojson get_recording_state() const;

  // The inner object (tests and tools).
  PipelineCore& core() { return *_core; }

 private:
  std::shared_ptr<PipelineCore> _core;
};

}  // namespace edge
