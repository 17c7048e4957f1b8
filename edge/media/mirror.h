// The mirrored copy every camera picture is drawn on or streamed as (left
// and right swapped, as the visitor sees themselves). Byte for byte what
// cv::flip(src, dst, 1) gives; the 8-bit three-channel camera frame, the
// one every frame of the diagnostic stream pays for, takes a vector path.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

namespace edge {

cv::Mat mirror_horizontal(const cv::Mat& src);

// One row of `width` three-byte pixels, mirrored from `src` into `dst` (the
// two do not overlap), for a caller that streams a picture row by row.
void mirror_row_bgr(const std::uint8_t* src, std::uint8_t* dst, int width);

}  // namespace edge
