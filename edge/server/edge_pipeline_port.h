// The program's frame pipeline behind the server's pipeline interface.
#pragma once

#include <memory>

#include "edge/pipeline/pipeline.h"
#include "edge/server/pipeline_port.h"

namespace edge {

// Adapter that owns one EdgePipeline and forwards each interface call to it, adding no state,
// locking or checks of its own. Results and threading rules are therefore those of the pipeline.
class EdgePipelinePort : public ServerPipeline {
 public:
  EdgePipelinePort(const EdgeConfig& cfg, PipelineCallbacks callbacks, PipelineEnv env);

  void set_diag_callbacks(PictureSink sink, ConsumersPredicate has_consumers) override;
  void set_setup_callbacks(PictureSink sink, ConsumersPredicate has_consumers) override;
  void set_camera_callbacks(PictureSink sink, ConsumersPredicate has_consumers, int stream_width,
                            int quality) override;
  void set_mask_callbacks(PictureSink sink, ConsumersPredicate has_consumers,
                          std::function<std::string()> mode) override;
  void start() override { _pipeline.start(); }
  void stop() override { _pipeline.stop(); }
  ojson get_health() const override { return _pipeline.get_health(); }
  void request_home() override { _pipeline.request_home(); }

  ojson get_setup_metrics() const override { return _pipeline.get_setup_metrics(); }
  LiveCapture get_live_capture() const override { return _pipeline.get_live_capture(); }
  double delivered_fps() const override { return _pipeline.delivered_fps(); }
  void request_camera_reopen() override { _pipeline.request_camera_reopen(); }
  // An empty index is passed on as it is, and the returned bool is the pipeline's own answer.
  bool request_format_probe(std::optional<int> index) override {
    return _pipeline.request_format_probe(index);
  }
  ojson get_format_probe() const override { return _pipeline.get_format_probe(); }
  void set_setup_profile(std::optional<CameraProfile> profile) override {
    _pipeline.set_setup_profile(std::move(profile));
  }
  std::optional<CameraProfile> get_setup_camera_profile() const override {
    return _pipeline.get_setup_camera_profile();
  }
  // This log and the wave-frame log below are taken from the pipeline's gesture detector, not from
  // the pipeline itself. The caller owns the returned vector.
  std::vector<ojson> get_and_clear_stroke_log() override {
    return _pipeline.gesture_detector().get_and_clear_stroke_log();
  }
  std::vector<ojson> get_and_clear_wave_frame_log() override {
    return _pipeline.gesture_detector().get_and_clear_wave_frame_log();
  }
  ojson get_output_stats() const override { return _pipeline.get_output_stats(); }
  // The move hands the caller's share of the recorder on to the pipeline, so the port itself keeps
  // no reference to it.
  void start_recording(std::shared_ptr<VideoFrameRecorder> recorder, const std::string& path,
                       int width, int height, double fps) override {
    _pipeline.start_recording(std::move(recorder), path, width, height, fps);
  }
  ojson stop_recording() override { return _pipeline.stop_recording(); }
  ojson get_recording_state() const override { return _pipeline.get_recording_state(); }

  // The whole pipeline (tests and tools).
  EdgePipeline& edge() { return _pipeline; }

 private:
  // Held by value, so it is built and destroyed with the port, and a reference obtained from
  // edge() is valid only while the port lives. Constructing the port does not call start(); that
  // remains a separate step.
  EdgePipeline _pipeline;
};

// Builds EdgePipelinePort objects over the machine's camera (or the video
// of QUILLMOTE_CAMERA_FILE), models and clocks.
PipelineFactory edge_pipeline_factory();

}  // namespace edge
