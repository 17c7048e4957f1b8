/*
 * Builds the default environment: a configured video file takes over opening, listing and probing
 * together; otherwise the capture-device functions open and list cameras.
 */
#include "edge/pipeline/pipeline_env.h"

#include "edge/camera/capture_device_video.h"

namespace edge {

PipelineEnv PipelineEnv::from_environment() {
  PipelineEnv env;
  if (auto file = camera_file_from_env()) {
    env.open = video_file_opener(*file);
    env.enumerate = [path = *file] { return video_file_cameras(path); };
    env.probe.open = env.open;
  } else {
    env.open = open_capture;
    env.enumerate = enumerate_cameras;
  }
  return env;
}

}  // namespace edge
