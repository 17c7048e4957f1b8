// What the server and its route groups use of the frame pipeline: its
// construction with the result callbacks, the frame sinks, start and stop,
// the status queries, the camera and test-run operations of the operator
// routes and the Recording Studio's hooks. The program's pipeline and the
// fakes of the tests both come through this one interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edge/camera/camera_detect.h"
#include "edge/core/config.h"
#include "edge/core/json_io.h"
#include "edge/media/video_frame_recorder.h"
#include "edge/pipeline/pipeline.h"

namespace edge {

// The callbacks handed to a pipeline's constructor, called from its threads.
struct PipelineCallbacks {
  std::function<void(const ojson& message)> on_broadcast;
  std::function<void(double norm_x, double norm_y)> on_click;
  std::function<void(const std::string& action)> on_gesture;
  std::function<void(double norm_x, double norm_y)> on_cursor_move;
  std::function<bool()> wants_diagnostics;
};

// A frame sink: the encoded picture and its capture stamp in wall-clock ms.
using PictureSink =
    std::function<void(const std::vector<unsigned char>& bytes, std::int64_t ts_ms)>;
using ConsumersPredicate = std::function<bool()>;

class ServerPipeline {
 public:
  virtual ~ServerPipeline() = default;
  virtual void set_diag_callbacks(PictureSink sink, ConsumersPredicate has_consumers) = 0;
  virtual void set_setup_callbacks(PictureSink sink, ConsumersPredicate has_consumers) = 0;
  virtual void set_camera_callbacks(PictureSink sink, ConsumersPredicate has_consumers,
                                    int stream_width, int quality) = 0;
  virtual void set_mask_callbacks(PictureSink sink, ConsumersPredicate has_consumers,
                                  std::function<std::string()> mode) = 0;
  // Starts the threads and returns at once.
  virtual void start() = 0;
  // Blocking: joins the threads and releases the camera.
  virtual void stop() = 0;
  // Plain values only: never blocks, never fails.
  virtual ojson get_health() const = 0;
  virtual void request_home() = 0;

  // The operator routes' camera and test-run operations and the Recording
  // Studio's hooks, as EdgePipeline offers them. A pipeline that lacks them
  // (a scripted one) refuses each with RuntimeError "the frame pipeline is
  // not part of this build".
  virtual ojson get_setup_metrics() const;
  virtual LiveCapture get_live_capture() const;
  virtual double delivered_fps() const;
  virtual void request_camera_reopen();
  virtual bool request_format_probe(std::optional<int> index);
  virtual ojson get_format_probe() const;
  virtual void set_setup_profile(std::optional<CameraProfile> profile);
  virtual std::optional<CameraProfile> get_setup_camera_profile() const;
  // The gesture detector's logs of a test run, emptied by the read.
  virtual std::vector<ojson> get_and_clear_stroke_log();
  virtual std::vector<ojson> get_and_clear_wave_frame_log();
  virtual ojson get_output_stats() const;
  virtual void start_recording(std::shared_ptr<VideoFrameRecorder> recorder,
                               const std::string& path, int width, int height, double fps);
  virtual ojson stop_recording();
  virtual ojson get_recording_state() const;
};

// Builds a pipeline against the settings record (constructed, not started).
using PipelineFactory =
    std::function<std::shared_ptr<ServerPipeline>(const EdgeConfig& cfg, PipelineCallbacks)>;

}  // namespace edge
