// The decoder behind a video file used as the camera: the file's first video
// stream, one BGR picture after another, on the calling thread.
//
// OpenCV's FFmpeg reader decodes with one thread per core: for a 1280x720
// H.264 clip that costs about a third more CPU per frame in all than one
// thread does (the workers' hand-offs and a frame's data on another core's
// cache), then copies each picture once more into the caller's matrix. A
// file played at its own frame rate needs no decoding ahead, so this decoder
// runs the codec on the calling thread and converts straight into the
// caller's matrix, with the same colour conversion as OpenCV's reader (the
// same bytes).
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace edge {

class VideoFileDecoder {
 public:
  virtual ~VideoFileDecoder() = default;
  // The next picture, as an 8-bit BGR matrix. It is written into `frame`'s
  // own buffer when that has the picture's size and type and no other matrix
  // shares it; otherwise `frame` gets a new buffer. False at the end of the
  // stream and when the file cannot be read any further.
  virtual bool read(cv::Mat& frame) = 0;
  // Back to the first picture; false when the file cannot seek.
  virtual bool rewind() = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Frames a second as the file states them; 0 when it states none.
  virtual double fps() const = 0;
  // The stream's four-character codec tag as OpenCV reports it (0 when the
  // container has none).
  virtual double fourcc() const = 0;
};

// The decoder of `path`, or none when this build has no decoder of its own
// (the caller then uses OpenCV's reader), when the file cannot be opened or
// has no video stream, and when its pictures are to be shown rotated (which
// OpenCV's reader applies).
std::unique_ptr<VideoFileDecoder> open_video_file_decoder(const std::string& path);

}  // namespace edge
