#include "edge/camera/video_file_decoder.h"

namespace edge {

// The Windows build links no FFmpeg of its own: OpenCV's reader decodes files.
std::unique_ptr<VideoFileDecoder> open_video_file_decoder(const std::string& /*path*/) {
  return nullptr;
}

}  // namespace edge
