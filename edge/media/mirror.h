// The mirrored copy every camera picture is drawn on or streamed as (left
// and right swapped, as the visitor sees themselves). Byte for byte what
// cv::flip(src, dst, 1) gives; the 8-bit three-channel camera frame, the
// one every frame of the diagnostic stream pays for, takes a vector path.
#pragma once

#include <opencv2/core.hpp>

namespace edge {

cv::Mat mirror_horizontal(const cv::Mat& src);

}  // namespace edge
