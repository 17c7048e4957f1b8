/*
 * Gives the optional operations of the pipeline interface a default body that throws, so a
 * pipeline that overrides none of them can still be built and refuses each such call at run time.
 */
#include "edge/server/pipeline_port.h"

#include "edge/core/errors.h"

namespace edge {

namespace {

// Being noreturn, this lets the members below that have a return type consist of the call alone:
// the throw leaves before a value is due.
[[noreturn]] void lacking() { throw RuntimeError("the frame pipeline is not part of this build"); }

}  // namespace

ojson ServerPipeline::get_setup_metrics() const { lacking(); }
LiveCapture ServerPipeline::get_live_capture() const { lacking(); }
double ServerPipeline::delivered_fps() const { lacking(); }
void ServerPipeline::request_camera_reopen() { lacking(); }
bool ServerPipeline::request_format_probe(std::optional<int>) { lacking(); }
ojson ServerPipeline::get_format_probe() const { lacking(); }
void ServerPipeline::set_setup_profile(std::optional<CameraProfile>) { lacking(); }
std::optional<CameraProfile> ServerPipeline::get_setup_camera_profile() const { lacking(); }
std::vector<ojson> ServerPipeline::get_and_clear_stroke_log() { lacking(); }
std::vector<ojson> ServerPipeline::get_and_clear_wave_frame_log() { lacking(); }
ojson ServerPipeline::get_output_stats() const { lacking(); }
void ServerPipeline::start_recording(std::shared_ptr<VideoFrameRecorder>, const std::string&, int,
                                     int, double) {
  lacking();
}
ojson ServerPipeline::stop_recording() { lacking(); }
ojson ServerPipeline::get_recording_state() const { lacking(); }

}  // namespace edge
