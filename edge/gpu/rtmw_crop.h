// Box arithmetic for handing a person box to the whole-body pose model: the
// model's input aspect, kept inside the frame, and shrunk by the wrapper's own
// padding so that its padding gives back exactly the region chosen here. Pure
// functions; no rounding (the caller converts the final box).
#pragma once

#include <array>
#include <optional>
#include <vector>

namespace edge::rtmw_crop {

// Left, top, right and bottom edges in raw pixels of the camera frame.
struct Box {
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;
  bool operator==(const Box&) const = default;
};

// The factor by which the wrapper grows every box it is handed.
inline constexpr double RTMLIB_PADDING = 1.25;

// The box shrunk about its centre so that growing it by `factor` gives it
// back. Throws ZeroDivisionError for a factor of 0.
Box deflate(const Box& box, double factor = RTMLIB_PADDING);

// The box grown about its centre to `aspect` (width over height): only the
// short side grows, nothing is cut. Throws ZeroDivisionError for an aspect of
// 0 on a box wider than zero.
Box fit_aspect(const Box& box, double aspect);

// The box moved inside a frame_w x frame_h frame with its size kept, and cut
// to the frame only along an axis where it is larger than the frame.
Box clamp_to_frame(const Box& box, int frame_w, int frame_h);

// The next frame's body box from the keypoints just measured: the span of the
// points whose score reaches `min_score` (pairs taken while both sequences
// last), grown by `margin`, at the model aspect and inside the frame; none
// when fewer than `min_points` points count. Throws ValueError when
// `min_points` is below 1 and no point counts.
std::optional<Box> body_box_from_keypoints(const std::vector<std::array<double, 2>>& px,
                                           const std::vector<double>& scores, double min_score,
                                           double margin, int min_points, double aspect,
                                           int frame_w, int frame_h);

}  // namespace edge::rtmw_crop
