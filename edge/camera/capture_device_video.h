// A video file as the camera, for tests and for trying the program without
// one: frames come at the file's own frame rate, each when it is due on the
// monotonic clock (so the capture thread's wall-clock stamps are real), and
// the file starts over at its end. The size, rate and pixel format it reports
// are the file's; requests to change them are refused, so the pipeline's own
// geometry check applies to the file as to a camera.
//
// Developers choose it with the environment variable QUILLMOTE_CAMERA_FILE
// (a path to the file); the shipped settings keep the real camera back end.
#pragma once

#include <functional>
#include <memory>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "edge/camera/camera_detect.h"
#include "edge/camera/capture_device.h"
#include "edge/camera/video_file_decoder.h"

namespace edge {

inline constexpr const char* kCameraFileVariable = "QUILLMOTE_CAMERA_FILE";

class VideoFileCapture : public CaptureDevice {
 public:
  // Opens `path` with the decoder of its own where the build has one, else
  // (or when that cannot read the file) with OpenCV's FFmpeg reader;
  // `is_opened` tells whether either worked. `monotonic` and `sleep_s` pace the frames (tests pass their own).
  explicit VideoFileCapture(std::string path, std::function<double()> monotonic = monotonic_seconds,
                            std::function<void(double)> sleep_s = {});
  bool is_opened() const override;
  // Waits until the next frame is due, then decodes it into a buffer no one
  // else holds (see FrameBuffers). At the end of the file it starts again
  // from the first frame.
  bool read(cv::Mat& frame) override;
  // Width, height, rate and FOURCC of the file; RuntimeError for pan, tilt
  // and zoom, which a file cannot have; the other properties 0.
  double get(int prop) override;
  // Refused (false) for every property: a file has one mode.
  bool set(int prop, double value) override;
  void release() override;

  double fps() const { return _fps; }
  long long frames_read() const { return _frames_read; }

 private:
  bool read_next(cv::Mat& frame);

  std::string _path;
  std::function<double()> _monotonic;
  std::function<void(double)> _sleep;
  std::unique_ptr<VideoFileDecoder> _decoder;
  cv::VideoCapture _cap;
  FrameBuffers _buffers;
  double _fps = 0.0;
  double _period_s = 0.0;
  std::optional<double> _next_due;
  long long _frames_read = 0;
};

// The file named by QUILLMOTE_CAMERA_FILE, or none when it is unset or empty.
std::optional<std::string> camera_file_from_env();

// An opener that hands out the file whatever index and back end are asked for.
CaptureOpener video_file_opener(const std::string& path);

// The one "camera" a file is: index 0, identity 0000:0000, named after the
// file, no USB port; empty when the file does not exist.
std::vector<CameraRow> video_file_cameras(const std::string& path);

}  // namespace edge
