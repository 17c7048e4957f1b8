// What the pipeline is built with besides its settings: the callbacks it
// calls out through and the seams to the machine (camera, models, clocks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "edge/camera/camera_detect.h"
#include "edge/camera/camera_formats.h"
#include "edge/camera/capture_device.h"
#include "edge/core/json_io.h"
#include "vision/tasks/landmarkers.h"

namespace edge {

using OnBroadcast = std::function<void(const ojson& message)>;
using OnClick = std::function<void(double norm_x, double norm_y)>;
using OnGesture = std::function<void(const std::string& action)>;
using OnCursorMove = std::function<void(double norm_x, double norm_y)>;
using WantsDiagnostics = std::function<bool()>;
using HasConsumers = std::function<bool()>;
using MaskModeGetter = std::function<std::string()>;

// What the pipeline uses of the machine, replaceable by tests, tools and the
// benchmark. `from_environment` gives the product's: the real camera, or the
// video file named by QUILLMOTE_CAMERA_FILE, the real models and clocks.
struct PipelineEnv {
  CaptureOpener open;
  std::function<std::vector<CameraRow>()> enumerate;
  ProbeEnv probe;
  vision::tasks::PoseLandmarkerFactory pose_factory;
  vision::tasks::HandLandmarkerFactory hand_factory;
  vision::tasks::FaceLandmarkerFactory face_factory;
  // Monotonic seconds; whole wall-clock milliseconds; a pause of some seconds.
  std::function<double()> monotonic;
  std::function<std::int64_t()> wall_ms;
  std::function<void(double seconds)> sleep;
  // Told after every frame that went through the stages: the monotonic time
  // the capture thread published it and the time its last stage ended.
  std::function<void(double published_s, double done_s)> on_frame_done;

  static PipelineEnv from_environment();
};

}  // namespace edge
